// The readers and writers behind the codec table (codec_table.h), one file each. Only the
// table and the codecs themselves include this.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec_table.h"
#include "stages.h"

namespace morvex {

// A decoder that can shrink while decoding stops where the result is still this many
// times the wanted size, leaving the scaler room to filter.
inline constexpr double kFilterRoom = 1.4;

Picture read_jpeg(Bytes bytes, const Wanted& wanted, Budget& budget);
Header read_jpeg_header(Bytes bytes);
// A progressive JPEG without the scans that decoding it at 1/8 leaves unused, or nothing
// when the file is not a clean progressive one (it is then decoded whole). `dropped`, if
// given, says of each scan in turn whether it was left out.
std::vector<uint8_t> jpeg_scans_for_one_eighth(Bytes in, std::vector<bool>* dropped = nullptr);
Header read_png_header(Bytes bytes);
Header read_webp_header(Bytes bytes);
Header read_heif_header(Bytes bytes);
Header read_jxl_header(Bytes bytes);
Header read_tiff_header(Bytes bytes);
Header read_tiff_header_at(const ReadAt& read_at);
Header read_svg_header(Bytes bytes);
Picture read_png(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_tiff(Bytes bytes, const Wanted& wanted, Budget& budget);
// The common TIFF (8-bit grey or RGB, perhaps with unassociated alpha, in strips,
// uncompressed or deflated), its strips inflated here rather than by libtiff: what
// read_tiff() takes first. Nothing for every other TIFF, which libtiff decodes.
std::optional<Picture> read_tiff_strips(Bytes bytes, Budget& budget);
Picture read_gif(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_webp(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_bmp(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_ico(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_xpm(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_heic(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_avif(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_jxl(Bytes bytes, const Wanted& wanted, Budget& budget);
Picture read_svg(Bytes bytes, const Wanted& wanted, Budget& budget);

// Recognisers of the types whose signatures need more than a few bytes compared.
bool is_heif(Bytes bytes, bool avif);
bool is_jxl(Bytes bytes);
bool is_svg(Bytes bytes);
// Opens librsvg (and cairo) without reading a picture.
void load_svg(Bytes bytes);

void write_jpeg(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);
void write_png(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);
void write_tiff(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);
void write_bmp(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);
void write_ico(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);
void write_gif(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);
void write_webp(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);
void write_xpm(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);
void write_heic(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);
void write_avif(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);
void write_jxl(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget);

// JPEG XL's distance (its measure of visible loss) for quality Q below 100.
float jxl_distance(int quality);

// BMP, ICO and XPM in the forms the built-in readers leave, through gdk-pixbuf's loaders
// (opened on first use).
Picture read_pixbuf(Bytes bytes, FileType type, Budget& budget);
// Opens gdk-pixbuf and its loader module for `type` without reading a picture.
void load_pixbuf(FileType type);
// Opens every gdk-pixbuf loader installed but SVG's (librsvg decodes an SVG's embedded
// pictures through them, which a confined morvex could no longer open).
void load_every_pixbuf_loader();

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
