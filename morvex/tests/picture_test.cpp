// What morvex does to the pictures themselves: turning by EXIF orientation, alpha laid
// onto white, colour from CMYK, grey and 16-bit files, resampling in linear light, and
// refusing damaged or hostile files before they cost anything.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "pipeline.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace morvex_test;

namespace {

// "R G B" of one pixel, as ImageMagick reads it.
std::string pixel(const fs::path& p, int x, int y) {
  const std::string at = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  return identify("%[fx:int(255*" + at + ".r+0.5)] %[fx:int(255*" + at + ".g+0.5)] %[fx:int(255*" +
                      at + ".b+0.5)]",
                  p.string());
}

// True when each channel of "R G B" is within `tolerance` of the expected values.
bool near(const std::string& rgb, int r, int g, int b, int tolerance) {
  int v[3];
  if (std::sscanf(rgb.c_str(), "%d %d %d", &v[0], &v[1], &v[2]) != 3) return false;
  return std::abs(v[0] - r) <= tolerance && std::abs(v[1] - g) <= tolerance &&
         std::abs(v[2] - b) <= tolerance;
}

Result convert(const fs::path& in, const fs::path& out, int w, int h) {
  return run_morvex({"-i", in.string(), "-o", out.string(), std::to_string(w), std::to_string(h)});
}

std::string be16(int v) {
  return {char(v >> 8), char(v & 0xFF)};
}

// A JPEG with an EXIF block recording `orientation`, inserted right after SOI.
std::string with_orientation(const std::string& jpeg, int orientation) {
  std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + be16(1) + be16(0x0112) + be16(3) +
                     std::string("\0\0\0\x01", 4) + be16(orientation) + be16(0) +
                     std::string(4, '\0');
  const std::string app1 = std::string("Exif\0\0", 6) + tiff;
  return jpeg.substr(0, 2) + "\xFF\xE1" + be16(int(app1.size()) + 2) + app1 + jpeg.substr(2);
}

TEST(MorvexPictures, ExifOrientationSixGivesTheSizeAsShown) {
  TempDir d;
  // Stored 40 x 20: red, with a blue band down the left side.
  magick({"-size", "40x20", "xc:red", "-fill", "blue", "-draw", "rectangle 0,0 9,19",
          "-sampling-factor", "1x1", "-quality", "100", (d / "plain.jpg").string()});
  write_bytes(d / "o6.jpg", with_orientation(read_bytes(d / "plain.jpg"), 6));
  // A quarter turn clockwise puts the left side on top; W x H is the size as shown.
  for (const char* out : {"o6.png", "o6.jpg.jpg"}) {
    SCOPED_TRACE(out);
    ASSERT_EQ(convert(d / "o6.jpg", d / out, 40, 80).status, 0);
    EXPECT_EQ(identify("%w %h", (d / out).string()), "40 80");
    EXPECT_TRUE(near(pixel(d / out, 20, 5), 0, 0, 255, 40)) << pixel(d / out, 20, 5);
    EXPECT_TRUE(near(pixel(d / out, 20, 70), 255, 0, 0, 40)) << pixel(d / out, 20, 70);
  }
  // The EXIF travels with the output, saying it is upright.
  EXPECT_EQ(identify("%[EXIF:Orientation]", (d / "o6.jpg.jpg").string()), "1");
}

// --size gives the size as shown: a quarter turn (orientations 5 to 8) swaps the sides,
// a half turn or a mirror does not.
TEST(MorvexPictures, SizeAsShown) {
  TempDir d;
  magick({"-size", "40x20", "xc:red", (d / "plain.jpg").string()});
  const std::string plain = read_bytes(d / "plain.jpg");
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const fs::path p = d / ("o" + std::to_string(orientation) + ".jpg");
    write_bytes(p, with_orientation(plain, orientation));
    const Result r = run_morvex({"--size", p.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, orientation >= 5 ? "20 40\n" : "40 20\n");
  }
}

// A PNG's eXIf orientation counts before the pixels only, in the size as in the picture,
// whichever reader takes the file (the plain one, or libpng for an interlaced file):
// after them, neither turns it.
TEST(MorvexPictures, PngExifOrientationBeforeThePixelsOnly) {
  TempDir d;
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& kind_and_data) {
    uint32_t crc = 0xFFFFFFFF;
    for (const unsigned char byte : kind_and_data) {
      crc ^= byte;
      for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return be32(uint32_t(kind_and_data.size() - 4)) + kind_and_data + be32(~crc);
  };
  const std::string exif =
      chunk("eXIf" + std::string("MM\0*\0\0\0\x08", 8) + be16(1) + be16(0x0112) + be16(3) +
            std::string("\0\0\0\x01", 4) + be16(6) + be16(0) + std::string(4, '\0'));
  for (const char* interlace : {"None", "PNG"}) {
    SCOPED_TRACE(interlace);
    // Stored 40 x 20: red, with a blue band down the left side.
    const fs::path plain = d / "plain.png";
    magick({"-size", "40x20", "xc:red", "-fill", "blue", "-draw", "rectangle 0,0 9,19",
            "-interlace", interlace, plain.string()});
    const std::string png = read_bytes(plain);
    write_bytes(d / "before.png", png.substr(0, 33) + exif + png.substr(33));
    write_bytes(d / "after.png",
                png.substr(0, png.size() - 12) + exif + png.substr(png.size() - 12));
    for (const auto& [name, size] : {std::pair{"before.png", "20 40"}, {"after.png", "40 20"}}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(run_morvex({"--size", (d / name).string()}).out, std::string(size) + "\n");
      int w = 0, h = 0;
      std::sscanf(size, "%d %d", &w, &h);
      const fs::path out = d / (std::string(name) + ".out.png");
      ASSERT_EQ(convert(d / name, out, w, h).status, 0);
      // Turned, the blue band is on top; else still on the left.
      const bool turned = w == 20;
      EXPECT_TRUE(near(pixel(out, turned ? 10 : 2, turned ? 2 : 10), 0, 0, 255, 40));
      EXPECT_TRUE(near(pixel(out, turned ? 10 : 35, turned ? 35 : 10), 255, 0, 0, 40));
    }
  }
}

// A TIFF is measured from its first directory alone, wherever it lies: in a file far
// larger than a conversion's budget too, which is never read whole.
TEST(MorvexPictures, TiffSizeFromItsDirectoryAlone) {
  TempDir d;
  magick({"-size", "40x20", "xc:red", (d / "little.tif").string()});
  magick(
      {"-size", "40x20", "xc:red", "-define", "tiff:endian=msb", (d / "big-endian.tif").string()});
  magick({"-size", "40x20", "xc:red", ("TIFF64:" + (d / "bigtiff.tif").string())});
  magick({"-size", "40x20", "xc:red", "-orient", "RightTop", (d / "turned.tif").string()});
  // 300 MiB, nearly all of it a hole, its directory at the end: 1000 x 800 grey.
  {
    auto le16 = [](int v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    auto le32 = [&](uint32_t v) { return le16(int(v & 0xFFFF)) + le16(int(v >> 16)); };
    const uint32_t at = 300u << 20;
    std::string ifd = le16(4);
    for (const auto& [tag, value] :
         {std::pair{256, 1000}, {257, 800}, {262, 1}, {273, 8}})  // size, grey, strip offset
      ifd += le16(tag) + le16(tag == 273 ? 4 : 3) + le32(1) + le32(uint32_t(value));
    ifd += le32(0);
    std::ofstream f(d / "sparse.tif", std::ios::binary);
    f << "II*" << '\0' << le32(at);
    f.seekp(at);
    f << ifd;
  }
  ASSERT_GT(fs::file_size(d / "sparse.tif"), size_t{256} << 20);
  struct Case {
    const char* in;
    std::string size;
  };
  for (const Case& c : {Case{"little.tif", "40 20\n"},
                        {"big-endian.tif", "40 20\n"},
                        {"bigtiff.tif", "40 20\n"},
                        {"turned.tif", "20 40\n"},
                        {"sparse.tif", "1000 800\n"}}) {
    SCOPED_TRACE(c.in);
    const Result r = run_morvex({"--size", (d / c.in).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.size);
  }
  // A directory outside the file, or one with no entries: refused, naming the fault.
  write_bytes(d / "outside.tif", std::string("II*\0\xFF\xFF\xFF\x0F", 8));
  write_bytes(d / "empty.tif", std::string("II*\0\x08\0\0\0\0\0\0\0\0\0", 14));
  for (const char* in : {"outside.tif", "empty.tif"}) {
    const Result r = run_morvex({"--size", (d / in).string()});
    EXPECT_EQ(r.status, 1) << in;
    EXPECT_NE(r.err.find("broken TIFF"), std::string::npos) << r.err;
  }
}

TEST(MorvexPictures, AlphaLaidOntoWhiteWithoutDarkEdges) {
  TempDir d;
  // Opaque red with a fully transparent black top-left quarter.
  magick({"-size", "40x40", "xc:red", "-alpha", "set", "(", "-size", "20x20", "xc:#00000000", ")",
          "-geometry", "+0+0", "-compose", "copy", "-composite", (d / "a.png").string()});
  for (const char* out : {"a.jpg", "a.bmp"}) {
    SCOPED_TRACE(out);
    ASSERT_EQ(convert(d / "a.png", d / out, 40, 40).status, 0);
    EXPECT_TRUE(near(pixel(d / out, 0, 0), 255, 255, 255, 3)) << pixel(d / out, 0, 0);
    EXPECT_TRUE(near(pixel(d / out, 30, 30), 255, 0, 0, 12)) << pixel(d / out, 30, 30);
  }
  // Shrunk, the edge pixels mix red and white only: the black under the transparent
  // pixels must not bleed in (red stays full everywhere). BMP, so no JPEG ringing.
  ASSERT_EQ(convert(d / "a.png", d / "small.bmp", 7, 7).status, 0);
  magick({(d / "small.bmp").string(), "-channel", "R", "-separate", (d / "red.png").string()});
  const int min_red = std::stoi(identify("%[fx:int(255*minima+0.5)]", (d / "red.png").string()));
  EXPECT_GE(min_red, 245);
  // Into PNG and ICO the alpha stays.
  ASSERT_EQ(convert(d / "a.png", d / "a.ico", 32, 32).status, 0);
  EXPECT_EQ(identify("%[channels] %[fx:int(255*p{0,0}.a)]", (d / "a.ico").string()), "srgba 0");
}

TEST(MorvexPictures, ColoursFromCmykGreyAnd16BitFiles) {
  TempDir d;
  magick({"-size", "40x30", "gradient:orange-navy", (d / "rgb.png").string()});
  magick({(d / "rgb.png").string(), "-colorspace", "CMYK", (d / "cmyk.jpg").string()});
  ASSERT_EQ(identify("%[colorspace]", (d / "cmyk.jpg").string()), "CMYK");
  ASSERT_EQ(convert(d / "cmyk.jpg", d / "from-cmyk.png", 40, 30).status, 0);
  const Result mae = run({"compare-im6.q16", "-metric", "MAE", (d / "rgb.png").string(),
                          (d / "from-cmyk.png").string(), "null:"});
  // compare prints "absolute (normalised)"; within 1% of the sRGB original.
  const double normalised = std::stod(mae.err.substr(mae.err.find('(') + 1));
  EXPECT_LT(normalised, 0.01) << mae.err;

  magick({"-size", "8x8", "xc:rgb(10%,50%,90%)", "-depth", "16", (d / "c16.png").string()});
  ASSERT_EQ(identify("%z", (d / "c16.png").string()), "16");
  ASSERT_EQ(convert(d / "c16.png", d / "c16-out.png", 4, 4).status, 0);
  EXPECT_TRUE(near(pixel(d / "c16-out.png", 1, 1), 26, 128, 230, 2))
      << pixel(d / "c16-out.png", 1, 1);
  ASSERT_EQ(convert(d / "c16.png", d / "c16-same.jpg", 8, 8).status, 0);  // no scaling
  EXPECT_TRUE(near(pixel(d / "c16-same.jpg", 1, 1), 26, 128, 230, 4));

  magick({"-size", "16x16", "xc:gray30", "-colorspace", "Gray", (d / "grey.jpg").string()});
  ASSERT_EQ(convert(d / "grey.jpg", d / "grey-out.jpg", 8, 8).status, 0);
  EXPECT_EQ(identify("%[colorspace]", (d / "grey-out.jpg").string()), "Gray");
  EXPECT_TRUE(near(pixel(d / "grey-out.jpg", 3, 3), 77, 77, 77, 2));
}

// A progressive JPEG shrunk to a thumbnail is decoded from its DC scans (and the chroma
// scans of subsampled chroma) alone: the result must match a full decode of the same
// coefficients, made sequential by jpegtran, pixel for pixel.
TEST(MorvexPictures, ProgressiveThumbnailMatchesFullDecode) {
  TempDir d;
  for (const std::vector<std::string>& kind : {std::vector<std::string>{"-sampling-factor", "2x2"},
                                               {"-sampling-factor", "2x1"},
                                               {"-sampling-factor", "1x1"},
                                               {"-colorspace", "Gray"}}) {
    SCOPED_TRACE(kind[1]);
    std::vector<std::string> args{"-seed",   "4",          "-size", "900x700",
                                  "plasma:", "-interlace", "JPEG"};
    args.insert(args.end(), kind.begin(), kind.end());
    args.push_back((d / "p.jpg").string());
    magick(args);
    const Result t = run({"sh", "-c", "jpegtran -copy none \"$1\" > \"$2\"", "sh",
                          (d / "p.jpg").string(), (d / "s.jpg").string()});
    ASSERT_EQ(t.status, 0) << t.err;
    ASSERT_EQ(identify("%[interlace]", (d / "s.jpg").string()), "None");
    ASSERT_EQ(convert(d / "p.jpg", d / "p.png", 60, 45).status, 0);
    ASSERT_EQ(convert(d / "s.jpg", d / "s.png", 60, 45).status, 0);
    const Result ae = run({"compare-im6.q16", "-metric", "AE", (d / "p.png").string(),
                           (d / "s.png").string(), "null:"});
    EXPECT_EQ(ae.err, "0");
  }
}

// The forms of BMP, ICO and XPM that programs write, each read back the same as
// ImageMagick reads it (exactly, but for 5- and 6-bit fields, 16-bit PNG icons and 16-bit
// XPM colours, within rounding).
TEST(MorvexPictures, BmpIconAndXpmForms) {
  TempDir d;
  const std::string src = (d / "src.png").string(), alpha = (d / "alpha.png").string();
  magick({"-seed", "5", "-size", "37x23", "plasma:", src});
  magick({src, "-alpha", "set", "-channel", "A", "-fx", "i/w", "+channel", alpha});
  const std::vector<std::vector<std::string>> forms = {
      {src, "BMP3:b24.bmp"},
      {alpha, "BMP:b32-alpha.bmp"},
      {src, "-colors", "16", "BMP3:b4.bmp"},
      {src, "-monochrome", "BMP3:b1.bmp"},
      {src, "-type", "palette", "-compress", "RLE", "BMP3:b8-rle.bmp"},
      {src, "-define", "bmp:subtype=RGB565", "BMP:b565.bmp"},
      {src, "BMP2:os2.bmp"},
      {alpha, "i32.ico"},
      {src, "-colors", "16", "-type", "palette", "i4.ico"},
      {alpha, "-resize", "256x256!", "i256-png.ico"},
      {src, "-colors", "200", "many.xpm"},
      {alpha, "-channel", "A", "-threshold", "50%", "+channel", "-colors", "30", "none.xpm"},
  };
  auto check = [&](const std::string& file) {
    SCOPED_TRACE(file);
    const fs::path in = d / file, out = d / (file + ".png"), ref = d / (file + ".ref.png");
    const std::string size = identify("%w %h", in.string() + "[0]");
    const int w = std::stoi(size), h = std::stoi(size.substr(size.find(' ')));
    ASSERT_EQ(convert(in, out, w, h).status, 0);
    magick({in.string() + "[0]", ref.string()});
    const Result psnr =
        run({"compare-im6.q16", "-metric", "PSNR", ref.string(), out.string(), "null:"});
    EXPECT_TRUE(psnr.err == "inf" || std::stod(psnr.err) > 50) << psnr.err;
  };
  for (auto form : forms) {
    const std::string file = form.back().substr(form.back().find(':') + 1);
    form.back() = form.back().find(':') == std::string::npos
                      ? (d / form.back()).string()
                      : form.back().substr(0, form.back().find(':') + 1) + (d / file).string();
    magick(form);
    check(file);
  }
  // Rows stored top down (a negative height), which ImageMagick does not write.
  std::string bmp = read_bytes(d / "b24.bmp");
  const uint32_t offset = uint8_t(bmp[10]) | uint8_t(bmp[11]) << 8;
  const size_t stride = (37 * 3 + 3) / 4 * 4;
  std::string flipped = bmp.substr(0, offset);
  for (int y = 22; y >= 0; --y) flipped += bmp.substr(offset + y * stride, stride);
  const int32_t negative = -23;
  std::memcpy(&flipped[22], &negative, 4);
  write_bytes(d / "top-down.bmp", flipped);
  check("top-down.bmp");
  // Colours by X11 name, with a comment between the strings.
  write_bytes(d / "named.xpm",
              "/* XPM */\nstatic char *x[] = {\n\"3 2 3 1\",\n\"a c red\",\n\"b c #00FF00\","
              "/* a comment */\n\"c c None\",\n\"abc\",\n\"cba\"};\n");
  check("named.xpm");
}

// PNG in each colour type and depth, interlaced or not, with a palette or transparency
// chunk: read back as ImageMagick reads it (16-bit ones within 8-bit rounding).
TEST(MorvexPictures, PngForms) {
  TempDir d;
  const std::string src = (d / "src.png").string();
  magick({"-seed", "3", "-size", "97x61", "plasma:", "-alpha", "set", "-channel", "A", "-fx",
          "0.2+i/w", "+channel", src});
  struct Form {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Form> forms = {
      {"grey8", {"-alpha", "off", "-colorspace", "Gray", "-define", "png:color-type=0"}},
      {"grey16", {"-alpha", "off", "-colorspace", "Gray", "-depth", "16"}},
      {"grey-alpha8", {"-colorspace", "Gray", "-define", "png:color-type=4"}},
      {"rgb8", {"-alpha", "off", "-define", "png:color-type=2"}},
      {"rgb16", {"-alpha", "off", "-depth", "16"}},
      {"rgba8", {"-define", "png:color-type=6"}},
      {"rgba16", {"-depth", "16"}},
      {"rgb8-interlaced", {"-alpha", "off", "-interlace", "PNG"}},
      {"palette", {"-alpha", "off", "-colors", "50", "-define", "png:color-type=3"}},
      {"palette-trns", {"-channel", "A", "-threshold", "50%", "+channel", "-colors", "50"}},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    std::vector<std::string> args{src};
    args.insert(args.end(), f.args.begin(), f.args.end());
    const fs::path in = d / (f.name + ".png"), out = d / (f.name + ".out.tif");
    args.push_back(in.string());
    magick(args);
    ASSERT_EQ(convert(in, out, 97, 61).status, 0);
    const Result psnr =
        run({"compare-im6.q16", "-metric", "PSNR", in.string(), out.string(), "null:"});
    EXPECT_TRUE(psnr.err == "inf" || std::stod(psnr.err) > 55) << psnr.err;
  }
}

// A minimal ICC profile header for `space` ("RGB " or "CMYK"), with recognisable bytes.
std::string fake_profile(const char* space) {
  std::string p(200, '\0');
  p[3] = char(200);
  p.replace(12, 8, std::string("mntr") + space);
  p.replace(20, 4, "XYZ ");
  p.replace(36, 4, "acsp");
  p.replace(68, 12, std::string("\0\0\xF6\xD6\0\1\0\0\0\0\xD3\x2D", 12));  // D50
  for (int i = 132; i < 200; ++i) p[i] = char(i);
  return p;
}

std::string with_profile(const std::string& jpeg, const std::string& profile) {
  const std::string app2 = std::string("ICC_PROFILE\0\1\1", 14) + profile;
  return jpeg.substr(0, 2) + "\xFF\xE2" + be16(int(app2.size()) + 2) + app2 + jpeg.substr(2);
}

// A colour profile travels into the types that hold one, so colour-managed viewers show
// the same colours; a CMYK one does not, as the colours are RGB by then.
TEST(MorvexPictures, ColourProfileKept) {
  TempDir d;
  magick({"-seed", "6", "-size", "40x30", "plasma:", (d / "plain.jpg").string()});
  const std::string rgb = fake_profile("RGB ");
  write_bytes(d / "in.jpg", with_profile(read_bytes(d / "plain.jpg"), rgb));
  for (const char* out : {"out.jpg", "out.png", "out.tif"}) {
    SCOPED_TRACE(out);
    ASSERT_EQ(convert(d / "in.jpg", d / out, 20, 15).status, 0);
    magick({(d / out).string(), (d / (std::string(out) + ".icc")).string()});
    EXPECT_EQ(read_bytes(d / (std::string(out) + ".icc")), rgb);
  }
  magick({(d / "plain.jpg").string(), "-colorspace", "CMYK", (d / "cmyk.jpg").string()});
  write_bytes(d / "cmyk-icc.jpg", with_profile(read_bytes(d / "cmyk.jpg"), fake_profile("CMYK")));
  ASSERT_EQ(convert(d / "cmyk-icc.jpg", d / "from-cmyk.jpg", 20, 15).status, 0);
  EXPECT_EQ(identify("%[profiles]", (d / "from-cmyk.jpg").string()), "");
}

TEST(MorvexPictures, AnimatedGifGivesItsFirstFrame) {
  TempDir d;
  magick({"-delay", "10", "-size", "20x20", "xc:red", "xc:blue", "xc:lime",
          (d / "anim.gif").string()});
  ASSERT_EQ(identify("%n\n", (d / "anim.gif").string()).substr(0, 2), "3\n");
  ASSERT_EQ(convert(d / "anim.gif", d / "first.png", 10, 10).status, 0);
  EXPECT_EQ(identify("%n %w %h", (d / "first.png").string()), "1 10 10");
  EXPECT_TRUE(near(pixel(d / "first.png", 5, 5), 255, 0, 0, 1)) << pixel(d / "first.png", 5, 5);
}

TEST(MorvexPictures, ResamplesInLinearLightWithoutBlocks) {
  TempDir d;
  // One-pixel checks of black and white average to half the light: sRGB 188, where
  // averaging the stored values would give 128, and aliasing would leave a pattern.
  magick({"-size", "64x64", "xc:", "-fx", "(i+j)%2", (d / "check.png").string()});
  ASSERT_EQ(convert(d / "check.png", d / "check.png.png", 13, 11).status, 0);
  EXPECT_EQ(identify("%[fx:int(255*minima+0.5)] %[fx:int(255*maxima+0.5)]",
                     (d / "check.png.png").string()),
            "188 188");
  // Upscaled, black next to white becomes a smooth ramp, not two blocks.
  magick({"-size", "2x1", "xc:black", "-fill", "white", "-draw", "point 1,0",
          (d / "two.png").string()});
  ASSERT_EQ(convert(d / "two.png", d / "ramp.png", 64, 1).status, 0);
  int previous = -1, distinct = 0, largest_step = 0;
  for (int x = 0; x < 64; ++x) {
    const int v = std::stoi(pixel(d / "ramp.png", x, 0));
    if (v != previous) ++distinct;
    if (previous >= 0) largest_step = std::max(largest_step, std::abs(v - previous));
    previous = v;
  }
  EXPECT_GE(distinct, 12);
  EXPECT_LE(largest_step, 60);
}

std::string png_chunk(const std::string& type, const std::string& data) {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : type + data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return be32(uint32_t(data.size())) + type + data + be32(~crc);
}

std::string be32s(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The data of a PNG's one IDAT chunk.
std::string idat_of(const std::string& png) {
  const size_t at = png.find("IDAT");
  EXPECT_NE(at, std::string::npos);
  const uint32_t n = uint32_t(uint8_t(png[at - 4])) << 24 | uint8_t(png[at - 3]) << 16 |
                     uint8_t(png[at - 2]) << 8 | uint8_t(png[at - 1]);
  return png.substr(at + 4, n);
}

// An animated PNG's first frame is the one a viewer shows: the default picture (IDAT)
// when an fcTL comes before it, else the first fdAT frame, on a transparent canvas; with
// a fault in the animation chunks, the default picture.
TEST(MorvexPictures, AnimatedPngGivesTheFirstFrameShown) {
  TempDir d;
  // The default picture, red 40 x 30, and a frame of lime 16 x 10, both 8-bit RGB.
  for (const char* colour : {"red", "lime"}) {
    magick({"-size", std::string(colour) == std::string("red") ? "40x30" : "16x10",
            std::string("xc:") + colour, "-define", "png:color-type=2", "-depth", "8", "-define",
            "png:exclude-chunk=all", (d / (std::string(colour) + ".png")).string()});
  }
  const std::string red = read_bytes(d / "red.png");
  const std::string head = red.substr(0, 33);  // signature and IHDR
  const std::string idat = png_chunk("IDAT", idat_of(red));
  const std::string lime = idat_of(read_bytes(d / "lime.png"));
  auto actl = [](int frames) { return png_chunk("acTL", be32s(frames) + be32s(0)); };
  // Frame `seq`, w x h at (x, y), shown for 1/10 s, kept, replacing what is there.
  auto fctl = [](int seq, int w, int h, int x, int y) {
    return png_chunk("fcTL", be32s(seq) + be32s(w) + be32s(h) + be32s(x) + be32s(y) +
                                 std::string("\0\x01\0\x0A\0\0", 6));
  };
  const std::string end = png_chunk("IEND", "");
  write_bytes(d / "hidden.png", head + actl(1) + idat + fctl(0, 16, 10, 8, 6) +
                                    png_chunk("fdAT", be32s(1) + lime) + end);
  write_bytes(d / "shown.png", head + actl(2) + fctl(0, 40, 30, 0, 0) + idat +
                                   fctl(1, 16, 10, 8, 6) + png_chunk("fdAT", be32s(2) + lime) +
                                   end);
  // A sequence number out of order, and a frame reaching past the canvas.
  write_bytes(d / "misnumbered.png", head + actl(1) + idat + fctl(0, 16, 10, 8, 6) +
                                         png_chunk("fdAT", be32s(5) + lime) + end);
  write_bytes(d / "outside.png", head + actl(1) + idat + fctl(0, 16, 10, 30, 6) +
                                     png_chunk("fdAT", be32s(1) + lime) + end);
  struct Case {
    const char* in;
    bool frame_shown;  // else the red default picture
  };
  for (const Case& c : {Case{"hidden.png", true},
                        {"shown.png", false},
                        {"misnumbered.png", false},
                        {"outside.png", false}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(run_morvex({"--size", (d / c.in).string()}).out, "40 30\n");
    for (const char* out : {"out.png", "out.jpg"}) {
      SCOPED_TRACE(out);
      ASSERT_EQ(convert(d / c.in, d / out, 40, 30).status, 0);
      EXPECT_EQ(identify("%w %h", (d / out).string()), "40 30");
      EXPECT_TRUE(
          near(pixel(d / out, 15, 10), c.frame_shown ? 0 : 255, c.frame_shown ? 255 : 0, 0, 16))
          << pixel(d / out, 15, 10);
      // Around the frame, the canvas is transparent: white once laid onto white.
      const bool png = std::string(out) == "out.png";
      if (!c.frame_shown) {
        EXPECT_TRUE(near(pixel(d / out, 2, 2), 255, 0, 0, 16));
      } else if (png) {
        EXPECT_EQ(identify("%[fx:p{2,2}.a]", (d / out).string()), "0");
      } else {
        EXPECT_TRUE(near(pixel(d / out, 2, 2), 255, 255, 255, 16));
      }
    }
  }
}

// Small files that claim enormous pictures, and damaged ones: refused with a reason,
// before any pixel is decoded.
TEST(MorvexPictures, HostileAndDamagedFilesRefused) {
  TempDir d;
  const std::string ihdr = std::string("\x00\x01\x86\xA0\x00\x01\x86\xA0\x08\x02\0\0\0", 13);
  write_bytes(d / "huge.png", std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", ihdr) +
                                  png_chunk("IDAT", std::string("\x78\x9C\x03\0\0\0\0\x01", 8)) +
                                  png_chunk("IEND", ""));
  magick({"-size", "16x16", "xc:gray", (d / "small.jpg").string()});
  std::string jpeg = read_bytes(d / "small.jpg");
  const size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg.replace(sof + 5, 4, be16(60000) + be16(60000));
  write_bytes(d / "huge.jpg", jpeg);
  magick({"-size", "16x16", "xc:gray", (d / "small.bmp").string()});
  std::string bmp = read_bytes(d / "small.bmp");
  bmp.replace(18, 8, std::string("\xA0\x86\x01\x00\xA0\x86\x01\x00", 8));
  write_bytes(d / "huge.bmp", bmp);
  write_bytes(d / "huge.gif", std::string("GIF89a\xFF\xFF\xFF\xFF\x00\x00\x00", 13) + ";");
  magick({"-size", "64x64", "plasma:", (d / "full.png").string()});
  const std::string png = read_bytes(d / "full.png");
  write_bytes(d / "cut.png", png.substr(0, png.size() * 2 / 3));
  magick({"-size", "64x64", "plasma:", (d / "full.gif").string()});
  const std::string gif = read_bytes(d / "full.gif");
  write_bytes(d / "cut.gif", gif.substr(0, gif.size() / 2));
  write_bytes(d / "empty.png", "");
  // Large enough to be decoded on a second thread: the failure must still come back.
  magick({"-seed", "2", "-size", "1200x1000", "plasma:", (d / "big.jpg").string()});
  const std::string big = read_bytes(d / "big.jpg");
  write_bytes(d / "cut-big.jpg", big.substr(0, big.size() * 3 / 5));
  magick({(d / "big.jpg").string(), "-depth", "8", "-compress", "Zip", (d / "big.tif").string()});
  const std::string tiff = read_bytes(d / "big.tif");
  std::string damaged = tiff;  // strips whose deflate data is garbage halfway down
  for (size_t i = tiff.size() / 2; i < tiff.size() / 2 + 4096; ++i) damaged[i] = char(i * 7);
  write_bytes(d / "damaged.tif", damaged);

  const std::vector<std::pair<std::string, std::string>> table = {
      {"huge.png", "PNG picture is 100000x100000, beyond the limit of 16384x16384"},
      {"huge.jpg", "JPEG picture is 60000x60000, beyond the limit"},
      {"huge.bmp", "BMP picture is 100000x100000, beyond the limit"},
      {"huge.gif", "GIF picture is 65535x65535, beyond the limit"},
      {"cut.png", "broken PNG"},
      {"cut.gif", "broken GIF"},
      {"empty.png", "the file is empty"},
      {"cut-big.jpg", "broken JPEG: Premature end of JPEG file"},
      {"damaged.tif", "broken TIFF"},
  };
  for (const auto& [file, says] : table) {
    SCOPED_TRACE(file);
    const Result r = convert(d / file, d / "out.png", 100, 100);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(file + ": cannot read: " + says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(d / "out.png"));
  }
}

// The pipeline works over memory too, for callers (a fuzzer, say) without files.
TEST(MorvexPictures, BytesToBytes) {
  TempDir d;
  magick({"-size", "9x9", "plasma:", (d / "in.png").string()});
  const std::string in = read_bytes(d / "in.png");
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  const std::vector<std::pair<morvex::FileType, std::string>> magic = {
      {morvex::FileType::kPng, "\x89PNG"},
      {morvex::FileType::kJpeg, "\xFF\xD8\xFF"},
      {morvex::FileType::kBmp, "BM"},
      {morvex::FileType::kIco, std::string("\0\0\1\0", 4)},
      {morvex::FileType::kTiff, "II*"}};
  for (const auto& [type, starts] : magic) {
    const auto out =
        morvex::convert_bytes(bytes, {type, 5, 3, morvex::quality_range(type).fallback});
    ASSERT_GE(out.size(), starts.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + long(starts.size())), starts);
    // The codec table recognises what its writer wrote, and its reader reads it back.
    const morvex::Codec* codec = morvex::codec_for_bytes(out);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->type, type);
    morvex::Budget budget;
    const morvex::Picture back = morvex::read_as(type, out, {5, 3}, budget);
    EXPECT_EQ(back.rows->layout().width, 5u);
    EXPECT_EQ(back.rows->layout().height, 3u);
  }
  const std::vector<uint8_t> junk(100, 0x42);
  try {
    morvex::convert_bytes(junk, {morvex::FileType::kPng, 5, 3, 6});
    ADD_FAILURE() << "junk was accepted";
  } catch (const morvex::Error& e) {
    EXPECT_EQ(e.side(), morvex::Side::kRead);
  }
}

}  // namespace
