// The orient and flatten stages.
#include <cstring>
#include <vector>

#include "stages.h"

namespace morvex {

namespace {

// Holds the whole picture (a quarter turn needs every row before the first one out) and
// hands out rows of the turned picture.
class Turned final : public RowSource {
 public:
  Turned(Rows in, int orientation, Budget& budget) : orientation_(orientation) {
    const Layout& src = in->layout();
    w_ = src.width;
    h_ = src.height;
    pixel_ = size_t(src.channels) * (src.depth / 8);
    const size_t row = src.row_bytes();
    budget.take(mul_size(row, h_), "turning the picture");
    pixels_.resize(row * h_);
    for (uint32_t y = 0; y < h_; ++y) std::memcpy(&pixels_[row * y], in->next_row(), row);
    layout_ = src;
    if (orientation_ >= 5) std::swap(layout_.width, layout_.height);
    out_.resize(layout_.row_bytes());
  }

  const uint8_t* next_row() override {
    const uint32_t y = row_++;
    const uint32_t out_w = layout_.width;
    for (uint32_t x = 0; x < out_w; ++x) {
      uint32_t sx, sy;  // where output (x, y) comes from in the stored picture
      switch (orientation_) {
        case 2:
          sx = w_ - 1 - x, sy = y;
          break;  // mirrored across
        case 3:
          sx = w_ - 1 - x, sy = h_ - 1 - y;
          break;  // half turn
        case 4:
          sx = x, sy = h_ - 1 - y;
          break;  // mirrored up-down
        case 5:
          sx = y, sy = x;
          break;  // transposed
        case 6:
          sx = y, sy = h_ - 1 - x;
          break;  // quarter turn clockwise
        case 7:
          sx = w_ - 1 - y, sy = h_ - 1 - x;
          break;  // transversed
        default:
          sx = w_ - 1 - y, sy = x;
          break;  // quarter turn anticlockwise
      }
      std::memcpy(&out_[x * pixel_], &pixels_[(size_t(sy) * w_ + sx) * pixel_], pixel_);
    }
    return out_.data();
  }

 private:
  int orientation_;
  uint32_t w_ = 0, h_ = 0, row_ = 0;
  size_t pixel_ = 0;
  std::vector<uint8_t> pixels_, out_;
};

// Composites onto white the way viewers and browsers show a transparent picture on a
// white page: on the stored (sRGB) values, not in linear light.
class OnWhite final : public RowSource {
 public:
  explicit OnWhite(Rows in) : in_(std::move(in)) {
    layout_ = in_->layout();
    layout_.channels -= 1;
    out_.resize(layout_.samples_per_row());
  }

  const uint8_t* next_row() override {
    const uint8_t* p = in_->next_row();
    const int colours = layout_.channels;
    uint8_t* o = out_.data();
    for (uint32_t x = 0; x < layout_.width; ++x, p += colours + 1, o += colours) {
      const unsigned a = p[colours];
      for (int k = 0; k < colours; ++k) o[k] = uint8_t((p[k] * a + 255 * (255 - a) + 127) / 255);
    }
    return out_.data();
  }

 private:
  Rows in_;
  std::vector<uint8_t> out_;
};

}  // namespace

Rows orient(Rows in, int orientation, Budget& budget) {
  if (orientation < 2 || orientation > 8) return in;
  return std::make_unique<Turned>(std::move(in), orientation, budget);
}

Rows flatten(Rows in) {
  if (!in->layout().has_alpha()) return in;
  return std::make_unique<OnWhite>(std::move(in));
}

}  // namespace morvex
