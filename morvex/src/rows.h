// Pictures travel between the stages as a stream of rows, top to bottom, so most
// conversions hold only a few rows of the picture at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace morvex {

struct Layout {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 3;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA; alpha is unassociated
  int depth = 8;     // bits per sample: 8, or 16 as native-endian uint16_t

  bool has_alpha() const { return channels == 2 || channels == 4; }
  bool is_grey() const { return channels <= 2; }
  size_t samples_per_row() const { return size_t(width) * channels; }
  size_t row_bytes() const { return samples_per_row() * (depth / 8); }
};

class RowSource {
 public:
  virtual ~RowSource() = default;
  const Layout& layout() const { return layout_; }
  // The next row; the pointer stays valid until the next call. Called exactly
  // layout().height times.
  virtual const uint8_t* next_row() = 0;
  // The next `count` rows written one after another at `to` (row_bytes() apart): the same
  // rows as next_row() gives, for a source that can decode straight into the caller's
  // buffer without a copy.
  virtual void read_rows(uint8_t* to, uint32_t count) {
    const size_t bytes = layout_.row_bytes();
    for (uint32_t i = 0; i < count; ++i, to += bytes) std::memcpy(to, next_row(), bytes);
  }

 protected:
  Layout layout_;
};

using Rows = std::unique_ptr<RowSource>;

}  // namespace morvex
