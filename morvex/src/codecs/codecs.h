// The readers and writers behind the codec table (codec_table.h), one file each. Only the
// table and the codecs themselves include this.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codec_table.h"
#include "stages.h"

namespace morvex {

// A decoder that can shrink while decoding stops where the result is still this many
// times the wanted size, leaving the scaler room to filter.
inline constexpr double kFilterRoom = 1.4;

Picture read_jpeg(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_png(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_tiff(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_gif(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_webp(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_bmp(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_ico(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_xpm(Bytes bytes, const Wanted& wanted, Budget& budget);

void write_jpeg(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);
void write_png(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);
void write_tiff(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);
void write_bmp(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);
void write_ico(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);

// BMP, ICO and XPM in the forms the built-in readers leave, through gdk-pixbuf's loaders
// (opened on first use).
Picture read_pixbuf(Bytes bytes, FileType type, Budget& budget);
// Opens gdk-pixbuf and its loader module for `type` without reading a picture.
void load_pixbuf(FileType type);

// Whether reading these bytes (of the type said) takes gdk-pixbuf: the forms the built-in
// readers leave to it.
bool bmp_needs_pixbuf(Bytes bytes);
bool ico_needs_pixbuf(Bytes bytes);
bool xpm_needs_pixbuf(Bytes bytes);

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
