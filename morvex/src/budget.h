// The limits that keep a hostile or broken picture from exhausting the machine.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "error.h"

namespace morvex {

// Largest side a picture or a requested size may have (what every written format holds).
inline constexpr uint32_t kMaxSide = 65535;
// Largest decoded or requested area: 16384 x 16384 pixels. Checked from the header,
// before a single pixel is decoded.
inline constexpr uint64_t kMaxPixels = uint64_t{16384} * 16384;
// All the large buffers of one conversion (the input file's bytes, whole-picture decode
// buffers, the scaler's rows, a picture held for turning) share this many bytes. It
// leaves room under 256 MiB for the libraries' own state and the program itself, so
// that no picture, however it claims its size, makes the process pass 256 MiB.
inline constexpr size_t kBufferBudget = size_t{240} << 20;

// The most private writable memory (heap, anonymous mappings) the process may map: twice
// the budget. The budget is counted from predictions of what each library holds; this is
// the backstop no prediction can miss: an allocation beyond it fails instead of taking
// the machine. Most libraries then report an error (or std::bad_alloc reaches main);
// libheif and libjxl end the process. The heaviest conversions map 100 to 150 MiB beside
// their threads' stacks.
inline constexpr size_t kDataLimit = 2 * kBufferBudget;

// What the data limit also has to leave for thread stacks, which count against it though
// little of them is ever touched: dav1d alone starts about two threads a CPU (32 threads
// in all for an AVIF on 15 CPUs), each with a stack of RLIMIT_STACK's size (8 MiB).
inline size_t thread_stacks_allowance() {
  rlimit stack;
  size_t each = size_t{8} << 20;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
    each = std::clamp<size_t>(size_t(stack.rlim_cur), size_t{2} << 20, size_t{64} << 20);
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return each * (2 * size_t(std::clamp<long>(cpus, 1, 1024)) + 16);
}

// Lowers the process's data limit to kDataLimit and the threads' stacks (never raises it). Left off
// under the sanitizers, whose shadow memory is mapped as private writable memory too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVEX_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MORVEX_SHADOW_MEMORY 1
#endif
#endif
inline void limit_process_data() {
#ifndef MORVEX_SHADOW_MEMORY
  rlimit limit;
  if (getrlimit(RLIMIT_DATA, &limit) != 0) return;
  const rlim_t most = rlim_t(kDataLimit + thread_stacks_allowance());
  const rlim_t want = limit.rlim_max == RLIM_INFINITY ? most : std::min(limit.rlim_max, most);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= want) return;
  limit.rlim_cur = limit.rlim_max = want;
  setrlimit(RLIMIT_DATA, &limit);
#endif
}

// Whether a size has pixels and stays within the limits above.
inline bool within_limits(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
         width * height <= kMaxPixels;
}

// Refuses a decoded size beyond the limits; `what` names the picture type.
inline void check_picture_size(uint64_t width, uint64_t height, const char* what) {
  if (width == 0 || height == 0)
    fail_read(std::string(what) + " picture has no pixels (" + std::to_string(width) + "x" +
              std::to_string(height) + ")");
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels)
    fail_read(std::string(what) + " picture is " + std::to_string(width) + "x" +
              std::to_string(height) + ", beyond the limit of 16384x16384 pixels");
}

// Multiplies sizes, refusing (rather than wrapping) on overflow.
inline size_t mul_size(size_t a, size_t b) {
  size_t r;
  if (__builtin_mul_overflow(a, b, &r)) fail_read("picture size overflows memory arithmetic");
  return r;
}

// Counts the bytes a conversion holds in large buffers against kBufferBudget.
class Budget {
 public:
  explicit Budget(size_t limit = kBufferBudget) : left_(limit) {}
  // Takes `bytes` for `what`, or refuses when the budget would be exceeded.
  void take(size_t bytes, const char* what) {
    if (bytes > left_)
      fail_read(std::string(what) + " needs more than the " + std::to_string(kBufferBudget >> 20) +
                " MiB morvex allows itself");
    left_ -= bytes;
  }
  size_t left() const { return left_; }

 private:
  size_t left_;
};

}  // namespace morvex
