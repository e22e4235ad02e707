#include "rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "helpers/picture_path.h"
#include "support/process.h"

namespace torbelk {
namespace {

// A type as the window hands it over: none for the empty text.
std::optional<std::string> chosen(const char* type) {
  if (*type == '\0') return std::nullopt;
  return type;
}

TEST(RulesTest, QualityByTypeAndWidth) {
  struct {
    const char* type;
    double width;
    std::optional<int> want;
  } cases[] = {
      {"png", 1, 7},     {"tiff", 1, 6},
      {"ico", 1, 16},    {"jpg", 20, 30},
      {"jpg", 21, 40},   {"jpeg", 60, 40},
      {"jpeg", 61, 60},  {"bmp", 200, 60},
      {"bmp", 201, 90},  {"jpg", std::nan(""), 30},
      {"webp", 201, 90}, {"heic", 61, 60},  // lossy types as jpg
      {"heif", 21, 40},  {"avif", 20, 30},
      {"jxl", 300, 90},  {"gif", 500, std::nullopt},  // other types set none
      {"null", 1, {}},   {"PNG", 1, {}},              // exact, case-sensitive
      {"tif", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.width));
    EXPECT_EQ(quality_for(c.type, c.width), c.want);
  }
}

TEST(RulesTest, OutputTypeAndPath) {
  struct {
    const char* label;
    const char* path;
    const char* type;
    const char* stem;
  } cases[] = {
      {"", "/pics/Photo.JPG", "jpg", "/pics/Photo"},
      {"", "/pics/photo.", "null", "/pics/photo"},
      {"", "/pics/photo", "png", "/pics/photo"},
      {"tiff", "/pics/photo", "tiff", "/pics/photo"},
      // Only a "." within the file's own name counts: the output stays beside.
      {"", "/a.b/pic", "png", "/a.b/pic"},
      {"", "pics/dir.d/nodot", "png", "pics/dir.d/nodot"},
      {"", "../nodot", "png", "../nodot"},
      {"", "/a.b/pic.GIF", "gif", "/a.b/pic"},
      {"", "/a.b/.hidden", "hidden", "/a.b/"},
      {"", "./x.", "null", "./x"},
      {"jpg", "/p/x.tar.gz", "jpg", "/p/x.tar"},
      {"", "\xc3\x84.PNG", "png", "\xc3\x84"},
      // SVG is read, not written: png, named .png.
      {"", "/pics/logo.SVG", "png", "/pics/logo"},
      {"", "/pics/logo.svgz", "png", "/pics/logo"},
      {"webp", "/pics/logo.svg", "webp", "/pics/logo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(output_type(chosen(c.label), c.path), c.type);
    EXPECT_EQ(output_path(c.path, "_1x2.t"), std::string(c.stem) + "_1x2.t");
  }
}

TEST(RulesTest, SizeForAPicture) {
  struct {
    const char* entry;
    const char *srcW, *srcH;
    uint64_t W, H;
  } cases[] = {
      {"", "640", "480", 640, 480},
      {"", "0640", "0480", 640, 480},  // the numbers, not the texts
      {"", "", "", 0, 0},
      {"128", "400", "200", 128, 64},
      {"0128", "400", "200", 128, 64},
      {"1", "2", "5", 1, 2},  // halves to even
      {"1", "2", "7", 1, 4},
      {"64", "0", "50", 64, 0},  // no finite height
      {"64", "", "", 64, 0},
      {"65535", "1", "100000", 65535, 0},  // past the integer range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.srcW + "x" + c.srcH);
    MeasuredPicture picture;
    picture.width = measured_side(c.srcW);
    picture.height = measured_side(c.srcH);
    OutputSize size = size_for(chosen_width(c.entry), picture);
    EXPECT_EQ(size.width, c.W);
    EXPECT_EQ(size.height, c.H);
  }
  EXPECT_EQ(chosen_width(""), std::nullopt);
  EXPECT_EQ(chosen_width("65535"), 65535);
}

TEST(RulesTest, HeightForWidth) {
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    double width, ratio;
    std::optional<int> want;
  } cases[] = {{128, 2, 64}, {5, 2, 2},   {7, 2, 4},     {128, 0.5, 256},
               {128, 0, {}}, {0, 0, {}},  {128, inf, 0}, {128, std::nan(""), {}},
               {0, 2, 0},    {-5, 2, -2}, {1e10, 1, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " / " + std::to_string(c.ratio));
    EXPECT_EQ(height_for_width(c.width, c.ratio), c.want);
  }
}

// A width is a whole number the chosen type holds; anything else says so in
// a short line, and an empty width (each picture's own) passes.
TEST(RulesTest, WidthProblemByTypeAndWidth) {
  struct {
    const char* type;
    const char* width;
    const char* problem;
  } cases[] = {
      {"jpg", "1920", ""},
      {"", "128", ""},
      {"jpg", "", ""},  // each keeps its own size
      {"", "", ""},
      {"png", "1", ""},
      {"png", "0128", ""},
      {"jpg", "192O", "width 1 to 65500 for jpg"},  // the letter O
      {"png", "abc", "width 1 to 65535 for png"},
      {"png", "0", "width 1 to 65535 for png"},
      {"png", "-5", "width 1 to 65535 for png"},
      {"png", "+5", "width 1 to 65535 for png"},
      {"png", "12.5", "width 1 to 65535 for png"},
      {"png", " 128", "width 1 to 65535 for png"},
      {"png", "128 ", "width 1 to 65535 for png"},
      {"png", "65535", ""},
      {"png", "65536", "width 1 to 65535 for png"},
      {"png", "99999999999999999999999", "width 1 to 65535 for png"},
      {"", "70000", "width 1 to 65535"},
      {"", "x", "width 1 to 65535"},
      {"ico", "256", ""},
      {"ico", "257", "width 1 to 256 for ico"},
      {"ico", "1280", "width 1 to 256 for ico"},
      {"jpeg", "65500", ""},
      {"jpeg", "65501", "width 1 to 65500 for jpeg"},
      {"webp", "16383", ""},
      {"webp", "16384", "width 1 to 16383 for webp"},
      {"tiff", "65535", ""},
      {"bmp", "65536", "width 1 to 65535 for bmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " [" + c.width + "]");
    EXPECT_EQ(width_problem(chosen(c.type), c.width), c.problem);
  }
}

// The widths the rule lets through are the ones morvex writes, and one more
// is refused by morvex itself: the limits are morvex's, not a guess.
TEST(RulesTest, WidestOfEachTypeIsMorvexsOwn) {
  testing_support::TempDir dir;
  testing_support::make_picture("4x1", dir / "in.png");
  for (const char* type : {"png", "jpg", "bmp", "ico", "tiff", "webp", "gif", "heic"}) {
    SCOPED_TRACE(type);
    const int widest = widest_of(type);
    // The HEVC encoder takes a side this long only with 64 rows or more.
    const std::string rows = std::string(type) == "heic" ? "64" : "1";
    for (int width : {widest, widest + 1}) {
      const std::string out = dir / ("out_" + std::to_string(width) + "." + type);
      auto r = testing_support::run(
          {MORVEX_BIN, "-i", dir / "in.png", "-o", out, std::to_string(width), rows});
      EXPECT_EQ(r.status == 0, width == widest) << width << " " << r.err;
      std::filesystem::remove(out);
    }
  }
}

}  // namespace
}  // namespace torbelk
