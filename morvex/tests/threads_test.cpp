// MORVEX_THREADS holds: however the stages overlap and whichever libraries decode and
// encode, a conversion never runs more than that many threads on the picture, besides the
// one that waits for stopping signals. The test build counts every thread started through
// pthread_create while it runs (a library's as well as morvex's) and says the most alive
// at once.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"
#include "support/heif_grid.h"

namespace fs = std::filesystem;
using morvex_test::magick;
using morvex_test::Result;
using morvex_test::run;
using morvex_test::TempDir;

namespace {

class ThreadCount : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // Large enough (over a MiB of rows) for every stage to share out its work.
    const std::string big = (*dir_ / "big.png").string();
    magick({"-seed", "5", "-size", "800x600", "plasma:fractal", big});
    magick({big, "-quality", "90", (*dir_ / "big.jpg").string()});
    magick({big, "-compress", "zip", (*dir_ / "big.tif").string()});
    ASSERT_EQ(run({"heif-enc", "-q", "60", big, "-o", (*dir_ / "big.heic").string()}).status, 0);
    ASSERT_EQ(run({"vips", "heifsave", big, (*dir_ / "big.avif").string(), "--compression", "av1",
                   "--effort", "0"})
                  .status,
              0);
    ASSERT_EQ(run({"cjxl", "-e", "3", big, (*dir_ / "big.jxl").string()}).status, 0);
    testing_support::GridHeic grid;
    grid.columns = 3;
    grid.rows = 2;
    grid.tile = 256;
    grid.width = 768;
    grid.height = 512;
    testing_support::make_grid_heic(big, (*dir_ / "grid.heic").string(), dir_->path().string(),
                                    grid);
    // A blur, which librsvg may work out on threads of its own.
    morvex_test::write_bytes(
        *dir_ / "big.svg",
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"90\">"
        "<filter id=\"b\"><feGaussianBlur stdDeviation=\"3\"/></filter>"
        "<rect width=\"120\" height=\"90\" fill=\"#36c\"/>"
        "<circle cx=\"60\" cy=\"45\" r=\"30\" fill=\"#fc3\" filter=\"url(#b)\"/></svg>\n");
    magick({"-delay", "10", "-size", "600x450", "gradient:red-blue", "gradient:green-yellow",
            "gradient:white-black", (*dir_ / "anim.gif").string()});
  }
  static void TearDownTestSuite() { delete dir_; }

  static TempDir* dir_;
  TempDir out_;
};

TempDir* ThreadCount::dir_ = nullptr;

struct Conversion {
  const char* in;
  const char* out;
  const char* width;
  const char* height;
  // A library that works only on a thread of its own (x265's frame thread, librsvg's
  // filter threads), the thread that asked waiting: one more thread with a single one.
  bool own_thread = false;
};

// The most threads alive at once while morvex_escape converts under MORVEX_THREADS=limit.
int most_threads(const fs::path& in, const fs::path& out, const Conversion& c, int limit) {
  const Result r =
      run({"env", "MORVEX_THREADS=" + std::to_string(limit), "MORVEX_COUNT_THREADS=1",
           MORVEX_ESCAPE_BIN, "-i", in.string(), "-o", out.string(), c.width, c.height});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string key = "threads at most: ";
  const size_t at = r.err.rfind(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no thread count: " << r.err;
    return -1;
  }
  return std::stoi(r.err.substr(at + key.size()));
}

TEST_F(ThreadCount, NeverMoreThanTheSettingBesidesTheSignalThread) {
  const Conversion conversions[] = {
      {"big.jpg", "out.png", "900", "700"},        {"big.png", "out.png", "900", "700"},
      {"big.tif", "out.tif", "800", "600"},        {"big.heic", "out.png", "800", "600"},
      {"grid.heic", "out.png", "768", "512"},      {"big.avif", "out.png", "800", "600"},
      {"big.jxl", "out.jxl", "800", "600"},        {"big.svg", "out.png", "1200", "900", true},
      {"anim.gif", "out.gif", "600", "450"},       {"big.png", "out.webp", "800", "600"},
      {"big.png", "out.heic", "320", "240", true}, {"big.png", "out.avif", "320", "240"},
      {"big.png", "out.gif", "800", "600"},
  };
  for (const int limit : {1, 3}) {
    for (const Conversion& c : conversions) {
      SCOPED_TRACE(std::string(c.in) + " -> " + c.out +
                   " with MORVEX_THREADS=" + std::to_string(limit));
      const int most = most_threads(*dir_ / c.in, out_ / c.out, c, limit);
      // The main thread, the helpers the setting allows, and the signal thread.
      EXPECT_LE(most, limit + 1 + (limit == 1 && c.own_thread));
      // The count sees the threads at all: the signal thread is always there.
      EXPECT_GE(most, 2);
    }
  }
  // With room for helpers, a large picture does get them (here the two prefetch
  // threads): the promise is kept by sharing places out, not by running on one thread.
  // The setting is a most: on fewer CPUs than it names, morvex works on one a CPU.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int places = std::min(3, CPU_COUNT(&set));
  for (const char* in : {"big.png", "big.tif"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(most_threads(*dir_ / in, out_ / "out.png", {in, "out.png", "800", "600"}, 3),
              places + 1);
  }
}

}  // namespace
