// libdeflate's compressor and decompressor, set up and freed in one place for PNG and
// TIFF, which both hold zlib streams.
#pragma once

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace morvex {

class Inflater {
 public:
  Inflater() : d_(libdeflate_alloc_decompressor()) {
    if (!d_) throw std::bad_alloc();
  }
  ~Inflater() { libdeflate_free_decompressor(d_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates a zlib stream that must fill `out` exactly; false for anything else.
  bool zlib_exactly(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t got = 0;
    return libdeflate_zlib_decompress(d_, in.data(), in.size(), out.data(), out.size(), &got) ==
               LIBDEFLATE_SUCCESS &&
           got == out.size();
  }

 private:
  libdeflate_decompressor* d_;
};

class Deflater {
 public:
  explicit Deflater(int level) : c_(libdeflate_alloc_compressor(level)) {
    if (!c_) throw std::bad_alloc();
  }
  ~Deflater() { libdeflate_free_compressor(c_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  size_t zlib_bound(size_t n) const { return libdeflate_zlib_compress_bound(c_, n); }
  // Compresses `in` as a zlib stream into `out` (at least zlib_bound() long); returns the
  // bytes written, 0 on failure.
  size_t zlib(std::span<const uint8_t> in, uint8_t* out, size_t room) {
    return libdeflate_zlib_compress(c_, in.data(), in.size(), out, room);
  }
  // The same into a new buffer, trimmed to size; empty on failure.
  std::vector<uint8_t> zlib(std::span<const uint8_t> in) {
    std::vector<uint8_t> out(zlib_bound(in.size()));
    out.resize(zlib(in, out.data(), out.size()));
    return out;
  }

 private:
  libdeflate_compressor* c_;
};

inline uint32_t crc32_of(uint32_t crc, const void* data, size_t n) {
  return n == 0 ? crc : libdeflate_crc32(crc, data, n);  // (a null buffer restarts the CRC)
}
inline uint32_t adler32_of(std::span<const uint8_t> data) {
  return libdeflate_adler32(1, data.data(), data.size());
}

}  // namespace morvex
