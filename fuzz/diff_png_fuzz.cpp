// morvex's own PNG reader (the common kinds, without libpng) against libpng reading the
// same bytes with no transform but the byte order of 16-bit samples. Where ours decodes,
// libpng decodes the same samples; where libpng refuses, ours refuses or leaves the
// file to libpng. Ours may refuse more.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "check.h"
#include "codecs/png_plain.h"
#include "error.h"
#include "png_from_memory.h"

namespace {

void quiet(png_structp, png_const_charp) {}

// The rows as libpng decodes them (16-bit samples in this machine's order), or nothing.
std::optional<std::vector<uint8_t>> libpng_rows(const uint8_t* data, size_t size) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet);
  png_infop info = png_create_info_struct(png);
  fuzzing::PngBytes in{data, size, 0};
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  png_set_read_fn(png, &in, fuzzing::read_png_bytes);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(png, info);
  if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
  png_read_update_info(png, info);
  const size_t stride = png_get_rowbytes(png, info);
  const uint32_t h = png_get_image_height(png, info);
  pixels.resize(stride * h);
  for (uint32_t y = 0; y < h; ++y) rows.push_back(&pixels[stride * y]);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::vector<uint8_t>> ours;
  try {
    morvex::Budget budget;
    std::optional<morvex::Picture> p = morvex::read_plain_png({data, size}, budget);
    if (!p) return 0;  // not a kind ours reads: libpng reads it in morvex too
    const morvex::Layout l = p->rows->layout();
    if (uint64_t(l.width) * l.height > (1u << 20)) return 0;
    ours.emplace();
    for (uint32_t y = 0; y < l.height; ++y) {
      const uint8_t* row = p->rows->next_row();
      ours->insert(ours->end(), row, row + l.row_bytes());
    }
  } catch (const morvex::Error&) {
    ours.reset();
  }
  const std::optional<std::vector<uint8_t>> theirs = libpng_rows(data, size);
  if (!theirs) {
    FUZZ_CHECK(!ours);  // libpng refuses: so does ours
    return 0;
  }
  if (ours) FUZZ_CHECK(*ours == *theirs);
  return 0;
}
