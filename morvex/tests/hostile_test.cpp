// Hostile pictures kept as regressions (morvex/tests/hostile/), and the memory promise:
// the whole process stays under 256 MiB on the worst input of each decoder and encoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using morvex_test::read_bytes;
using morvex_test::Result;
using morvex_test::run;
using morvex_test::TempDir;

const fs::path kHostile = fs::path(MORVEX_SOURCE_DIR) / "tests/hostile";

// morvex under time(1): its result, and its peak resident size in KiB.
Result convert_measured(const fs::path& in, const fs::path& out, const std::string& w,
                        const std::string& h, long* peak_kib) {
  const fs::path peak = out.parent_path() / "peak";
  const Result r = run({"/usr/bin/time", "-f", "%M", "-o", peak.string(), MORVEX_BIN, "-i",
                        in.string(), "-o", out.string(), w, h});
  // time(1) puts "Command exited with non-zero status 1" before the figure.
  const std::string report = read_bytes(peak);
  const size_t line = report.find_last_of('\n', report.size() - 2);
  *peak_kib = std::stol(report.substr(line == std::string::npos ? 0 : line + 1));
  return r;
}

void expect_within_promise(long peak_kib) {
#ifndef TORBELK_SANITIZED  // ASan's shadow memory is not morvex's
  EXPECT_LE(peak_kib, 256 * 1024) << "KiB at the peak";
#else
  (void)peak_kib;
#endif
}

TEST(HostilePictures, KeptReproducersAreReadSafelyOrRefused) {
  struct Case {
    const char* file;
    const char* says;  // empty: converts
  } cases[] = {
      // A 16-bit icon with an alpha bit-field whose alpha is clear everywhere: the mask
      // decides, and the check reads pixels at their own size (it once read four bytes
      // a pixel, past the icon's end).
      {"icon16-alpha-field.ico", ""},
      // A string before the array's "{" that claims 1 x 1, where the array says
      // 10000 x 10000: the array's values line is the one checked (and refused), the
      // one gdk-pixbuf would have decoded.
      {"xpm-two-values-lines.xpm", "broken XPM"},
      // Four 100 MiB tiles of 16-bit RGBA beside a 200 MiB band of rows: libtiff's tile
      // buffer counts against the budget.
      {"tiled-tile-beyond-budget.tif", "needs more than the 240 MiB"},
      // A grid whose size property says 153 x 49672 and whose description says
      // 26994 x 28532: libheif makes the canvas at the description's size (2.2 GB),
      // which counts against the budget.
      {"grid-canvas-beyond-budget.heic", "needs more than the 240 MiB"},
      // A grid whose description lies past the end of the idat box holding it, where
      // libheif still reads it: 14441 x 27759 (800 MB), from the bytes of the next box.
      {"grid-description-read-past-idat.heic", "needs more than the 240 MiB"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path out = dir / (std::string(c.file) + ".png");
    long peak = 0;
    const Result r = convert_measured(kHostile / c.file, out, "64", "1", &peak);
    if (*c.says) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(out));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(morvex_test::identify("%w %h %[fx:minima.a]", out.string()), "64 1 1");
    }
    expect_within_promise(peak);
  }
}

// The writers that hold the whole picture, at the worst a budget allows: noise, which
// compresses not at all, scaled up to 5250 x 5250. PNG compressed in pieces once held
// the pieces and their joined copy beside the filtered rows (383 MiB).
TEST(HostilePictures, WholePictureWritersStayWithinThePromise) {
  TempDir dir;
  morvex_test::magick({"-size", "2625x2625", "xc:", "+noise", "Random", "-depth", "8",
                       (dir / "noise.png").string()});
  for (const char* type : {"png", "tif"}) {
    SCOPED_TRACE(type);
    const fs::path out = dir / (std::string("out.") + type);
    long peak = 0;
    const Result r = convert_measured(dir / "noise.png", out, "5250", "5250", &peak);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(morvex_test::identify("%w %h", out.string()), "5250 5250");
    expect_within_promise(peak);
    fs::remove(out);
  }
}

}  // namespace
