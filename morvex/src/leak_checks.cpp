// Leaks inside libraries morvex opens, known to the leak checker of a sanitizer build so
// that it reports only ours. Built in rather than in a suppressions file: once confined,
// morvex can no longer open that file when the checker runs at exit.
#if defined(TORBELK_SANITIZED)
extern "C" const char* __lsan_default_suppressions() {
  // x265 keeps a global (its thread pool's job provider) it never frees; libheif 1.15
  // does not free a broken AVIF's data it handed to dav1d.
  return "leak:libx265.so\nleak:dav1d_data_create\n";
}
#endif
