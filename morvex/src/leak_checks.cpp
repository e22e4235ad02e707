// Leaks inside libraries morvex opens, known to the leak checker of a sanitizer build so
// that it reports only ours. Built in rather than in a suppressions file: once confined,
// morvex can no longer open that file when the checker runs at exit.
#if defined(TORBELK_SANITIZED)
#include <sanitizer/lsan_interface.h>

#include <cstdlib>

extern "C" const char* __lsan_default_suppressions() {
  // x265 keeps a global (its thread pool's job provider) it never frees; libheif 1.15
  // does not free a broken AVIF's data it handed to dav1d.
  return "leak:libx265.so\nleak:libdav1d.so\nleak:morvex_leak_on_purpose\n";
}

// The checker reads the suppressions file that LSAN_OPTIONS names only when it first
// finds a leak; by the end, a confined morvex may no longer open it. So a leak made on
// purpose, and suppressed above, is found at start-up, and the file read then.
extern "C" __attribute__((noinline)) void morvex_leak_on_purpose() {
  void* p = std::malloc(16);
  // Hides the pointer from the compiler, which would otherwise drop the allocation.
  asm volatile("" : : "r"(p) : "memory");
}

namespace {

__attribute__((constructor)) void read_suppressions_now() {
  morvex_leak_on_purpose();
  __lsan_do_recoverable_leak_check();
}

}  // namespace
#endif
