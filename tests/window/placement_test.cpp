/*
 * Pins down how a window position is read from a pinboard line, kept on the screen, and where and
 * under what conditions pinboard files are read. The position and screen tests run tables of
 * literal inputs, with a trace naming the failing row. The last test builds real files in a
 * temporary folder, since its answer depends on file type and size.
 */
#include "window/placement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace torbelk {
namespace {

TEST(PlacementTest, PositionFromThePinboardLine) {
  struct {
    const char* line;
    int x, y;
  } cases[] = {
      {"x=\"1210\" y=\"48\" label=\"TorBelk\">/apps/TorBelk</icon>", 1210, 48},
      {"<icon x=\"1216\" y=\"64\" label=\"TorBelk\">/usr/share/TorBelk</icon>", 1216, 64},
      {"<icon x=\"12.9\" y=\"-3.7\" label=\"TorBelk\">", 12, -3},
      {"", 400, 400},
      // No markers: both values from the third byte on.
      {"ab77 and more", 77, 77},
      {"<icon x=\"nan\" y=\"1e99\" label=\"TorBelk\">", 0, 2147483647},
      // Several lines: the first of each marker counts.
      {"<icon x=\"10\" y=\"20\" label=\"TorBelk\">\n<icon x=\"30\" y=\"40\" label=\"TorBelk\">", 10,
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(position_from_line(c.line), (ScreenPoint{c.x, c.y}));
  }
}

TEST(PlacementTest, KeptOnTheScreen) {
  struct {
    int scrW, scrH, x, y, wantX, wantY;
  } cases[] = {
      {1920, 1080, 1900, 100, 1720, 100},
      {1920, 1080, 1760, 100, 1760, 100},
      {1920, 1080, 1781, 100, 1720, 100},
      {1920, 1080, 1780, 100, 1780, 100},
      {1920, 1080, 100, 900, 100, 770},
      {1920, 1080, 100, 770, 100, 770},
      {1920, 1080, 100, 771, 100, 770},
      {640, 480, 400, 400, 400, 170},
      {1920, 1080, -50, -60, -50, -60},
      {100, 100, 400, 400, -100, -210},
      {1920, 1080, 2147483647, 2147483647, 1720, 770},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " on " + std::to_string(c.scrW) +
                 "x" + std::to_string(c.scrH));
    EXPECT_EQ(keep_on_screen({c.x, c.y}, 170, 240, c.scrW, c.scrH),
              (ScreenPoint{c.wantX, c.wantY}));
  }
}

TEST(PlacementTest, PinboardFiles) {
  EXPECT_EQ(settings_pinboard_file("/home/u"),
            "/home/u/.config/rox.sourceforge.net/ROX-Filer/pinbd");
  EXPECT_EQ(default_pinboard_file("/home/u"),
            "/home/u/.config/rox.sourceforge.net/ROX-Filer/pb_Default");
  EXPECT_EQ(choices_pinboard_file("/home/u"), "/home/u/Choices/ROX-Filer/ZovivPin");
  // An empty home yields a path from the root, not an error.
  EXPECT_EQ(settings_pinboard_file(""), "/.config/rox.sourceforge.net/ROX-Filer/pinbd");
  EXPECT_EQ(choices_pinboard_file(""), "/Choices/ROX-Filer/ZovivPin");
}

TEST(PlacementTest, OnlyAPlainFileOfSaneSizeIsRead) {
  // A writable array, because mkdtemp replaces the X's in place.
  char folder[] = "/tmp/torbelk-placement-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  auto write = [](const std::string& path, size_t bytes) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Seeking to the last byte and writing one there gives the exact size without filling the
    // file.
    if (bytes > 0) std::fseek(f, long(bytes) - 1, SEEK_SET), std::fputc('\n', f);
    std::fclose(f);
  };
  write(dir + "/small", 100);
  write(dir + "/limit", size_t(kPinboardMostBytes));
  write(dir + "/big", size_t(kPinboardMostBytes) + 1);
  // Opening a pipe for reading normally blocks until a writer comes, and /dev/zero has no end, so
  // neither may be accepted.
  ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir + "/zero").c_str()), 0);
  // Links are followed: the verdict is that of the target.
  ASSERT_EQ(symlink((dir + "/small").c_str(), (dir + "/link").c_str()), 0);
  for (auto [name, read] : {std::pair{"small", true},
                            {"limit", true},
                            {"link", true},
                            {"big", false},
                            {"pipe", false},
                            {"zero", false},
                            {".", false},
                            {"missing", false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(pinboard_readable(dir + "/" + name), read);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torbelk
