// The chunks of a PNG, one after another: the one place that checks a chunk's stated
// length against the bytes the file has. Every reader that walks a PNG's chunks (the
// readers, the animation's first frame, the EXIF block, the colour library's check)
// walks them through this.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "byte_order.h"
#include "codec_table.h"
#include "colour_space.h"
#include "deflate.h"

namespace morvex {

// One chunk: its length, its four-letter type, its data, and the whole of it as stored
// (length, type, data, CRC).
struct PngChunk {
  std::string_view type;
  Bytes data;
  Bytes whole;
  size_t offset = 0;  // where it starts in the file

  bool is(const char* name) const { return type == std::string_view(name, 4); }
  // Whether the CRC stored after the data is that of the type and the data.
  bool crc_sound() const {
    return crc32_of(0, type.data(), 4 + data.size()) == be32(data.data() + data.size());
  }
};

// Walks the chunks from `at` (8: just after the signature). next() gives each chunk that
// lies whole in the file, and nothing at the first that does not (or where fewer than a
// chunk's twelve bytes are left); left() then says how many bytes were left from there,
// for the caller to tell a file that ends in the middle of a chunk.
class PngChunks {
 public:
  explicit PngChunks(Bytes file, size_t at = 8) : file_(file), at_(at) {}

  std::optional<PngChunk> next() {
    if (at_ > file_.size() || file_.size() - at_ < 12) return std::nullopt;
    const uint32_t n = be32(file_.data() + at_);
    if (n > file_.size() - at_ - 12) return std::nullopt;
    PngChunk c;
    c.offset = at_;
    c.type = std::string_view(reinterpret_cast<const char*>(file_.data() + at_ + 4), 4);
    c.data = file_.subspan(at_ + 8, n);
    c.whole = file_.subspan(at_, size_t(n) + 12);
    at_ += size_t(n) + 12;
    return c;
  }

  size_t left() const { return at_ < file_.size() ? file_.size() - at_ : 0; }

 private:
  Bytes file_;
  size_t at_;
};

// gAMA's and cHRM's payloads as PNG stores them, in whole 1/100000ths; none for a
// payload of another length.
inline std::optional<double> png_file_gamma(std::span<const uint8_t> data) {
  if (data.size() != 4) return std::nullopt;
  return be32(data.data()) / 100000.0;
}
inline std::optional<Chromaticities> png_chromaticities(std::span<const uint8_t> data) {
  if (data.size() != 32) return std::nullopt;
  double v[8];
  for (int i = 0; i < 8; ++i) v[i] = be32(data.data() + 4 * size_t(i)) / 100000.0;
  return Chromaticities{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

}  // namespace morvex
