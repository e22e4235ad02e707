// The PNG and TIFF writers, read back by libpng and libtiff: any pixels of any layout,
// written by morvex, decode through the library into exactly those pixels.
// Input: the writer (PNG or TIFF, odd or even), its level, the channels (1 to 4), the
// width and height (two bytes each), then the pixels, repeated to fill the picture. Up to
// 1.5 MiB of rows, past where PNG chooses its filter on bands of rows and TIFF strips go
// side by side.
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "check.h"
#include "codecs/codecs.h"
#include "codecs/tiff_io.h"
#include "error.h"
#include "png_from_memory.h"
#include "sink.h"

namespace {

void png_refuse(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
// A warning (a bad CRC in an ancillary chunk, say) is a fault of the writer too.
void png_refuse_warning(png_structp png, png_const_charp message) {
  png_error(png, message);
}

// The rows as libpng decodes them, or nothing where it refuses.
std::optional<std::vector<uint8_t>> libpng_rows(const std::vector<uint8_t>& file,
                                                const morvex::Layout& l) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_refuse, png_refuse_warning);
  png_infop info = png_create_info_struct(png);
  fuzzing::PngBytes in{file.data(), file.size(), 0};
  std::optional<std::vector<uint8_t>> pixels(std::vector<uint8_t>(l.row_bytes() * l.height));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  png_set_read_fn(png, &in, fuzzing::read_png_bytes);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != l.width || png_get_image_height(png, info) != l.height ||
      png_get_channels(png, info) != l.channels || png_get_bit_depth(png, info) != 8)
    png_error(png, "another layout");
  for (uint32_t y = 0; y < l.height; ++y) png_read_row(png, &(*pixels)[l.row_bytes() * y], nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return pixels;
}

// The samples as libtiff decodes the strips, or nothing where it refuses.
std::optional<std::vector<uint8_t>> libtiff_rows(const std::vector<uint8_t>& file,
                                                 const morvex::Layout& l) {
  morvex::TiffMemory memory{file, 0};
  morvex::TiffMessages messages;
  morvex::TiffHandle t(morvex::open_tiff_memory(memory, messages, size_t{1} << 30));
  if (!t.tif) return std::nullopt;
  uint32_t w = 0, h = 0;
  uint16_t bits = 0, spp = 0;
  TIFFGetField(t.tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t.tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t.tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t.tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  if (w != l.width || h != l.height || bits != 8 || spp != l.channels) return std::nullopt;
  std::vector<uint8_t> pixels(l.row_bytes() * l.height);
  size_t at = 0;
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t.tif) && at < pixels.size(); ++s) {
    const tmsize_t got =
        TIFFReadEncodedStrip(t.tif, s, pixels.data() + at, tmsize_t(pixels.size() - at));
    if (got <= 0) return std::nullopt;
    at += size_t(got);
  }
  if (at != pixels.size() || !messages.error.empty()) return std::nullopt;
  return pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const bool tiff = data[0] & 1;
  const int level = tiff ? 1 + data[1] % 9 : data[1] % 10;
  morvex::Layout l;
  l.channels = 1 + data[2] % 4;
  l.depth = 8;
  l.width = 1 + (uint32_t(data[3]) << 8 | data[4]);
  l.height = 1 + (uint32_t(data[5]) << 8 | data[6]);
  if (uint64_t(l.row_bytes()) * l.height > (size_t{3} << 19)) return 0;
  std::vector<uint8_t> pixels(l.row_bytes() * l.height);
  const size_t given = size - 7;
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = given ? data[7 + i % given] : 0;
  morvex::HeldRows rows(l, pixels);
  morvex::MemorySink sink;
  morvex::Budget budget;
  morvex::WriteSettings settings;
  settings.quality = level;
  try {
    (tiff ? morvex::write_tiff : morvex::write_png)(rows, settings, sink, budget);
  } catch (const morvex::Error&) {
    FUZZ_CHECK(!"the writer fails");
  }
  const std::optional<std::vector<uint8_t>> back =
      tiff ? libtiff_rows(sink.bytes(), l) : libpng_rows(sink.bytes(), l);
  FUZZ_CHECK(back.has_value());  // the library reads the file, strictly
  FUZZ_CHECK(*back == pixels);
  return 0;
}
