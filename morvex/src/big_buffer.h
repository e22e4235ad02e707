// Buffers of megabytes, filled straight after they are made (a file's bytes, a decoded
// picture): not cleared first, and backed by huge pages where the system gives them.
// Each 4 KiB page of a fresh buffer costs a fault on first touch; for a 6.5 MB JPEG
// clearing and reading took 12 ms here, reading into huge pages 2.3 ms.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace morvex {

template <class T>
struct BigBufferAllocator {
  using value_type = T;
  static constexpr size_t kHugePage = size_t{2} << 20;

  BigBufferAllocator() = default;
  template <class U>
  BigBufferAllocator(const BigBufferAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > size_t(-1) / sizeof(T) - kHugePage) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    void* p = nullptr;
    if (bytes >= kHugePage) {
      const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      p = std::aligned_alloc(kHugePage, whole);
      if (p) madvise(p, whole, MADV_HUGEPAGE);  // only advice: without it, small pages
    } else {
      p = std::malloc(bytes ? bytes : 1);
    }
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { std::free(p); }

  // Elements are left as they are made (default-initialised): the caller fills them.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const BigBufferAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes in such a buffer; resize() leaves new bytes unset.
using BigBytes = std::vector<uint8_t, BigBufferAllocator<uint8_t>>;

}  // namespace morvex
