// The newer picture types: HEIF properties and EXIF orientation as shown, animations kept
// frame for frame, SVG drawn at the wanted size, and hostile forms of each refused within
// bounded memory. Fixtures come from the types' own tools (heif-enc, cjxl, cwebp, img2webp,
// webpmux) and ImageMagick; ImageMagick and webpmux read the results back.
#include <gtest/gtest.h>
#include <webp/demux.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "support.h"

namespace fs = std::filesystem;
using namespace morvex_test;

namespace {

Result convert(const fs::path& in, const fs::path& out, int w, int h) {
  return run_morvex({"-i", in.string(), "-o", out.string(), std::to_string(w), std::to_string(h)});
}

// "R G B" of one pixel, as ImageMagick reads it, rounded to 0..255.
std::string pixel(const fs::path& p, int x, int y) {
  const std::string at = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  return identify("%[fx:int(255*" + at + ".r+0.5)] %[fx:int(255*" + at + ".g+0.5)] %[fx:int(255*" +
                      at + ".b+0.5)]",
                  p.string());
}

bool reddish(const std::string& rgb) {
  int r, g, b;
  return std::sscanf(rgb.c_str(), "%d %d %d", &r, &g, &b) == 3 && r > 180 && g < 90 && b < 90;
}

uint32_t be32_at(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint8_t(s[at + 1]) << 16 | uint8_t(s[at + 2]) << 8 |
         uint8_t(s[at + 3]);
}
void put_be32_at(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}

// The position of the first box called `type` among the boxes from `from` to `to`.
size_t find_box(const std::string& f, size_t from, size_t to, const char* type) {
  for (size_t at = from; at + 8 <= to; at += be32_at(f, at)) {
    if (f.compare(at + 4, 4, type) == 0) return at;
    if (be32_at(f, at) < 8) break;
  }
  ADD_FAILURE() << "no " << type << " box";
  return std::string::npos;
}

// A HEIF as heif-enc writes it (the primary item is the last the property table names),
// with a rotation property added to the primary item: `quarters` quarter turns
// anticlockwise, as the format counts them. Everything after the property table moves
// on, so the item locations pointing into the media data move with it.
std::string with_rotation(std::string f, int quarters) {
  const size_t meta = find_box(f, 0, f.size(), "meta");
  const size_t meta_end = meta + be32_at(f, meta);
  const size_t iprp = find_box(f, meta + 12, meta_end, "iprp");
  const size_t ipco = find_box(f, iprp + 8, iprp + be32_at(f, iprp), "ipco");
  const size_t ipma = find_box(f, iprp + 8, iprp + be32_at(f, iprp), "ipma");
  const size_t iloc = find_box(f, meta + 12, meta_end, "iloc");
  if (meta == std::string::npos || ipma == std::string::npos || iloc == std::string::npos) return f;
  // Properties are numbered from 1 in the order they stand in ipco.
  int properties = 0;
  const size_t ipco_end = ipco + be32_at(f, ipco);
  for (size_t at = ipco + 8; at < ipco_end; at += be32_at(f, at)) ++properties;
  const std::string irot = std::string("\0\0\0\x09irot", 8) + char(quarters & 3);
  // ipma, version 0 without flags: entry count, then per item its id (16 bits), a count
  // and one byte per property; the rotation is essential (the top bit).
  EXPECT_EQ(f.substr(ipma + 8, 4), std::string(4, '\0'));
  const uint32_t entries = be32_at(f, ipma + 12);
  size_t at = ipma + 16, last = at;
  for (uint32_t i = 0; i < entries; ++i) {
    last = at;
    at += 3 + uint8_t(f[at + 2]);
  }
  f[last + 2] = char(uint8_t(f[last + 2]) + 1);
  f.insert(at, 1, char(0x80 | (properties + 1)));
  f.insert(ipco_end, irot);
  const uint32_t grown = uint32_t(irot.size() + 1);
  put_be32_at(f, ipco, be32_at(f, ipco) + uint32_t(irot.size()));
  put_be32_at(f, ipma + irot.size(), be32_at(f, ipma + irot.size()) + 1);
  put_be32_at(f, iprp, be32_at(f, iprp) + grown);
  put_be32_at(f, meta, be32_at(f, meta) + grown);
  // iloc, version 1 with four-byte offsets and lengths as heif-enc writes it: items
  // stored in the file (construction method 0) move on.
  const size_t loc = iloc < iprp ? iloc : iloc + grown;
  EXPECT_EQ(uint8_t(f[loc + 8]), 1);
  EXPECT_EQ(uint8_t(f[loc + 12]), 0x44);
  const bool base = (uint8_t(f[loc + 13]) >> 4) == 4;
  const uint32_t items = uint32_t(uint8_t(f[loc + 14])) << 8 | uint8_t(f[loc + 15]);
  at = loc + 16;
  for (uint32_t i = 0; i < items; ++i) {
    const int method = uint8_t(f[at + 3]) & 15;
    at += 6;
    if (base) at += 4;
    const uint32_t extents = uint32_t(uint8_t(f[at])) << 8 | uint8_t(f[at + 1]);
    at += 2;
    for (uint32_t e = 0; e < extents; ++e, at += 8)
      if (method == 0) put_be32_at(f, at, be32_at(f, at) + grown);
  }
  return f;
}

std::string be16s(uint32_t v) {
  return {char(v >> 8), char(v)};
}
std::string be32s(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string box(const char* type, const std::string& body) {
  return be32s(uint32_t(8 + body.size())) + type + body;
}

// Two 64 x 64 pictures, as heif-enc writes them into one file (items 1 and 2, item
// locations of version 0), made into the tiles of a grid picture 128 x 64 that becomes
// the primary item: a grid item (3), its references to the tiles, its size property,
// and its eight bytes of description at the end of the media data.
// `grid_w` x `grid_h` is the size the grid's description gives, which its size property
// (128 x 64) should match.
std::string as_grid(const std::string& f, uint32_t grid_w = 128, uint32_t grid_h = 64) {
  const size_t meta = find_box(f, 0, f.size(), "meta");
  const size_t meta_end = meta + be32_at(f, meta);
  std::vector<std::pair<std::string, std::string>> children;  // type, whole box
  for (size_t at = meta + 12; at < meta_end; at += be32_at(f, at))
    children.emplace_back(f.substr(at + 4, 4), f.substr(at, be32_at(f, at)));
  const std::string iref =
      box("iref", std::string(4, '\0') + box("dimg", be16s(3) + be16s(2) + be16s(1) + be16s(2)));
  std::string body;
  for (auto& [type, b] : children) {
    if (type == "pitm") {
      b = box("pitm", std::string(4, '\0') + be16s(3));
    } else if (type == "iinf") {  // version 0: a 16-bit count
      EXPECT_EQ(b[8], 0);
      b.replace(12, 2, be16s(3));
      b += box("infe", std::string("\x02\0\0\0", 4) + be16s(3) + be16s(0) + "grid" + '\0');
      b.replace(0, 4, be32s(uint32_t(b.size())));
    } else if (type == "iloc") {  // version 0, four-byte offsets, lengths and bases
      EXPECT_EQ(b.substr(8, 6), std::string("\0\0\0\0\x44\x40", 6));
      b.replace(14, 2, be16s(3));
      b += be16s(3) + be16s(0) + be32s(0) + be16s(1) + be32s(0) + be32s(8);  // offset: below
      b.replace(0, 4, be32s(uint32_t(b.size())));
    } else if (type == "iprp") {
      const size_t ipco = find_box(b, 8, b.size(), "ipco"), ipma = find_box(b, 8, b.size(), "ipma");
      std::string co = b.substr(ipco, be32_at(b, ipco)), ma = b.substr(ipma, be32_at(b, ipma));
      int properties = 0;
      for (size_t at = 8; at < co.size(); at += be32_at(co, at)) ++properties;
      co += box("ispe", std::string(4, '\0') + be32s(128) + be32s(64));
      co.replace(0, 4, be32s(uint32_t(co.size())));
      ma.replace(12, 4, be32s(be32_at(ma, 12) + 1));
      ma += be16s(3) + '\x01' + char(properties + 1);
      ma.replace(0, 4, be32s(uint32_t(ma.size())));
      b = box("iprp", co + ma);
    }
    body += b;
    if (type == "iinf") body += iref;
  }
  const std::string new_meta =
      f.substr(meta, 12).replace(0, 4, be32s(uint32_t(12 + body.size()))) + body.substr(0);
  const uint32_t grown = uint32_t(new_meta.size() - (meta_end - meta));
  std::string out = f.substr(0, meta) + new_meta + f.substr(meta_end);
  // The tiles' data moved on; the grid's description goes at the end of the media data.
  const size_t loc = find_box(out, meta + 12, meta + new_meta.size(), "iloc");
  size_t at = loc + 16;
  for (int item = 1; item <= 3; ++item) {
    const size_t extent = at + 10;  // id, data reference, base offset, extent count
    put_be32_at(out, extent, item == 3 ? uint32_t(out.size()) : be32_at(out, extent) + grown);
    at += 18;
  }
  const size_t mdat = find_box(out, 0, out.size(), "mdat");
  put_be32_at(out, mdat, be32_at(out, mdat) + 8);
  EXPECT_EQ(mdat + be32_at(out, mdat), out.size() + 8) << "the media data ends the file";
  // Version 0, one row, two columns, 128 x 64.
  return out + std::string("\0\0\0\x01", 4) + be16s(grid_w) + be16s(grid_h);
}

TEST(MorvexTypes, GridHeicComesWhole) {
  TempDir d;
  // Grey, dark on the left and light on the right (heif-enc mistakes the colours of a
  // one-colour palette PNG, so these are written as true colour).
  magick(
      {"-size", "64x64", "xc:gray20", "-type", "TrueColor", "PNG24:" + (d / "left.png").string()});
  magick(
      {"-size", "64x64", "xc:gray80", "-type", "TrueColor", "PNG24:" + (d / "right.png").string()});
  ASSERT_EQ(run({"heif-enc", "-q", "90", (d / "left.png").string(), (d / "right.png").string(),
                 "-o", (d / "two.heic").string()})
                .status,
            0);
  write_bytes(d / "grid.heic", as_grid(read_bytes(d / "two.heic")));
  const Result info = run({"heif-info", (d / "grid.heic").string()});
  ASSERT_NE(info.out.find("image: 128x64 (id=3), primary"), std::string::npos)
      << info.out << info.err;
  EXPECT_EQ(run_morvex({"--size", (d / "grid.heic").string()}).out, "128 64\n");
  ASSERT_EQ(convert(d / "grid.heic", d / "out.png", 32, 16).status, 0);
  EXPECT_EQ(identify("%w %h", (d / "out.png").string()), "32 16");
  // Each half from its own tile (51 and 204, give or take the coding's loss).
  for (const auto& [x, level] : {std::pair{4, 51}, std::pair{28, 204}}) {
    int r = 0, g = 0, b = 0;
    ASSERT_EQ(std::sscanf(pixel(d / "out.png", x, 8).c_str(), "%d %d %d", &r, &g, &b), 3);
    EXPECT_TRUE(std::abs(r - level) <= 6 && std::abs(g - level) <= 6 && std::abs(b - level) <= 6)
        << x << ": " << r << " " << g << " " << b;
  }
}

TEST(MorvexTypes, HeifDecodedToAnotherShapeThanItsSizeIsRefused) {
  TempDir d;
  magick({"-size", "64x64", "xc:gray20", "-type", "TrueColor", "PNG24:" + (d / "a.png").string()});
  magick({"-size", "128x64", "xc:gray20", "-type", "TrueColor", "PNG24:" + (d / "b.png").string()});
  ASSERT_EQ(run({"heif-enc", "-q", "90", (d / "a.png").string(), (d / "a.png").string(), "-o",
                 (d / "two.heic").string()})
                .status,
            0);
  ASSERT_EQ(run({"heif-enc", "-q", "90", (d / "b.png").string(), "-o", (d / "wide.heic").string()})
                .status,
            0);
  // A grid whose description makes it 64 x 128 from tiles laid 128 x 64, its size
  // property saying 128 x 64; and a picture coded 128 x 64 whose size property says 64 x
  // 128. The same area either way, so only comparing the sides shows it.
  write_bytes(d / "grid.heic", as_grid(read_bytes(d / "two.heic"), 64, 128));
  std::string swapped = read_bytes(d / "wide.heic");
  const size_t ispe = swapped.find("ispe");
  ASSERT_NE(ispe, std::string::npos);
  ASSERT_EQ(be32_at(swapped, ispe + 8), 128u);
  put_be32_at(swapped, ispe + 8, 64);
  put_be32_at(swapped, ispe + 12, 128);
  write_bytes(d / "swapped.heic", swapped);
  for (const char* name : {"grid.heic", "swapped.heic"}) {
    SCOPED_TRACE(name);
    const Result r = convert(d / name, d / "out.png", 16, 32);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not the size its header says"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(d / "out.png"));
  }
}

TEST(MorvexTypes, TurnedHeicAndWebpComeOutUpright) {
  TempDir d;
  // 64 x 48, red in the top left corner, as stored.
  magick({"-size", "64x48", "xc:#3060c0", "-fill", "red", "-draw", "rectangle 0,0 15,11",
          (d / "stored.png").string()});
  ASSERT_EQ(
      run({"heif-enc", "-q", "90", (d / "stored.png").string(), "-o", (d / "plain.heic").string()})
          .status,
      0);
  // Three quarters anticlockwise: turned right, as a phone held upright records it.
  write_bytes(d / "turned.heic", with_rotation(read_bytes(d / "plain.heic"), 3));
  ASSERT_EQ(run({"heif-info", (d / "turned.heic").string()}).status, 0);

  ASSERT_EQ(run({"cwebp", "-quiet", "-q", "95", (d / "stored.png").string(), "-o",
                 (d / "plain.webp").string()})
                .status,
            0);
  // An EXIF block, big-endian TIFF with one entry: orientation 6 (turned right).
  const std::string exif =
      std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 22) +
      std::string(4, '\0');
  write_bytes(d / "exif", exif);
  ASSERT_EQ(run({"webpmux", "-set", "exif", (d / "exif").string(), (d / "plain.webp").string(),
                 "-o", (d / "turned.webp").string()})
                .status,
            0);

  for (const char* in : {"turned.heic", "turned.webp"}) {
    SCOPED_TRACE(in);
    const Result size = run_morvex({"--size", (d / in).string()});
    EXPECT_EQ(size.out, "48 64\n") << size.err;
    // W x H as shown: 24 wide, 32 high; the red corner is now top right.
    ASSERT_EQ(convert(d / in, d / "out.png", 24, 32).status, 0);
    EXPECT_EQ(identify("%w %h", (d / "out.png").string()), "24 32");
    EXPECT_TRUE(reddish(pixel(d / "out.png", 21, 2))) << pixel(d / "out.png", 21, 2);
    EXPECT_FALSE(reddish(pixel(d / "out.png", 2, 2))) << pixel(d / "out.png", 2, 2);
  }
}

// 8-bit 4:2:0 pictures are turned into RGB by morvex itself, row by row; its colours
// must be those an independent reader (ImageMagick through libheif) shows, chroma edges,
// odd sizes and a quarter turn included.
TEST(MorvexTypes, HeifColoursAreThoseOfAnIndependentReader) {
  TempDir d;
  // Odd sides, so the last chroma samples serve a single row and column.
  magick({"-size", "67x45", "gradient:#ff2000-#0040ff", "-fill", "#20e040", "-draw",
          "circle 30,22 40,30", "-depth", "8", "-type", "TrueColor", (d / "src.png").string()});
  ASSERT_EQ(
      run({"heif-enc", "-q", "90", (d / "src.png").string(), "-o", (d / "plain.heic").string()})
          .status,
      0);
  ASSERT_EQ(run({"heif-enc", "-A", "-q", "90", (d / "src.png").string(), "-o",
                 (d / "plain.avif").string()})
                .status,
            0);
  write_bytes(d / "turned.heic", with_rotation(read_bytes(d / "plain.heic"), 1));
  for (const auto& [in, w, h] : {std::tuple{"plain.heic", 67, 45}, std::tuple{"plain.avif", 67, 45},
                                 std::tuple{"turned.heic", 45, 67}}) {
    SCOPED_TRACE(in);
    ASSERT_EQ(convert(d / in, d / "out.png", w, h).status, 0);
    magick({(d / in).string(), (d / "theirs.png").string()});
    const Result diff = run({"compare", "-metric", "PSNR", (d / "out.png").string(),
                             (d / "theirs.png").string(), "null:"});
    // Identical pictures give "inf"; a few pixels at chroma edges may differ by a level.
    EXPECT_TRUE(diff.err == "inf" || std::atof(diff.err.c_str()) > 45.0) << diff.err;
  }
}

// Frame times as ImageMagick reports a GIF's (hundredths of a second), one a frame.
std::string gif_delays(const fs::path& p) {
  return identify("%T %w %h,", p.string());
}

// Frame times as webpmux reports a WebP's (milliseconds), one a frame.
std::string webp_delays(const fs::path& p) {
  const Result r = run({"webpmux", "-info", p.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out;
  for (size_t at = r.out.find("\n  1:"); at != std::string::npos; at = r.out.find("\n  ", at + 1)) {
    int n, w, h, x, y, ms;
    char alpha[8];
    if (std::sscanf(r.out.c_str() + at, " %d: %d %d %7s %d %d %d", &n, &w, &h, alpha, &x, &y,
                    &ms) == 7)
      out += std::to_string(ms) + " " + std::to_string(w) + " " + std::to_string(h) + ",";
  }
  return out;
}

TEST(MorvexTypes, AnimationsKeepTheirFramesAndTiming) {
  TempDir d;
  magick({"-size", "40x30", "-delay", "20", "xc:red", "xc:lime", "-delay", "50", "xc:blue", "-loop",
          "0", (d / "anim.gif").string()});
  magick({"-size", "40x30", "xc:red", (d / "red.png").string()});
  magick({"-size", "40x30", "xc:blue", (d / "blue.png").string()});
  ASSERT_EQ(run({"img2webp", "-loop", "0", "-d", "300", (d / "red.png").string(), "-d", "100",
                 (d / "blue.png").string(), "-o", (d / "anim.webp").string()})
                .status,
            0);
  struct Case {
    const char* in;
    const char* out;
    std::string frames;  // each frame's time and size, as its reader reports them
  };
  const std::vector<Case> cases = {
      {"anim.gif", "out.gif", "20 21 15,20 21 15,50 21 15,"},
      {"anim.gif", "out.webp", "200 21 15,200 21 15,500 21 15,"},
      {"anim.webp", "out.webp", "300 21 15,100 21 15,"},
      {"anim.webp", "out.gif", "30 21 15,10 21 15,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
    ASSERT_EQ(convert(d / c.in, d / c.out, 21, 15).status, 0);
    const std::string out = std::string(c.out);
    EXPECT_EQ(out.ends_with(".gif") ? gif_delays(d / c.out) : webp_delays(d / c.out), c.frames);
  }
  // Another type gets the first frame.
  for (const char* in : {"anim.gif", "anim.webp"}) {
    ASSERT_EQ(convert(d / in, d / "first.png", 21, 15).status, 0);
    EXPECT_TRUE(reddish(pixel(d / "first.png", 10, 7))) << in;
  }
}

TEST(MorvexTypes, LongAnimationKeepsEveryFrameInOrder) {
  TempDir d;
  // Eleven frames, more than one batch of frames reduced side by side: each its own
  // time and its own colour, so a frame out of place, or a time given to the wrong
  // frame, shows.
  const char* colours[] = {"red",   "lime",  "blue", "yellow", "cyan",  "magenta",
                           "white", "black", "gray", "orange", "purple"};
  std::vector<std::string> args = {"-size", "40x30"};
  std::string want;
  for (int k = 0; k < 11; ++k) {
    args.insert(args.end(),
                {"-delay", std::to_string(10 + 7 * k), std::string("xc:") + colours[k]});
    want += std::to_string(10 + 7 * k) + " 20 15,";
  }
  args.insert(args.end(), {"-loop", "0", (d / "long.gif").string()});
  magick(args);
  ASSERT_EQ(convert(d / "long.gif", d / "out.gif", 20, 15).status, 0);
  EXPECT_EQ(gif_delays(d / "out.gif"), want);
  for (int k = 0; k < 11; ++k) {
    const std::string frame = (d / "out.gif").string() + "[" + std::to_string(k) + "]";
    const std::string theirs = (d / ("frame" + std::to_string(k) + ".png")).string();
    magick({"-size", "1x1", std::string("xc:") + colours[k], "-depth", "8", theirs});
    EXPECT_EQ(identify("%[fx:int(255*p{10,7}.r+0.5)] %[fx:int(255*p{10,7}.g+0.5)] "
                       "%[fx:int(255*p{10,7}.b+0.5)]",
                       frame),
              identify("%[fx:int(255*p{0,0}.r+0.5)] %[fx:int(255*p{0,0}.g+0.5)] "
                       "%[fx:int(255*p{0,0}.b+0.5)]",
                       theirs))
        << colours[k];
  }
}

// How often a GIF plays, from its loop block (which counts repeats after the first
// showing): 0 for ever, 1 without a block.
int gif_plays(const fs::path& p) {
  const std::string f = read_bytes(p);
  const size_t at = f.find("NETSCAPE2.0");
  if (at == std::string::npos) return 1;
  const int repeats = uint8_t(f[at + 13]) | uint8_t(f[at + 14]) << 8;
  return repeats == 0 ? 0 : repeats + 1;
}

// An animated WebP's canvases as libwebp's animation decoder composes them (RGBA), and
// how often it plays.
struct WebpCanvases {
  int plays = -1;
  uint32_t width = 0;
  std::vector<std::string> frames;
};
WebpCanvases webp_canvases(const fs::path& p) {
  const std::string f = read_bytes(p);
  const WebPData data{reinterpret_cast<const uint8_t*>(f.data()), f.size()};
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_RGBA;
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &options);
  WebpCanvases out;
  if (!dec) {
    ADD_FAILURE() << "not an animated WebP: " << p;
    return out;
  }
  WebPAnimInfo info;
  WebPAnimDecoderGetInfo(dec, &info);
  out.plays = int(info.loop_count);
  out.width = info.canvas_width;
  while (WebPAnimDecoderHasMoreFrames(dec)) {
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(dec, &canvas, &timestamp)) break;
    out.frames.emplace_back(reinterpret_cast<const char*>(canvas),
                            size_t(info.canvas_width) * info.canvas_height * 4);
  }
  WebPAnimDecoderDelete(dec);
  return out;
}

TEST(MorvexTypes, GifFirstFrameDisposalHoldsInEveryOutput) {
  TempDir d;
  // Red over the whole canvas, cleared when its time is up; then blue over the left half
  // only, kept: the right half of the second frame is clear, not red.
  magick({"-size", "40x30", "-dispose", "Background", "xc:red", "-dispose", "None", "-size",
          "20x30", "xc:blue", "-loop", "0", (d / "disposed.gif").string()});
  ASSERT_EQ(identify("%D %w,", (d / "disposed.gif").string()), "Background 40,None 20,");
  ASSERT_EQ(convert(d / "disposed.gif", d / "out.gif", 40, 30).status, 0);
  const std::string second = (d / "out.gif").string() + "[1]";
  EXPECT_EQ(identify("%[fx:int(255*p{5,15}.b+0.5)] %[fx:int(255*p{30,15}.a+0.5)]", second),
            "255 0");
  ASSERT_EQ(convert(d / "disposed.gif", d / "out.webp", 40, 30).status, 0);
  const WebpCanvases webp = webp_canvases(d / "out.webp");
  ASSERT_EQ(webp.frames.size(), 2u);
  auto rgba = [&](int x, int y) {
    const std::string& f = webp.frames[1];
    const size_t at = (size_t(y) * webp.width + size_t(x)) * 4;
    return std::to_string(uint8_t(f[at])) + " " + std::to_string(uint8_t(f[at + 2])) + " " +
           std::to_string(uint8_t(f[at + 3]));
  };
  EXPECT_EQ(rgba(5, 15), "0 255 255");
  EXPECT_EQ(rgba(30, 15).substr(rgba(30, 15).rfind(' ')), " 0");
}

TEST(MorvexTypes, AnimationsPlayAsOftenAsTheirFilesSay) {
  TempDir d;
  magick({"-size", "8x6", "xc:red", (d / "red.png").string()});
  magick({"-size", "8x6", "xc:blue", (d / "blue.png").string()});
  // ImageMagick's -loop and img2webp's count how often it plays, as morvex does.
  for (const int plays : {0, 1, 2, 3}) {
    SCOPED_TRACE(plays);
    const std::string n = std::to_string(plays);
    magick({"-size", "8x6", "xc:red", "xc:blue", "-loop", n, (d / ("in" + n + ".gif")).string()});
    ASSERT_EQ(gif_plays(d / ("in" + n + ".gif")), plays);
    ASSERT_EQ(run({"img2webp", "-loop", n, (d / "red.png").string(), (d / "blue.png").string(),
                   "-o", (d / ("in" + n + ".webp")).string()})
                  .status,
              0);
    for (const char* type : {".gif", ".webp"}) {
      const fs::path in = d / ("in" + n + type);
      ASSERT_EQ(convert(in, d / "out.gif", 8, 6).status, 0) << in;
      EXPECT_EQ(gif_plays(d / "out.gif"), plays) << in;
      ASSERT_EQ(convert(in, d / "out.webp", 8, 6).status, 0) << in;
      EXPECT_EQ(webp_canvases(d / "out.webp").plays, plays) << in;
    }
  }
}

// Each frame's time (milliseconds) as libwebp's demuxer reads it, however many frames.
std::string webp_durations(const fs::path& p) {
  const std::string f = read_bytes(p);
  const WebPData data{reinterpret_cast<const uint8_t*>(f.data()), f.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  std::string out;
  WebPIterator it;
  if (demux && WebPDemuxGetFrame(demux, 1, &it)) {
    do out += std::to_string(it.duration) + ",";
    while (WebPDemuxNextFrame(&it));
    WebPDemuxReleaseIterator(&it);
  }
  WebPDemuxDelete(demux);
  return out;
}

TEST(MorvexTypes, LongFramesKeepTheLongestTimeEachTypeHolds) {
  TempDir d;
  magick({"-size", "8x6", "xc:red", (d / "red.png").string()});
  magick({"-size", "8x6", "xc:blue", (d / "blue.png").string()});
  // 700 s: more than GIF's sixteen bits of hundredths (655.35 s).
  ASSERT_EQ(run({"img2webp", "-d", "700000", (d / "red.png").string(), "-d", "100",
                 (d / "blue.png").string(), "-o", (d / "slow.webp").string()})
                .status,
            0);
  ASSERT_EQ(convert(d / "slow.webp", d / "slow.gif", 8, 6).status, 0);
  EXPECT_EQ(gif_delays(d / "slow.gif"), "65535 8 6,10 8 6,");
  // 130 frames of WebP's longest time (2^24 - 1 ms): their times sum past what an int holds.
  std::vector<std::string> argv = {"img2webp", "-lossless", "-d", "16777215"};
  std::string want_gif, want_webp;
  for (int k = 0; k < 130; ++k) {
    argv.push_back((d / (k % 2 ? "blue.png" : "red.png")).string());
    want_gif += "65535 8 6,";
    want_webp += "16777215,";
  }
  argv.insert(argv.end(), {"-o", (d / "long.webp").string()});
  ASSERT_EQ(run(argv).status, 0);
  ASSERT_EQ(webp_durations(d / "long.webp"), want_webp);
  ASSERT_EQ(convert(d / "long.webp", d / "long.gif", 8, 6).status, 0);
  EXPECT_EQ(gif_delays(d / "long.gif"), want_gif);
  ASSERT_EQ(convert(d / "long.webp", d / "out.webp", 8, 6).status, 0);
  EXPECT_EQ(webp_durations(d / "out.webp"), want_webp);
}

TEST(MorvexTypes, TurnedAnimatedWebpTurnsEveryFrame) {
  TempDir d;
  // Two frames 40 x 30 as stored, each with a red top-left corner, on blue and on green;
  // EXIF orientation 6 (turned right) for the whole animation.
  std::vector<std::string> argv = {"img2webp", "-lossless", "-loop", "0"};
  for (const char* ground : {"blue", "lime"}) {
    const fs::path frame = d / (std::string(ground) + ".png");
    magick({"-size", "40x30", std::string("xc:") + ground, "-fill", "red", "-draw",
            "rectangle 0,0 11,8", frame.string()});
    argv.insert(argv.end(), {"-d", "100", frame.string()});
  }
  argv.insert(argv.end(), {"-o", (d / "stored.webp").string()});
  ASSERT_EQ(run(argv).status, 0);
  write_bytes(d / "exif",
              std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 22) +
                  std::string(4, '\0'));
  ASSERT_EQ(run({"webpmux", "-set", "exif", (d / "exif").string(), (d / "stored.webp").string(),
                 "-o", (d / "turned.webp").string()})
                .status,
            0);
  // Shown 30 x 40, asked for 15 x 20: every frame upright, the red corner top right.
  for (const char* out : {"out.webp", "out.gif"}) {
    SCOPED_TRACE(out);
    ASSERT_EQ(convert(d / "turned.webp", d / out, 15, 20).status, 0);
    for (int frame = 0; frame < 2; ++frame) {
      SCOPED_TRACE(frame);
      fs::path shown = d / (std::string(out) + "[" + std::to_string(frame) + "]");
      if (std::string(out).ends_with(".webp")) {
        shown = d / ("frame" + std::to_string(frame) + ".webp");
        ASSERT_EQ(run({"webpmux", "-get", "frame", std::to_string(frame + 1), (d / out).string(),
                       "-o", shown.string()})
                      .status,
                  0);
      }
      EXPECT_EQ(identify("%w %h", shown.string()), "15 20");
      EXPECT_TRUE(reddish(pixel(shown, 13, 1))) << pixel(shown, 13, 1);
      EXPECT_FALSE(reddish(pixel(shown, 1, 1))) << pixel(shown, 1, 1);
    }
  }
}

TEST(MorvexTypes, SvgIsDrawnAtTheWantedSize) {
  TempDir d;
  // A 10 x 10 document: black on the left half, white on the right.
  write_bytes(d / "half.svg",
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
              "<rect width=\"10\" height=\"10\" fill=\"white\"/>"
              "<rect width=\"5\" height=\"10\" fill=\"black\"/></svg>");
  EXPECT_EQ(run_morvex({"--size", (d / "half.svg").string()}).out, "10 10\n");
  ASSERT_EQ(convert(d / "half.svg", d / "big.png", 400, 400).status, 0);
  EXPECT_EQ(identify("%w %h", (d / "big.png").string()), "400 400");
  // Drawn at 400 x 400, the edge falls between two pixels; a 10 x 10 raster scaled up
  // would blur it over tens of them.
  EXPECT_EQ(pixel(d / "big.png", 199, 200), "0 0 0");
  EXPECT_EQ(pixel(d / "big.png", 200, 200), "255 255 255");
  EXPECT_EQ(pixel(d / "big.png", 190, 200), "0 0 0");
  EXPECT_EQ(pixel(d / "big.png", 209, 200), "255 255 255");
}

TEST(MorvexTypes, LargeSvgDrawnInStripsJoinsUp) {
  TempDir d;
  // Drawn at 600 x 800, side by side in strips of rows: black down to row 250, white to
  // row 550, then black; edges within strips, and strips must each land in their place.
  write_bytes(d / "bands.svg",
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"6\" height=\"8\">"
              "<rect width=\"6\" height=\"8\" fill=\"black\"/>"
              "<rect y=\"2.5\" width=\"6\" height=\"3\" fill=\"white\"/></svg>");
  ASSERT_EQ(convert(d / "bands.svg", d / "big.png", 600, 800).status, 0);
  for (const auto& [y, grey] : {std::pair{0, 0},
                                {100, 0},
                                {249, 0},
                                {250, 255},
                                {400, 255},
                                {549, 255},
                                {550, 0},
                                {700, 0},
                                {799, 0}}) {
    const std::string g = std::to_string(grey);
    for (int x : {0, 300, 599})
      EXPECT_EQ(pixel(d / "big.png", x, y), g + " " + g + " " + g) << x << "," << y;
  }
}

TEST(MorvexTypes, SvgWiderThanCairoSurfacesIsDrawnWhole) {
  TempDir d;
  // cairo draws at most 32767 pixels across: this one is drawn in two tiles of columns,
  // its edge in the second (white, then black from x = 34000).
  write_bytes(d / "wide.svg",
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40000\" height=\"2\">"
              "<rect width=\"40000\" height=\"2\" fill=\"white\"/>"
              "<rect x=\"34000\" width=\"6000\" height=\"2\" fill=\"black\"/></svg>");
  // Written as a BMP and read here: ImageMagick's policy refuses pictures this wide.
  ASSERT_EQ(convert(d / "wide.svg", d / "wide.bmp", 40000, 2).status, 0);
  const std::string bmp = read_bytes(d / "wide.bmp");
  ASSERT_GT(bmp.size(), 54u);
  const auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(bmp[at + size_t(i)]);
    return v;
  };
  ASSERT_EQ(le(18, 4), 40000u);
  const size_t bytes = le(28, 2) / 8, start = le(10, 4);
  for (const auto& [x, grey] :
       {std::pair{32766, 255}, {32767, 255}, {33999, 255}, {34000, 0}, {39999, 0}}) {
    ASSERT_LT(start + x * bytes + 2, bmp.size());
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(uint8_t(bmp[start + x * bytes + c]), grey) << x;
  }
}

TEST(MorvexTypes, HostileFormsRefusedWithinBoundedMemory) {
  TempDir d;
  magick({"-seed", "4", "-size", "64x48", "plasma:", (d / "src.png").string()});
  const std::string src = (d / "src.png").string();
  ASSERT_EQ(run({"heif-enc", "-q", "50", src, "-o", (d / "src.heic").string()}).status, 0);
  ASSERT_EQ(
      run({"vips", "heifsave", src, (d / "src.avif").string(), "--compression", "av1"}).status, 0);
  ASSERT_EQ(run({"cjxl", "-q", "80", src, (d / "src.jxl").string()}).status, 0);
  ASSERT_EQ(run({"cwebp", "-quiet", src, "-o", (d / "src.webp").string()}).status, 0);

  std::vector<std::pair<std::string, std::string>> table;  // file, what morvex says
  for (const char* type : {"heic", "avif", "jxl", "webp"}) {
    const std::string whole = read_bytes(d / (std::string("src.") + type));
    write_bytes(d / (std::string("cut.") + type), whole.substr(0, whole.size() / 2));
    table.emplace_back(std::string("cut.") + type, "cannot read");
  }
  // Sizes claimed far beyond the limits, in the headers their readers check first.
  for (const char* type : {"heic", "avif"}) {
    std::string f = read_bytes(d / (std::string("src.") + type));
    for (size_t at = f.find("ispe"); at != std::string::npos; at = f.find("ispe", at + 4)) {
      put_be32_at(f, at + 8, 60000);
      put_be32_at(f, at + 12, 60000);
    }
    write_bytes(d / (std::string("huge.") + type), f);
    table.emplace_back(std::string("huge.") + type, "cannot read");
  }
  // An AVIF whose size property says 64 x 64 around a coded picture of 6000 x 6000, which
  // dav1d and libheif would allocate whole.
  ASSERT_EQ(run({"vips", "black", (d / "black.v").string(), "6000", "6000", "--bands", "3"}).status,
            0);
  ASSERT_EQ(run({"vips", "heifsave", (d / "black.v").string(), (d / "big.avif").string(),
                 "--compression", "av1"})
                .status,
            0);
  {
    std::string f = read_bytes(d / "big.avif");
    for (size_t at = f.find("ispe"); at != std::string::npos; at = f.find("ispe", at + 4)) {
      put_be32_at(f, at + 8, 64);
      put_be32_at(f, at + 12, 64);
    }
    write_bytes(d / "lying.avif", f);
    table.emplace_back("lying.avif", "cannot read");
  }
  // A JPEG XL codestream header claiming 2^30 x 2^30: the size is coded in the bytes
  // after the signature, 30 bits each in the "large" form.
  write_bytes(d / "huge.jxl", std::string("\xFF\x0A\xFA\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00", 12));
  table.emplace_back("huge.jxl", "cannot read");
  // An SVG is drawn at the wanted size, so only measuring it meets its own huge size.
  write_bytes(d / "huge.svg",
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900000\" height=\"900000\"/>");
  const Result huge = run_morvex({"--size", (d / "huge.svg").string()});
  EXPECT_EQ(huge.status, 1);
  EXPECT_NE(huge.err.find("SVG picture is 900000x900000, beyond the limit"), std::string::npos)
      << huge.err;
  write_bytes(d / "broken.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect");
  table.emplace_back("broken.svg", "broken SVG");
  // A billion-element SVG squeezed by gzip into a small SVGZ.
  {
    std::string many = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">";
    for (int i = 0; i < 2000000; ++i) many += "<g>";
    write_bytes(d / "deep.svg", many);
    ASSERT_EQ(run({"gzip", "-9", "-n", (d / "deep.svg").string()}).status, 0);
    fs::rename(d / "deep.svg.gz", d / "deep.svgz");
    table.emplace_back("deep.svgz", "cannot read");
  }
  for (const auto& [file, says] : table) {
    SCOPED_TRACE(file);
    const fs::path out = d / "out.png";
    const Result r = run({"/usr/bin/time", "-f", "%M", "-o", (d / "peak").string(), MORVEX_BIN,
                          "-i", (d / file).string(), "-o", out.string(), "300", "200"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find((d / file).string() + ": cannot read: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_FALSE(fs::exists(out));
#ifndef TORBELK_SANITIZED  // ASan's shadow memory is not morvex's
    // time(1) puts "Command exited with non-zero status 1" before the figure.
    const std::string report = read_bytes(d / "peak");
    const size_t line = report.find_last_of('\n', report.size() - 2);
    EXPECT_LE(std::stol(report.substr(line == std::string::npos ? 0 : line + 1)), 256 * 1024)
        << "KiB at the peak";
#endif
  }
}

}  // namespace
