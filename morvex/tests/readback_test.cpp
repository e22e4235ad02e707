// The PNG and TIFF writers' files read back by libpng and libtiff themselves, strictly
// (a warning is a fault), over each way the writers take: alpha or not, grey, a 16-bit
// picture, no compression, PNG rows filtered in pieces on several threads and TIFF strips
// compressed side by side (a large picture), always the TIFF predictor. The pictures are
// converted at their own size, where morvex keeps every sample: the file read back must
// hold the input's samples (those of a 16-bit input rounded to 8 bits).
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <tiffio.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace fs = std::filesystem;
using namespace morvex_test;

namespace {

struct Samples {
  uint32_t width = 0, height = 0;
  int channels = 0, depth = 0;
  std::vector<uint16_t> v;  // width * height * channels
  std::string problem;      // the library's first error or warning
};

struct PngReading {
  Samples* s;
};

void png_error_fn(png_structp png, png_const_charp message) {
  static_cast<PngReading*>(png_get_error_ptr(png))->s->problem = message;
  png_longjmp(png, 1);
}

void png_warning_fn(png_structp png, png_const_charp message) {
  Samples* s = static_cast<PngReading*>(png_get_error_ptr(png))->s;
  if (s->problem.empty()) s->problem = std::string("warning: ") + message;
}

// The samples of a PNG as libpng decodes them, with no transform.
Samples libpng_samples(const fs::path& path) {
  Samples s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    s.problem = "cannot open";
    return s;
  }
  PngReading reading{&s};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &reading, png_error_fn, png_warning_fn);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> row;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_read_info(png, info);
    s.width = png_get_image_width(png, info);
    s.height = png_get_image_height(png, info);
    s.channels = png_get_channels(png, info);
    s.depth = png_get_bit_depth(png, info);
    row.resize(png_get_rowbytes(png, info));
    for (uint32_t y = 0; y < s.height; ++y) {
      png_read_row(png, row.data(), nullptr);
      for (size_t i = 0; i < size_t(s.width) * s.channels; ++i)
        s.v.push_back(s.depth == 16 ? uint16_t(row[2 * i] << 8 | row[2 * i + 1]) : row[i]);
    }
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return s;
}

// The bytes of a PNG's IDAT chunks: its compressed rows, whatever the chunks' sizes.
size_t idat_bytes(const std::string& b) {
  size_t sum = 0;
  for (size_t at = 8; at + 8 <= b.size();) {
    const uint32_t length = uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
                            uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
    if (b.compare(at + 4, 4, "IDAT") == 0) sum += length;
    at += 12 + size_t(length);
  }
  return sum;
}

void append_bytes(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

// The same samples as libpng writes them with zlib at `level` (zlib's own default
// strategy) and the given filters: PNG_ALL_FILTERS is the adaptive filter, choosing
// among all five for each row.
std::string libpng_written(const Samples& s, int level, int filters) {
  static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                   PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  std::string out;
  Samples problems;
  PngReading errors{&problems};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, png_error_fn, png_warning_fn);
  png_infop info = png_create_info_struct(png);
  const size_t samples = size_t(s.width) * s.channels, bytes = size_t(s.depth / 8);
  std::vector<uint8_t> row(samples * bytes);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_write_fn(png, &out, append_bytes, nullptr);
    png_set_IHDR(png, info, s.width, s.height, s.depth, kTypes[s.channels - 1], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, level);
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    png_write_info(png, info);
    for (uint32_t y = 0; y < s.height; ++y) {
      for (size_t i = 0; i < samples; ++i) {
        const uint16_t v = s.v[y * samples + i];
        if (bytes == 2) {
          row[2 * i] = uint8_t(v >> 8), row[2 * i + 1] = uint8_t(v);
        } else {
          row[i] = uint8_t(v);
        }
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  EXPECT_TRUE(problems.problem.empty()) << problems.problem;
  return out;
}

int tiff_message(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<Samples*>(user);
  if (s->problem.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    s->problem = std::string(module ? module : "libtiff") + ": " + text;
  }
  return 1;
}

// The samples of a TIFF as libtiff decodes its strips; also the tags morvex's TIFFs
// carry.
Samples libtiff_samples(const fs::path& path, uint16_t& predictor, uint16_t& compression) {
  Samples s;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_message, &s);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_message, &s);
  TIFF* t = TIFFOpenExt(path.c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  if (!t) {
    if (s.problem.empty()) s.problem = "cannot open";
    return s;
  }
  uint16_t bits = 0, spp = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &s.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &s.height);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &predictor);
  s.channels = spp, s.depth = bits;
  std::vector<uint8_t> all(size_t(TIFFScanlineSize(t)) * s.height);
  size_t at = 0;
  for (uint32_t strip = 0; strip < TIFFNumberOfStrips(t) && at < all.size(); ++strip) {
    const tmsize_t got = TIFFReadEncodedStrip(t, strip, all.data() + at, tmsize_t(all.size() - at));
    if (got < 0) break;
    at += size_t(got);
  }
  if (at != all.size() && s.problem.empty()) s.problem = "strips short of the picture";
  s.v.assign(all.begin(), all.end());
  TIFFClose(t);
  return s;
}

// The same samples, after a 16-bit input is rounded to 8 bits; the colour of a fully
// transparent pixel is free.
void expect_same_samples(const Samples& in, const Samples& out) {
  ASSERT_EQ(out.width, in.width);
  ASSERT_EQ(out.height, in.height);
  ASSERT_EQ(out.channels, in.channels);
  ASSERT_EQ(out.depth, 8);
  ASSERT_EQ(out.v.size(), in.v.size());
  const bool alpha = in.channels == 2 || in.channels == 4;
  const size_t c = size_t(in.channels);
  size_t wrong = 0;
  for (size_t p = 0; p < in.v.size(); p += c) {
    for (size_t k = 0; k < c; ++k) {
      const unsigned want = in.depth == 16 ? (in.v[p + k] * 255u + 32767) / 65535 : in.v[p + k];
      const bool transparent = alpha && k + 1 < c && in.v[p + c - 1] == 0;
      if (!transparent && out.v[p + k] != want && wrong++ < 3)
        ADD_FAILURE() << "pixel " << p / c << " sample " << k << ": " << out.v[p + k]
                      << ", the input's " << want;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(WrittenFilesReadBack, ByLibpngAndLibtiff) {
  TempDir d;
  const std::vector<std::string> noise = {"-size", "61x37", "xc:", "+noise", "Random"};
  auto with = [&](std::vector<std::string> base, std::initializer_list<std::string> more) {
    base.insert(base.end(), more);
    return base;
  };
  struct Case {
    const char* name;
    std::vector<std::string> picture;  // ImageMagick's arguments, before the file
    const char* as;                    // how ImageMagick writes it
    const char* level;                 // morvex's Q
  };
  // 2048 x 1024 RGB is 6 MiB of rows, well past where threads pay: PNG's rows are
  // filtered in pieces side by side and its compression chosen on bands of rows.
  const std::vector<std::string> large = {"-size", "2048x1024", "gradient:red-blue"};
  const std::vector<Case> table = {
      {"rgb", noise, "PNG24", "6"},
      {"rgb stored", noise, "PNG24", "0"},
      {"rgba", with(noise, {"-alpha", "on", "-channel", "A", "-fx", "i/w", "+channel"}), "PNG32",
       "9"},
      {"grey", with(noise, {"-colorspace", "Gray", "-define", "png:color-type=0"}), "PNG", "6"},
      {"grey with alpha",
       with(noise, {"-colorspace", "Gray", "-alpha", "on", "-channel", "A", "-fx", "j/h",
                    "+channel", "-define", "png:color-type=4"}),
       "PNG", "1"},
      {"16-bit", with(noise, {"-depth", "16"}), "PNG48", "6"},
      {"large", large, "PNG24", "6"},
      {"large with alpha", with(large, {"-alpha", "on", "-channel", "A", "-fx", "i/w", "+channel"}),
       "PNG32", "6"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const fs::path in = d / "in.png";
    std::vector<std::string> args = c.picture;
    for (const char* a : {"-depth", "8"})
      if (std::string(c.as) != "PNG48") args.push_back(a);
    args.insert(args.end(), {"-strip", std::string(c.as) + ":" + in.string()});
    magick(args);
    const Samples want = libpng_samples(in);
    ASSERT_TRUE(want.problem.empty()) << want.problem;
    const std::string w = std::to_string(want.width), h = std::to_string(want.height);
    for (const char* type : {"png", "tif"}) {
      SCOPED_TRACE(type);
      const fs::path out = d / (std::string("out.") + type);
      // (TIFF's levels start at 1.)
      const std::string level =
          std::string(type) == "tif" && c.level == std::string("0") ? "1" : c.level;
      const Result r = run_morvex({"-i", in.string(), "-o", out.string(), w, h, level});
      ASSERT_EQ(r.status, 0) << r.err;
      uint16_t predictor = 0, compression = 0;
      const Samples got = std::string(type) == "png" ? libpng_samples(out)
                                                     : libtiff_samples(out, predictor, compression);
      EXPECT_TRUE(got.problem.empty()) << got.problem;
      expect_same_samples(want, got);
      if (std::string(type) == "tif") {
        EXPECT_EQ(compression, COMPRESSION_ADOBE_DEFLATE);
        EXPECT_EQ(predictor, PREDICTOR_HORIZONTAL);
      }
    }
  }
}

// A PNG's compressed rows are never bigger than zlib's at the level asked for with the
// adaptive filter, over the kinds of picture whose best compression differs: a smooth
// photo, noise with alpha, few colours, a drawing of long repeats, an icon, and a large
// picture (chosen on bands of rows, filtered on several threads).
TEST(WrittenFilesReadBack, PngNoBiggerThanZlibAtTheLevelWithTheAdaptiveFilter) {
  TempDir d;
  struct Case {
    const char* name;
    std::vector<std::string> picture;
    const char* as;
    int level;
  };
  const std::vector<Case> table = {
      {"photo", {"-seed", "3", "-size", "400x300", "plasma:"}, "PNG24", 7},
      // Seeded: most seeds pass at any level; this one came out 7 bytes over zlib at
      // libdeflate's levels 1 and 6.
      {"noise with alpha",
       {"-seed", "20", "-size", "200x150", "xc:", "+noise", "Random", "-alpha", "on", "-channel",
        "A", "-fx", "i/w", "+channel"},
       "PNG32",
       6},
      {"few colours",
       {"-seed", "4", "-size", "320x240", "plasma:", "+dither", "-colors", "16"},
       "PNG24",
       6},
      {"long repeats", {"-size", "640x480", "pattern:bricks", "-blur", "0x1"}, "PNG24", 9},
      {"icon", {"-seed", "5", "-size", "24x24", "plasma:", "-alpha", "on"}, "PNG32", 3},
      {"large", {"-seed", "6", "-size", "1024x768", "plasma:"}, "PNG24", 7},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const fs::path in = d / "in.png", out = d / "out.png";
    std::vector<std::string> args = c.picture;
    args.insert(args.end(), {"-depth", "8", "-strip", std::string(c.as) + ":" + in.string()});
    magick(args);
    const Samples want = libpng_samples(in);
    ASSERT_TRUE(want.problem.empty()) << want.problem;
    const Result r = run_morvex({"-i", in.string(), "-o", out.string(), std::to_string(want.width),
                                 std::to_string(want.height), std::to_string(c.level)});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_samples(want, libpng_samples(out));
    const size_t ours = idat_bytes(read_bytes(out)),
                 zlib = idat_bytes(libpng_written(want, c.level, PNG_ALL_FILTERS));
    EXPECT_GT(ours, 0u);
    EXPECT_LE(ours, zlib);
  }
}

// PNG's five row filters undone, each alone over a whole picture, for every pixel size
// from 1 to 8 bytes (grey, grey with alpha, RGB and RGBA, 8 and 16 bits), on a width
// whose last pixels end the row where a wide load would reach past it.
TEST(WrittenFilesReadBack, PngReadWithEachFilterAtEachPixelSize) {
  TempDir d;
  const std::vector<std::string> noise = {"-size", "37x23", "xc:", "+noise", "Random"};
  const std::vector<std::string> alpha = {"-alpha", "on",  "-channel", "A",
                                          "-fx",    "i/w", "+channel"};
  struct Kind {
    const char* name;
    std::vector<std::string> args;
    const char* as;
  };
  const std::vector<Kind> kinds = {
      {"grey", {"-colorspace", "Gray", "-depth", "8", "-define", "png:color-type=0"}, "PNG"},
      {"grey with alpha",
       {"-colorspace", "Gray", "-alpha", "on", "-channel", "A", "-fx", "j/h", "+channel", "-depth",
        "8", "-define", "png:color-type=4"},
       "PNG"},
      {"rgb", {"-depth", "8"}, "PNG24"},
      {"rgba", {"-depth", "8"}, "PNG32"},
      {"rgb 16-bit", {"-depth", "16"}, "PNG48"},
      {"rgba 16-bit", {"-depth", "16"}, "PNG64"},
  };
  constexpr int kFilters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                              PNG_FILTER_PAETH};
  for (const Kind& k : kinds) {
    const fs::path made = d / "made.png";
    std::vector<std::string> args = noise;
    if (std::string(k.as) == "PNG32" || std::string(k.as) == "PNG64")
      args.insert(args.end(), alpha.begin(), alpha.end());
    args.insert(args.end(), k.args.begin(), k.args.end());
    args.insert(args.end(), {"-strip", std::string(k.as) + ":" + made.string()});
    magick(args);
    const Samples want = libpng_samples(made);
    ASSERT_TRUE(want.problem.empty()) << want.problem;
    for (int filter = 0; filter < 5; ++filter) {
      SCOPED_TRACE(std::string(k.name) + ", filter " + std::to_string(filter));
      const fs::path in = d / "in.png", out = d / "out.png";
      write_bytes(in, libpng_written(want, 6, kFilters[filter]));
      const Result r = run_morvex({"-i", in.string(), "-o", out.string(),
                                   std::to_string(want.width), std::to_string(want.height), "0"});
      ASSERT_EQ(r.status, 0) << r.err;
      const Samples got = libpng_samples(out);
      EXPECT_TRUE(got.problem.empty()) << got.problem;
      expect_same_samples(want, got);
    }
  }
}

}  // namespace
