// Hostile pictures kept as regressions (morvex/tests/hostile/), and the memory promise:
// the whole process stays under 256 MiB on the worst input of each decoder and encoder.
#include <gtest/gtest.h>

#include <cstdint>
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

// morvex (or the command `before` starts it with) under time(1): its result, and its peak
// resident size in KiB.
Result convert_measured(const fs::path& in, const fs::path& out, const std::string& w,
                        const std::string& h, long* peak_kib,
                        const std::vector<std::string>& before = {MORVEX_BIN}) {
  const fs::path peak = out.parent_path() / "peak";
  std::vector<std::string> argv{"/usr/bin/time", "-f", "%M", "-o", peak.string()};
  argv.insert(argv.end(), before.begin(), before.end());
  argv.insert(argv.end(), {"-i", in.string(), "-o", out.string(), w, h});
  const Result r = run(argv);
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

// A lossless WebP of one colour at any size, in a few bytes: no transform, no colour
// cache, and five Huffman codes of a single symbol each, so that no pixel costs a bit.
std::string one_colour_lossless_webp(uint32_t width, uint32_t height) {
  std::string bits;  // least significant bit first, as the format packs them
  auto put = [&bits](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bits += char('0' + ((v >> i) & 1));
  };
  put(0x2F, 8), put(width - 1, 14), put(height - 1, 14), put(0, 1), put(0, 3);
  put(0, 1), put(0, 1), put(0, 1);  // no transform, no colour cache, one group of codes
  for (const uint32_t symbol : {40u, 120u, 200u, 255u, 0u})  // green, red, blue, alpha, distance
    put(1, 1), put(0, 1), put(1, 1), put(symbol, 8);         // one symbol, of 8 bits
  std::string data;
  for (size_t at = 0; at < bits.size(); at += 8) {
    uint8_t byte = 0;
    for (size_t i = 0; i < 8 && at + i < bits.size(); ++i) byte |= uint8_t(bits[at + i] - '0') << i;
    data += char(byte);
  }
  if (data.size() % 2) data += '\0';
  auto le32 = [](uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  const std::string chunk = "VP8L" + le32(uint32_t(data.size())) + data;
  return "RIFF" + le32(uint32_t(4 + chunk.size())) + "WEBP" + chunk;
}

uint64_t be_at(const std::string& f, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | uint8_t(f[at + i]);
  return v;
}
void put_be_at(std::string& f, size_t at, size_t n, uint64_t v) {
  for (size_t i = 0; i < n; ++i) f[at + i] = char(v >> (8 * (n - 1 - i)));
}

// A HEIF (a meta box before the picture's data, as heif-enc writes them) with `extra`
// added at the end of its meta box, the offsets of its item locations moved to match.
std::string heif_with_more_in_meta(std::string f, const std::string& extra) {
  const size_t meta = f.find("meta") - 4, meta_size = be_at(f, meta, 4);
  const size_t iloc = f.find("iloc", meta) - 4;
  const int version = uint8_t(f[iloc + 8]);
  size_t p = iloc + 12;
  const size_t offset_size = uint8_t(f[p]) >> 4, length_size = uint8_t(f[p]) & 15,
               base_size = uint8_t(f[p + 1]) >> 4,
               index_size = version >= 1 ? uint8_t(f[p + 1]) & 15 : 0,
               id_size = version < 2 ? 2 : 4;
  p += 2;
  const uint64_t items = be_at(f, p, id_size);
  p += id_size;
  for (uint64_t i = 0; i < items; ++i) {
    p += id_size;
    const int method = version >= 1 ? uint8_t(f[p + 1]) & 15 : 0;
    p += (version >= 1 ? 2 : 0) + 2;
    if (method == 0 && base_size) put_be_at(f, p, base_size, be_at(f, p, base_size) + extra.size());
    p += base_size;
    const uint64_t extents = be_at(f, p, 2);
    p += 2;
    for (uint64_t e = 0; e < extents; ++e) {
      p += index_size;
      if (method == 0 && !base_size)
        put_be_at(f, p, offset_size, be_at(f, p, offset_size) + extra.size());
      p += offset_size + length_size;
    }
  }
  put_be_at(f, meta, 4, meta_size + extra.size());
  f.insert(meta + meta_size, extra);
  return f;
}

// A HEIF whose first picture stored in the file has 32 extents instead of its one, each
// the whole file long, padded with a free box to `size` bytes. The item locations are
// written again (version 1, fields of 4 bytes), the others' offsets moved to match.
std::string heif_with_extents_of_the_whole_file(const std::string& f, size_t size) {
  struct Item {
    uint64_t id, method, base;
    std::vector<std::pair<uint64_t, uint64_t>> extents;
  };
  const size_t meta = f.find("meta") - 4, iloc = f.find("iloc", meta) - 4;
  const size_t iloc_size = be_at(f, iloc, 4);
  const int version = uint8_t(f[iloc + 8]);
  size_t p = iloc + 12;
  const size_t offset_size = uint8_t(f[p]) >> 4, length_size = uint8_t(f[p]) & 15,
               base_size = uint8_t(f[p + 1]) >> 4,
               index_size = version >= 1 ? uint8_t(f[p + 1]) & 15 : 0,
               id_size = version < 2 ? 2 : 4;
  p += 2;
  std::vector<Item> items(be_at(f, p, id_size));
  p += id_size;
  for (Item& item : items) {
    item.id = be_at(f, p, id_size);
    p += id_size;
    item.method = version >= 1 ? be_at(f, p, 2) & 15 : 0;
    p += (version >= 1 ? 2 : 0) + 2;
    item.base = be_at(f, p, base_size);
    p += base_size;
    for (uint64_t e = be_at(f, p, 2); p += 2, e > 0; --e) {
      p += index_size;
      item.extents.emplace_back(be_at(f, p, offset_size), be_at(f, p + offset_size, length_size));
      p += offset_size + length_size;
    }
  }
  auto written = [](const std::vector<Item>& all) {
    std::string body = std::string("\1\0\0\0\x44\x40", 6) + "..";
    put_be_at(body, 6, 2, all.size());
    for (const Item& item : all) {
      std::string head(12, '\0');
      put_be_at(head, 0, 2, item.id);
      put_be_at(head, 2, 2, item.method);
      put_be_at(head, 6, 4, item.base);
      put_be_at(head, 10, 2, item.extents.size());
      body += head;
      for (const auto& [offset, length] : item.extents) {
        std::string extent(8, '\0');
        put_be_at(extent, 0, 4, offset);
        put_be_at(extent, 4, 4, length);
        body += extent;
      }
    }
    std::string box = "....iloc" + body;
    put_be_at(box, 0, 4, box.size());
    return box;
  };
  for (Item& item : items)
    if (item.method == 0) {
      item.base = 0;
      item.extents.assign(32, {0, size});
      break;
    }
  const size_t delta = written(items).size() - iloc_size;
  for (Item& item : items)
    if (item.method == 0 && item.extents.size() < 32) item.base += delta;
  std::string out = f.substr(0, iloc) + written(items) + f.substr(iloc + iloc_size);
  put_be_at(out, meta, 4, be_at(f, meta, 4) + delta);
  std::string pad = "....free" + std::string(size - out.size() - 8, '\0');
  put_be_at(pad, 0, 4, pad.size());
  return out + pad;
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
      // A lossless JPEG XL of 1024 x 1024 with 90 extra channels of one value each (made
      // with libjxl's encoder): libjxl holds every channel whole, 350 MB.
      {"extra-channels-beyond-budget.jxl", "needs more than the 240 MiB"},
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

// What each library holds beyond our own buffers, counted before it is asked to decode.
TEST(HostilePictures, LibrariesHoldingsCountedBeforeDecoding) {
  TempDir dir;
  // libwebp's lossless decoder holds the whole stored picture as 32-bit ARGB, whatever
  // size it is scaled to: 16383 x 16383 (1 GiB) from a few bytes, to 64 x 64. The same
  // form at 300 x 200 converts, in its one colour.
  morvex_test::write_bytes(dir / "small.webp", one_colour_lossless_webp(300, 200));
  morvex_test::write_bytes(dir / "huge.webp", one_colour_lossless_webp(16383, 16383));
  const fs::path small_out = dir / "small.png";
  long peak = 0;
  Result r = convert_measured(dir / "small.webp", small_out, "64", "64", &peak);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(morvex_test::identify("%w %h %[pixel:p{5,5}]", small_out.string()),
            "64 64 srgb(120,40,200)");

  // librsvg keeps each named result of a filter as a surface of its region, clipped to
  // the whole picture whichever band or strip is drawn: ten of them at 2048 x 2048 took
  // 1.1 GB on six threads. The same document drawn at 256 x 256 converts.
  std::string filter =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
      "<filter id=\"f\">";
  for (int i = 0; i < 10; ++i)
    filter += "<feFlood flood-color=\"#0" + std::to_string(i) + "0\" result=\"r" +
              std::to_string(i) + "\"/>";
  filter +=
      "<feMerge><feMergeNode in=\"r9\"/></feMerge></filter>"
      "<rect width=\"100%\" height=\"100%\" filter=\"url(#f)\"/></svg>";
  morvex_test::write_bytes(dir / "filters.svg", filter);
  r = convert_measured(dir / "filters.svg", dir / "filters.png", "256", "256", &peak);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(morvex_test::identify("%w %h %[pixel:p{5,5}]", (dir / "filters.png").string()),
            "256 256 srgba(0,153,0,1)");

  // libheif parses every box of the meta box, the ones it never uses too: iloc boxes
  // beyond the first, of 20000 item locations with 32 extents each in six bytes (fields
  // of size 0 read nothing), held 876 MB for 27 of them in 3.3 MB. The picture with one
  // such box converts, to the same pixels as without it.
  morvex_test::magick({"-size", "64x48", "xc:#20c040", (dir / "src.png").string()});
  ASSERT_EQ(
      run({"heif-enc", "-q", "90", (dir / "src.png").string(), "-o", (dir / "src.heic").string()})
          .status,
      0);
  std::string locations;
  for (int i = 0; i < 20000; ++i) locations += std::string("\xEA\x60\0\0\0\x20", 6);
  const std::string body = std::string("\0\0\0\0\0\0\x4E\x20", 8) + locations;
  std::string iloc = "....iloc" + body;
  put_be_at(iloc, 0, 4, iloc.size());
  std::string many;
  for (int i = 0; i < 27; ++i) many += iloc;
  morvex_test::write_bytes(dir / "one-iloc-more.heic",
                           heif_with_more_in_meta(read_bytes(dir / "src.heic"), iloc));
  morvex_test::write_bytes(dir / "iloc-boxes.heic",
                           heif_with_more_in_meta(read_bytes(dir / "src.heic"), many));
  r = convert_measured(dir / "one-iloc-more.heic", dir / "one.png", "64", "48", &peak);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(morvex_test::run_morvex(
                {"-i", (dir / "src.heic").string(), "-o", (dir / "plain.png").string(), "64", "48"})
                .status,
            0);
  EXPECT_EQ(morvex_test::identify("%#", (dir / "one.png").string()),
            morvex_test::identify("%#", (dir / "plain.png").string()));

  // The same document gzipped: its markup is read inflated.
  ASSERT_EQ(run({"gzip", "-k", "-S", "z", (dir / "filters.svg").string()}).status, 0);
  // A picture's data in 32 extents, each the whole 16 MiB file: libheif copies them all
  // out of the file (512 MiB) as it reads the boxes.
  morvex_test::write_bytes(dir / "extents.heic", heif_with_extents_of_the_whole_file(
                                                     read_bytes(dir / "src.heic"), 16 << 20));

  struct Case {
    const char* file;
    const char* w;
    const char* h;
  } cases[] = {
      {"iloc-boxes.heic", "64", "48"}, {"extents.heic", "64", "48"},     {"huge.webp", "64", "64"},
      {"filters.svg", "2048", "2048"}, {"filters.svgz", "2048", "2048"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path out = dir / (std::string(c.file) + ".png");
    r = convert_measured(dir / c.file, out, c.w, c.h, &peak);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find((dir / c.file).string() + ": cannot read: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("needs more than the 240 MiB"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    expect_within_promise(peak);
  }
  // libheif reads a HEIF's boxes for its size alone too.
  for (const char* file : {"iloc-boxes.heic", "extents.heic"}) {
    SCOPED_TRACE(file);
    r = morvex_test::run_morvex({"--size", (dir / file).string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("reading this HEIF's boxes needs more than the 240 MiB"),
              std::string::npos)
        << r.err;
  }
}

// The process's data limit stops what no prediction counted: with the budget lifted (a
// knob of the test build only), the WebP's 1 GiB of ARGB is refused to libwebp itself,
// and morvex ends with a message instead of taking the memory.
TEST(HostilePictures, DataLimitAloneStopsAnAllocationNothingPredicted) {
#ifdef TORBELK_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory is private writable memory too: no limit";
#endif
  TempDir dir;
  morvex_test::write_bytes(dir / "huge.webp", one_colour_lossless_webp(16383, 16383));
  const fs::path out = dir / "out.png";
  long peak = 0;
  const Result r = convert_measured(dir / "huge.webp", out, "64", "64", &peak,
                                    {"env", "MORVEX_UNBUDGETED=1", MORVEX_ESCAPE_BIN});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find((dir / "huge.webp").string() + ": out of memory"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("needs more than"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_LE(peak, 480 * 1024) << "KiB at the peak";
}

}  // namespace

namespace {

// What the SVG libraries do not free: nothing of ours is left when morvex ends (in the
// sanitizer build, any leak the leak checker finds fails the conversion). Internal
// entities, whose raw values libxml2 keeps where librsvg never frees them; text drawn
// large enough to be drawn in strips, each strip's thread making a font map of its own;
// text wider than cairo's surfaces, drawn a tile of columns at a time.
TEST(HostilePictures, SvgLibrariesLeaveNoLeakOfOurs) {
  TempDir dir;
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" ";
  struct Case {
    const char* name;
    std::string document;
    const char* w;
    const char* h;
  } cases[] = {
      {"entities.svg",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY a \"x\"><!ENTITY ns "
       "\"http://www.w3.org/2000/svg\">]>\n<svg xmlns=\"&ns;\" width=\"40\" height=\"40\">"
       "<rect width=\"40\" height=\"40\" fill=\"#204080\"/><text y=\"20\">&a;&a;</text></svg>",
       "40", "40"},
      {"tall-text.svg",
       svg +
           "width=\"200\" height=\"4000\"><rect width=\"200\" height=\"4000\" fill=\"#204080\"/>" +
           "<text x=\"10\" y=\"100\" font-size=\"40\">Text</text>" +
           "<text x=\"10\" y=\"3900\" font-size=\"40\">Text</text></svg>",
       "400", "8000"},
      {"wide-text.svg",
       svg + "width=\"4000\" height=\"7\"><rect width=\"4000\" height=\"7\" fill=\"#204080\"/>" +
           "<text x=\"3200\" y=\"6\" font-size=\"6\">Across the join</text></svg>",
       "40000", "70"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morvex_test::write_bytes(dir / c.name, c.document);
    const fs::path out = dir / (std::string(c.name) + ".png");
    const Result r =
        morvex_test::run_morvex({"-i", (dir / c.name).string(), "-o", out.string(), c.w, c.h});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // ImageMagick reads no picture 40000 pixels wide: that one is read back by morvex.
    const fs::path shown = std::string(c.w) == "40000" ? dir / "narrowed.png" : out;
    if (shown != out) {
      ASSERT_EQ(
          morvex_test::run_morvex({"-i", out.string(), "-o", shown.string(), "4000", "7"}).status,
          0);
    }
    EXPECT_EQ(morvex_test::identify("%[pixel:p{1,1}]", shown.string()), "srgba(32,64,128,1)");
  }
}

}  // namespace

#ifdef TORBELK_SANITIZED
#include <sanitizer/lsan_interface.h>

#include "codec_table.h"

namespace {

// The same text drawn in this process, as a fuzz target draws each input, and checked
// for leaks once the picture is gone: pango makes a font map for every thread that draws
// text, torn down only when that thread ends, so text is drawn on the calling thread.
TEST(HostilePictures, SvgTextLeavesNothingOnceThePictureIsGone) {
  const std::string text =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"4000\">"
      "<text x=\"10\" y=\"100\" font-size=\"40\">Text</text>"
      "<text x=\"10\" y=\"3900\" font-size=\"40\">Text</text></svg>";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  for (int round = 0; round < 2; ++round) {  // the first draws what is kept for good
    morvex::Budget budget;
    morvex::Picture picture = morvex::read_as(morvex::FileType::kSvg, bytes, {400, 8000}, budget);
    for (uint32_t y = 0; y < picture.rows->layout().height; ++y) picture.rows->next_row();
  }
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}

}  // namespace
#endif
