// The decoders and encoders behind the open and save stages.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "stages.h"

namespace morvex {

using Bytes = std::span<const uint8_t>;

Picture read_jpeg(Bytes bytes, uint32_t want_w, uint32_t want_h, Budget& budget);
Picture read_png(Bytes bytes, Budget& budget);
Picture read_tiff(Bytes bytes, Budget& budget);
Picture read_gif(Bytes bytes, Budget& budget);
Picture read_webp(Bytes bytes, Budget& budget);
Picture read_bmp(Bytes bytes, Budget& budget);
Picture read_ico(Bytes bytes, Budget& budget);
Picture read_xpm(Bytes bytes, Budget& budget);
// BMP, ICO and XPM, through gdk-pixbuf's loaders; `type` is "bmp", "ico" or "xpm".
Picture read_pixbuf(Bytes bytes, const char* type, Budget& budget);

void write_jpeg(RowSource& rows, int quality, const Profile& profile, Sink& sink);
void write_png(RowSource& rows, int level, const Profile& profile, Sink& sink, Budget& budget);
void write_tiff(RowSource& rows, int level, const Profile& profile, Sink& sink);
void write_bmp(RowSource& rows, Sink& sink);
void write_ico(RowSource& rows, Sink& sink);

// A picture already decoded into memory, served row by row.
class HeldRows final : public RowSource {
 public:
  HeldRows(const Layout& layout, std::vector<uint8_t> pixels) : pixels_(std::move(pixels)) {
    layout_ = layout;
  }
  const uint8_t* next_row() override { return &pixels_[layout_.row_bytes() * row_++]; }

 private:
  std::vector<uint8_t> pixels_;
  size_t row_ = 0;
};

}  // namespace morvex
