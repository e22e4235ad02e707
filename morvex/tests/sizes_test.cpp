// Sizes: every decoded picture, frame and canvas passes one gate before a stage uses its
// size, and `morvex --size` measures what the conversion decodes, turned the same way.
// Fixtures are written byte by byte here (zlib for the CRCs and the pixels, giflib for
// the GIFs), so each holds exactly the form it tests; ImageMagick reads the results.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "stages.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace morvex_test;

namespace {

std::string be32s(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
  return be32s(uint32_t(data.size())) + body + be32s(uint32_t(crc));
}

std::string deflated(const std::string& raw) {
  uLongf n = compressBound(uLong(raw.size()));
  std::string out(n, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &n,
                     reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size())),
            Z_OK);
  out.resize(n);
  return out;
}

const std::string kSignature = "\x89PNG\r\n\x1A\n";

std::string ihdr(uint32_t w, uint32_t h, int type) {
  return chunk("IHDR", be32s(w) + be32s(h) + char(8) + char(type) + std::string(3, '\0'));
}

// A PNG of 4 x 2 pixels as stored, red at the top left and blue elsewhere, with `side`
// chunks before its pixels: 8-bit RGB (read without libpng) or a palette (read by libpng).
std::string corner_png(bool palette, const std::string& side) {
  std::string raw;
  for (int y = 0; y < 2; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < 4; ++x) {
      const bool red = x == 0 && y == 0;
      raw += palette ? std::string(1, red ? '\0' : '\1')
             : red   ? std::string("\xFF\0\0", 3)
                     : std::string("\0\0\xFF", 3);
    }
  }
  const std::string plte = palette ? chunk("PLTE", std::string("\xFF\0\0\0\0\xFF", 6)) : "";
  return kSignature + ihdr(4, 2, palette ? 3 : 2) + plte + side + chunk("IDAT", deflated(raw)) +
         chunk("IEND", "");
}

// A big-endian EXIF block (TIFF structure) whose one entry is its orientation.
std::string exif_block(int orientation) {
  return std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19) + char(orientation) +
         std::string(6, '\0');
}

std::string with_bad_crc(std::string c) {
  c.back() = char(c.back() ^ 1);
  return c;
}

// A TIFF of 4 x 2 pixels as stored, red at the top left and blue elsewhere, uncompressed
// RGB in one strip (8 bits a sample: morvex's own strip reader; 16: libtiff), with the
// entries `extra` (tag, type, value) added to its directory in the order given.
struct Entry {
  uint16_t tag, type;
  uint32_t value;
};
std::string corner_tiff(bool little_endian, bool sixteen, const std::vector<Entry>& extra) {
  auto n16 = [&](uint32_t v) {
    return little_endian ? std::string{char(v), char(v >> 8)} : std::string{char(v >> 8), char(v)};
  };
  auto n32 = [&](uint32_t v) {
    return little_endian ? n16(v & 0xFFFF) + n16(v >> 16) : n16(v >> 16) + n16(v & 0xFFFF);
  };
  std::string pixels;
  for (int i = 0; i < 8; ++i) {
    const bool red = i == 0;
    for (int c = 0; c < 3; ++c) {
      const bool full = red ? c == 0 : c == 2;
      pixels +=
          sixteen ? std::string(2, full ? '\xFF' : '\0') : std::string(1, full ? '\xFF' : '\0');
    }
  }
  const uint32_t bits_at = 8 + uint32_t(pixels.size());  // three SHORTs, then the directory
  std::vector<Entry> entries = {
      {256, 3, 4}, {257, 3, 2}, {258, 3, 3},  // BitsPerSample: three values at bits_at
      {259, 3, 1}, {262, 3, 2}, {273, 4, 8},
      {277, 3, 3}, {278, 3, 2}, {279, 4, uint32_t(pixels.size())}};
  // Orientation (274) between StripOffsets and SamplesPerPixel, in tag order.
  entries.insert(entries.begin() + 6, extra.begin(), extra.end());
  std::string out = (little_endian ? std::string("II*\0", 4) : std::string("MM\0*", 4)) +
                    n32(bits_at + 6) + pixels + n16(sixteen ? 16 : 8) + n16(sixteen ? 16 : 8) +
                    n16(sixteen ? 16 : 8) + n16(uint32_t(entries.size()));
  for (const Entry& e : entries) {
    const uint32_t count = e.tag == 258 ? 3 : 1;
    std::string value = e.tag == 258  ? n32(bits_at)
                        : e.type == 1 ? std::string(1, char(e.value)) + std::string(3, '\0')
                        : e.type == 3 ? n16(e.value) + n16(0)
                                      : n32(e.value);
    out += n16(e.tag) + n16(e.type) + n32(count) + value;
  }
  return out + n32(0);
}

// Where the red corner of a 4 x 2 picture comes out once shown: at the top left when
// upright as stored, at the top right of 2 x 4 when turned right (orientation 6).
void expect_shown(const fs::path& in, bool turned) {
  const Result size = run_morvex({"--size", in.string()});
  ASSERT_EQ(size.status, 0) << size.err;
  EXPECT_EQ(size.out, turned ? "2 4\n" : "4 2\n");
  const fs::path out = in.string() + ".out.png";
  const Result r =
      run_morvex({"-i", in.string(), "-o", out.string(), turned ? "2" : "4", turned ? "4" : "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string red = "255 0 0";
  const std::string at = turned ? "p{1,0}" : "p{0,0}";
  EXPECT_EQ(identify("%[fx:int(255*" + at + ".r+0.5)] %[fx:int(255*" + at +
                         ".g+0.5)] %[fx:int(255*" + at + ".b+0.5)]",
                     out.string()),
            red);
}

TEST(MorvexSizes, PngExifTurnsSizeAndPictureAlike) {
  TempDir d;
  const std::string six = chunk("eXIf", exif_block(6)), one = chunk("eXIf", exif_block(1));
  struct Case {
    const char* name;
    std::string side;  // the chunks before the pixels
    bool turned;
  };
  const std::vector<Case> cases = {
      {"one", six, true},
      {"first-of-two", six + one, true},
      {"first-upright", one + six, false},
      {"bad-crc", with_bad_crc(six), false},
      {"bad-crc-then-sound", with_bad_crc(one) + six, true},
      {"exif-prefix", chunk("eXIf", std::string("Exif\0\0", 6) + exif_block(6)), false},
      {"after-the-pixels", "", false},
  };
  for (const Case& c : cases) {
    for (const bool palette : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (palette ? " (libpng)" : " (own reader)"));
      std::string png = corner_png(palette, c.side);
      if (std::string(c.name) == "after-the-pixels")
        png.insert(png.size() - 12, six);  // before IEND: too late to turn the rows
      const fs::path in = d / (std::string(c.name) + (palette ? "-palette" : "") + ".png");
      write_bytes(in, png);
      expect_shown(in, c.turned);
    }
  }
}

TEST(MorvexSizes, TiffOrientationTurnsSizeAndPictureAlike) {
  TempDir d;
  struct Case {
    const char* name;
    std::vector<Entry> orientation;
    bool turned;
  };
  const std::vector<Case> cases = {
      {"short", {{274, 3, 6}}, true},
      {"twice", {{274, 3, 6}, {274, 3, 1}}, true},
      {"twice-upright-first", {{274, 3, 1}, {274, 3, 6}}, false},
      {"byte", {{274, 1, 6}}, true},
      {"long", {{274, 4, 6}}, true},
  };
  for (const Case& c : cases)
    for (const bool le : {true, false})
      for (const bool sixteen : {false, true}) {
        const std::string name =
            std::string(c.name) + (le ? "-ii" : "-mm") + (sixteen ? "-16" : "-8") + ".tif";
        SCOPED_TRACE(name);
        write_bytes(d / name, corner_tiff(le, sixteen, c.orientation));
        expect_shown(d / name, c.turned);
      }
}

// An animated PNG whose hidden default picture is followed by one frame of 1 x 1 on a
// canvas (IHDR's size) of `w` x `h`.
std::string apng(uint32_t w, uint32_t h) {
  const std::string frame = be32s(0) + be32s(1) + be32s(1) + be32s(0) + be32s(0) +
                            std::string("\0\1\0\x0A\0\0", 6);  // delay 1/10, no dispose, source
  return kSignature + ihdr(w, h, 6) + chunk("acTL", be32s(1) + be32s(0)) +
         chunk("IDAT", deflated(std::string("\0\x10\x20\x30\x40", 5))) + chunk("fcTL", frame) +
         chunk("fdAT", be32s(1) + deflated(std::string("\0\xFF\0\0\xFF", 5))) + chunk("IEND", "");
}

// An icon whose directory says 1 x 1, holding `png`.
std::string ico_holding(const std::string& png) {
  const uint32_t n = uint32_t(png.size());
  return std::string("\0\0\1\0\1\0\1\1\0\0\1\0\x20\0", 14) +
         std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} +
         std::string("\x16\0\0\0", 4) + png;
}

TEST(MorvexSizes, CanvasBeyondTheLimitsIsRefusedInEveryWrapping) {
  TempDir d;
  write_bytes(d / "tall.png", apng(1, 4294967295u));
  write_bytes(d / "tall.ico", ico_holding(apng(1, 4294967295u)));
  write_bytes(d / "sound.ico", ico_holding(apng(3, 2)));
  for (const char* name : {"tall.png", "tall.ico"}) {
    SCOPED_TRACE(name);
    const Result size = run_morvex({"--size", (d / name).string()});
    EXPECT_EQ(size.status, 1) << size.out;
    EXPECT_NE(size.err.find("1x4294967295, beyond the limit"), std::string::npos) << size.err;
    const Result r =
        run_morvex({"-i", (d / name).string(), "-o", (d / "out.png").string(), "4", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("1x4294967295, beyond the limit"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(d / "out.png"));
  }
  // The same wrapping of a canvas within the limits: its frame placed, the rest clear.
  EXPECT_EQ(run_morvex({"--size", (d / "sound.ico").string()}).out, "3 2\n");
  ASSERT_EQ(
      run_morvex({"-i", (d / "sound.ico").string(), "-o", (d / "sound.png").string(), "3", "2"})
          .status,
      0);
  EXPECT_EQ(identify("%[fx:int(255*p{0,0}.r+0.5)] %[fx:int(255*p{0,0}.a+0.5)] "
                     "%[fx:int(255*p{2,1}.a+0.5)]",
                     (d / "sound.png").string()),
            "255 255 0");
}

// A GIF of `screen` x `screen` whose frames are red squares of `side` at the given places.
std::string gif(int screen, int side, const std::vector<std::pair<int, int>>& at) {
  std::string out;
  int error = 0;
  GifFileType* g = EGifOpen(
      &out,
      [](GifFileType* f, const GifByteType* p, int n) {
        static_cast<std::string*>(f->UserData)->append(reinterpret_cast<const char*>(p), size_t(n));
        return n;
      },
      &error);
  EXPECT_NE(g, nullptr);
  GifColorType colours[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifSetGifVersion(g, true);
  EXPECT_EQ(EGifPutScreenDesc(g, screen, screen, 1, 1, map), GIF_OK);
  const std::vector<GifPixelType> line(size_t(side), 0);
  for (const auto& [x, y] : at) {
    EXPECT_EQ(EGifPutImageDesc(g, x, y, side, side, false, nullptr), GIF_OK);
    for (int row = 0; row < side; ++row)
      EXPECT_EQ(EGifPutLine(g, const_cast<GifPixelType*>(line.data()), side), GIF_OK);
  }
  EGifCloseFile(g, &error);
  GifFreeMapObject(map);
  return out;
}

TEST(MorvexSizes, GifFramesOutsideTheirScreenAreClipped) {
  TempDir d;
  // The only frame beyond the screen; then a frame on it followed by one beyond it and one
  // across its corner.
  write_bytes(d / "outside.gif", gif(6, 4, {{60000, 60000}}));
  write_bytes(d / "frames.gif", gif(6, 4, {{0, 0}, {65000, 3}, {4, 4}}));
  for (const char* name : {"outside.gif", "frames.gif"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run_morvex({"--size", (d / name).string()}).out, "6 6\n");
    for (const char* out : {"out.png", "out.gif"}) {
      const Result r = run_morvex({"-i", (d / name).string(), "-o", (d / out).string(), "6", "6"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(identify("%w %h,", (d / out).string()).substr(0, 4), "6 6,");
    }
    // Clear where no frame lies; the first frame's red where it does.
    const bool drawn = std::string(name) == "frames.gif";
    EXPECT_EQ(identify("%[fx:int(255*p{1,1}.a+0.5)] %[fx:int(255*p{5,5}.a+0.5)]",
                       (d / "out.png").string()),
              drawn ? "255 0" : "0 0");
  }
}

// A reader's rows of any claimed size; never read.
class Claimed final : public morvex::RowSource {
 public:
  explicit Claimed(const morvex::Layout& l) { layout_ = l; }
  const uint8_t* next_row() override { return nullptr; }
};

// An animation whose one later frame has the size given.
class OneMore final : public morvex::Animation {
 public:
  explicit OneMore(const morvex::Layout& l) : frame_(l) {}
  morvex::Rows next_frame(int& duration_ms, morvex::Budget&) override {
    duration_ms = 100;
    if (given_) return nullptr;
    given_ = true;
    return std::make_unique<Claimed>(frame_);
  }

 private:
  morvex::Layout frame_;
  bool given_ = false;
};

morvex::Layout layout(uint32_t w, uint32_t h, int channels = 4, int depth = 8) {
  morvex::Layout l;
  l.width = w, l.height = h, l.channels = channels, l.depth = depth;
  return l;
}

// The message a reader's picture of this layout meets at the gate; empty if it passes.
std::string at_the_gate(const morvex::Layout& l, const morvex::Layout& later = {}) {
  morvex::Budget budget;
  try {
    morvex::Picture picture{std::make_unique<Claimed>(l)};
    if (later.width) picture.animation = std::make_unique<OneMore>(later);
    picture = morvex::gated(std::move(picture), "NEW", budget);
    int ms = 0;
    if (picture.animation) picture.animation->next_frame(ms, budget);
  } catch (const morvex::Error& e) {
    return e.what();
  }
  return "";
}

// A HEIC at the longest side morvex writes is one it measures and reads back (HEVC codes
// whole blocks, so a side of 65529 or more would be coded 65536, past what libde265 reads).
TEST(MorvexSizes, HeicAtTheLongestSideIsReadBack) {
  TempDir d;
  write_bytes(d / "in.png", corner_png(false, ""));
  for (const auto& [w, h] : {std::pair{"65528", "64"}, std::pair{"64", "65528"}}) {
    SCOPED_TRACE(std::string(w) + "x" + h);
    const std::string heic = (d / "long.heic").string(), png = (d / "back.png").string();
    Result r = run_morvex({"-i", (d / "in.png").string(), "-o", heic, w, h});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_morvex({"--size", heic});
    EXPECT_EQ(r.out, std::string(w) + " " + h + "\n") << r.err;
    r = run_morvex({"-i", heic, "-o", png, w, h});
    EXPECT_EQ(r.status, 0) << r.err;
    // Its header's size (ImageMagick refuses sides this long).
    EXPECT_EQ(read_bytes(png).substr(16, 8),
              be32s(uint32_t(std::stoul(w))) + be32s(uint32_t(std::stoul(h))));
  }
  const Result r =
      run_morvex({"-i", (d / "in.png").string(), "-o", (d / "x.heic").string(), "64", "65529"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("a heic picture holds at most 65528 pixels a side"), std::string::npos)
      << r.err;
}

// A HEIC shown 65530 pixels wide is coded 65536 wide (libheif's own encoder pads to whole
// blocks), which cannot be decoded: --size refuses it as the conversion does, not measures
// what no conversion can read.
TEST(MorvexSizes, HeicCodedPastTheLongestSideIsRefusedAlike) {
  TempDir d;
  const uint32_t w = 65530, h = 64;
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) raw += '\0' + std::string(size_t(w) * 3, '\x80');
  write_bytes(d / "flat.png",
              kSignature + ihdr(w, h, 2) + chunk("IDAT", deflated(raw)) + chunk("IEND", ""));
  const std::string heic = (d / "flat.heic").string();
  const Result made = run({"heif-enc", "-q", "5", (d / "flat.png").string(), "-o", heic});
  ASSERT_EQ(made.status, 0) << made.err;
  const Result size = run_morvex({"--size", heic});
  EXPECT_EQ(size.status, 1);
  EXPECT_EQ(size.out.rfind("error: cannot read: HEIF picture is 65536x64", 0), 0u) << size.out;
  const Result converted = run_morvex({"-i", heic, "-o", (d / "out.png").string(), "64", "8"});
  EXPECT_EQ(converted.status, 1);
  EXPECT_NE(converted.err.find("HEIF picture is 65536x64"), std::string::npos) << converted.err;
}

TEST(MorvexSizes, GateRefusesWhateverAReaderClaims) {
  // A new reader's faults, whatever type: each is refused at the one entry.
  EXPECT_EQ(at_the_gate(layout(16, 16)), "");
  EXPECT_EQ(at_the_gate(layout(1, 4294967295u)),
            "NEW picture is 1x4294967295, beyond the limit of 16384x16384 pixels");
  EXPECT_NE(at_the_gate(layout(65536, 1)).find("beyond the limit"), std::string::npos);
  EXPECT_NE(at_the_gate(layout(16385, 16384)).find("beyond the limit"), std::string::npos);
  EXPECT_NE(at_the_gate(layout(0, 5)).find("has no pixels"), std::string::npos);
  EXPECT_NE(at_the_gate(layout(4, 4, 5)).find("5 channels"), std::string::npos);
  EXPECT_NE(at_the_gate(layout(4, 4, 3, 12)).find("12 bits"), std::string::npos);
  // An animation's later frames: each must pass, and cover the first's canvas exactly.
  EXPECT_EQ(at_the_gate(layout(8, 8, 3), layout(8, 8, 4)), "");
  EXPECT_EQ(at_the_gate(layout(8, 8), layout(8, 9)),
            "NEW animation has a frame of 8x9 on a canvas of 8x8");
  EXPECT_NE(at_the_gate(layout(8, 8), layout(8, 4294967295u)).find("beyond the limit"),
            std::string::npos);
  // A row the budget cannot hold.
  morvex::Budget small(1000);
  EXPECT_THROW(
      morvex::gated(morvex::Picture{std::make_unique<Claimed>(layout(300, 1))}, "NEW", small),
      morvex::Error);
}

TEST(MorvexSizes, ScalerRefusesSizesBeyondTheLimitsWhoeverAsks) {
  // Scaled down to 1 x 1 the box is large and (in + box - 1) passed 32 bits; the scaler
  // then read before its rows. It checks what it is handed itself.
  for (const auto& [w, h] : {std::pair{1u, 4294967295u}, std::pair{4294967295u, 1u}}) {
    morvex::Budget budget;
    EXPECT_THROW(morvex::shrink(std::make_unique<Claimed>(layout(w, h)), 1, 1, budget),
                 morvex::Error);
  }
  morvex::Budget budget;
  EXPECT_THROW(morvex::shrink(std::make_unique<Claimed>(layout(4, 4)), 70000, 1, budget),
               morvex::Error);
}

}  // namespace
