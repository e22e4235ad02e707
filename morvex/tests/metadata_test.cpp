// The camera's EXIF carried into the outputs that hold it: its data kept, its orientation
// set to 1 (the pixels are upright), its size tags set to the output's size, its
// thumbnail dropped; never carried into types that do not hold it, and not carried at
// all when the block is not sound. exiftool makes the fixtures and reads the results.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support.h"

namespace fs = std::filesystem;
using namespace morvex_test;

namespace {

// The tags exiftool finds, "[group] Name: value" a line: numbers (-n), not words, and
// only tags stored in the file (-e).
std::string tags(const fs::path& p, const std::vector<std::string>& names) {
  std::vector<std::string> argv = {"exiftool", "-n", "-e", "-s", "-s", "-a", "-G1"};
  for (const std::string& n : names) argv.push_back("-" + n);
  argv.push_back(p.string());
  const Result r = run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(MorvexMetadata, ExifCarriedUprightWithoutThumbnail) {
  TempDir d;
  // A photo stored on its side (300 x 200, orientation 6), with a thumbnail of another
  // picture, camera and GPS tags, and size tags that say 300 x 200.
  const fs::path in = d / "photo.jpg";
  magick({"-size", "300x200", "gradient:red-blue", in.string()});
  magick({"-size", "160x120", "xc:green", (d / "thumb.jpg").string()});
  ASSERT_EQ(
      run({"exiftool", "-q", "-overwrite_original", "-Make=TestCam", "-Orientation#=6",
           "-ExifImageWidth=300", "-ExifImageHeight=200", "-GPSLatitude=48.1", "-GPSLatitudeRef=N",
           "-ThumbnailImage<=" + (d / "thumb.jpg").string(), in.string()})
          .status,
      0);
  ASSERT_NE(tags(in, {"ThumbnailLength"}), "");
  const std::string kept =
      "[IFD0] Make: TestCam\n"
      "[IFD0] Orientation: 1\n"
      "[ExifIFD] ExifImageWidth: 100\n"
      "[ExifIFD] ExifImageHeight: 150\n"
      "[GPS] GPSLatitude: 48.1\n";
  const std::vector<std::string> asked = {
      "Make",        "Orientation",     "ExifImageWidth",  "ExifImageHeight",
      "GPSLatitude", "ThumbnailLength", "ThumbnailOffset", "IFD1:all"};
  for (const char* ext : {"jpg", "png", "webp", "heic", "avif", "jxl"}) {
    SCOPED_TRACE(ext);
    const fs::path out = d / (std::string("out.") + ext);
    const Result r = run_morvex({"-i", in.string(), "-o", out.string(), "100", "150"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string found = tags(out, asked);
    for (size_t at; (at = found.find("  ")) != std::string::npos;) found.erase(at, 1);
    EXPECT_EQ(found, kept);
    // Read again, it is not turned a second time, and its EXIF travels on.
    EXPECT_EQ(run_morvex({"--size", out.string()}).out, "100 150\n");
    const fs::path again = d / (std::string("again-") + ext + ".png");
    ASSERT_EQ(run_morvex({"-i", out.string(), "-o", again.string(), "50", "75"}).status, 0);
    EXPECT_EQ(tags(again, {"Make", "ExifImageWidth"}),
              "[IFD0] Make: TestCam\n[ExifIFD] ExifImageWidth: 50\n");
  }
  for (const char* ext : {"gif", "bmp", "ico", "xpm"}) {
    SCOPED_TRACE(ext);
    const fs::path out = d / (std::string("out.") + ext);
    ASSERT_EQ(run_morvex({"-i", in.string(), "-o", out.string(), "100", "150"}).status, 0);
    EXPECT_EQ(tags(out, {"Make", "EXIF:all"}), "");
  }
}

TEST(MorvexMetadata, OddExifMadeUprightAndUnsoundExifNotCarried) {
  TempDir d;
  magick({"-size", "40x30", "xc:orange", (d / "plain.png").string()});
  ASSERT_EQ(run({"cwebp", "-quiet", (d / "plain.png").string(), "-o", (d / "plain.webp").string()})
                .status,
            0);
  // Big-endian TIFF structures of one or two entries, each with a fault: a directory or a
  // value beyond the block's end, a directory before the header's end.
  const std::string head("MM\0*\0\0\0\x08", 8);
  const std::string orientation_6("\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 12);
  const std::string cases[] = {
      // Orientation 6, and an EXIF directory far past the end.
      head + std::string("\0\x02", 2) + orientation_6 +
          std::string("\x87\x69\0\x04\0\0\0\x01\x7F\xFF\xFF\xF0", 12) + std::string(4, '\0'),
      // A camera name of 100 bytes at an offset past the end.
      head + std::string("\0\x01\x01\x0F\0\x02\0\0\0\x64\xFF\xFF\xFF\x00", 14) +
          std::string(4, '\0'),
      // The first directory inside the header.
      std::string("MM\0*\0\0\0\x02", 8) + std::string(16, '\0'),
      // Entries running past the end.
      head + std::string("\x7F\xFF", 2) + orientation_6,
  };
  // Orientation 6 in forms a reader may still honour: two SHORTs, a LONG. Carried, these
  // say 1, and the output reads back upright.
  const std::string odd[] = {
      head + std::string("\0\x01\x01\x12\0\x03\0\0\0\x02\0\x06\0\x06", 14) + std::string(4, '\0'),
      head + std::string("\0\x01\x01\x12\0\x04\0\0\0\x01\0\0\0\x06", 14) + std::string(4, '\0'),
  };
  for (const std::string& exif : odd) {
    write_bytes(d / "odd", exif);
    ASSERT_EQ(run({"webpmux", "-set", "exif", (d / "odd").string(), (d / "plain.webp").string(),
                   "-o", (d / "odd.webp").string()})
                  .status,
              0);
    for (const char* ext : {"jpg", "png", "webp"}) {
      const fs::path out = d / (std::string("upright.") + ext);
      ASSERT_EQ(
          run_morvex({"-i", (d / "odd.webp").string(), "-o", out.string(), "20", "15"}).status, 0);
      EXPECT_EQ(tags(out, {"Orientation"}), "[IFD0] Orientation: 1\n") << ext;
      EXPECT_EQ(run_morvex({"--size", out.string()}).out, "20 15\n") << ext;
    }
  }
  int i = 0;
  for (const std::string& exif : cases) {
    SCOPED_TRACE(i);
    const fs::path block = d / ("exif" + std::to_string(i));
    const fs::path in = d / ("bad" + std::to_string(i++) + ".webp");
    write_bytes(block, exif);
    ASSERT_EQ(run({"webpmux", "-set", "exif", block.string(), (d / "plain.webp").string(), "-o",
                   in.string()})
                  .status,
              0);
    for (const char* ext : {"jpg", "png", "webp"}) {
      const fs::path out = d / (std::string("out.") + ext);
      const Result r = run_morvex({"-i", in.string(), "-o", out.string(), "20", "15"});
      ASSERT_EQ(r.status, 0) << ext << ": " << r.err;
      EXPECT_EQ(identify("%w %h", out.string()), "20 15") << ext;
      EXPECT_EQ(tags(out, {"EXIF:all"}), "") << ext;
    }
  }
}

}  // namespace
