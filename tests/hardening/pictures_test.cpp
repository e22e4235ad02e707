// Broken and oversized pictures for the real morvex: every type it reads, cut
// short at sixteen points, with random bits flipped, and with headers that
// claim huge sizes. Each either converts or is refused cleanly: status 1 or 2
// (never a signal), one line on standard error, no OUT and no temporary file
// left, and at most 256 MiB of memory at its peak.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "hardening.h"
#include "support/process.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr long kCeilingKiB = 256 * 1024;

// The sample of each type, made once: 64 x 48, with detail for the coders.
struct Sample {
  const char* name;
  std::vector<std::string> make;  // ImageMagick's arguments before the output
};

void PrintTo(const Sample& s, std::ostream* os) {
  *os << s.name;
}

const std::vector<Sample>& samples() {
  static const std::vector<Sample> s = {
      {"png", {"-seed", "3", "plasma:"}},
      {"interlaced.png", {"-seed", "3", "plasma:", "-interlace", "PNG"}},
      {"jpg", {"-seed", "3", "plasma:", "-quality", "85"}},
      {"progressive.jpg", {"-seed", "3", "plasma:", "-interlace", "JPEG"}},
      {"gif", {"-seed", "3", "plasma:", "-colors", "32"}},
      {"tiff", {"-seed", "3", "plasma:", "-compress", "Zip"}},
      {"webp", {"-seed", "3", "plasma:", "-quality", "70"}},
      {"bmp", {"-seed", "3", "plasma:", "-type", "TrueColor"}},
      {"ico", {"-seed", "3", "plasma:", "-alpha", "on"}},
      {"xpm", {"-seed", "3", "plasma:", "-colors", "16"}},
  };
  return s;
}

std::string make_sample(const TempDir& dir, const Sample& s) {
  const std::string path = dir / (std::string("sample.") + s.name);
  std::vector<std::string> argv = {"convert-im6.q16", "-size", "64x48"};
  argv.insert(argv.end(), s.make.begin(), s.make.end());
  argv.push_back(path);
  auto r = testing_support::run(argv);
  if (r.status != 0) ADD_FAILURE() << "cannot make " << path << ": " << r.err;
  return path;
}

// Runs morvex on `bytes` into a new OUT of the given type and checks that
// the run converted or refused cleanly.
void expect_clean(const std::string& bytes, const char* out_type, const std::string& what) {
  SCOPED_TRACE(what);
  TempDir d;
  write_file(d / "in", bytes);
  const std::string out = d / (std::string("out.") + out_type);
  int status = -1;
  std::string err;
  const long peak =
      hardening::peak_kib({MORVEX_BIN, "-i", d / "in", "-o", out, "40", "30"}, &status, &err);
  ASSERT_TRUE(status == 0 || status == 1 || status == 2) << "status " << status << ": " << err;
  if (status == 0) {
    EXPECT_GT(std::filesystem::file_size(out), 0u);
    EXPECT_EQ(hardening::names_in(d.path()),
              (std::vector<std::string>{"in", "out." + std::string(out_type)}));
  } else {
    EXPECT_EQ(err.find("morvex: "), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << hardening::shown(err);
    EXPECT_EQ(hardening::names_in(d.path()), std::vector<std::string>{"in"});
  }
#ifndef TORBELK_SANITIZED  // ASan's shadow memory and quarantine are not morvex's
  EXPECT_GT(peak, 0);
  EXPECT_LE(peak, kCeilingKiB) << "KiB at the peak";
#else
  (void)peak;
#endif
}

const char* const kOutTypes[] = {"png", "jpg", "bmp", "ico", "tiff"};

class HardeningPictures : public ::testing::TestWithParam<Sample> {
 protected:
  void SetUp() override { bytes_ = read_file(make_sample(dir_, GetParam())); }
  TempDir dir_;
  std::string bytes_;
};

TEST_P(HardeningPictures, CutShortAtSixteenPoints) {
  ASSERT_GT(bytes_.size(), 64u);
  for (size_t k = 0; k < 16; ++k) {
    // From the first byte to the last: headers, tables, pixel data and trailers.
    const size_t keep = k == 0 ? 1 : bytes_.size() * k / 16 - (k == 15 ? 1 : 0);
    expect_clean(bytes_.substr(0, keep), kOutTypes[k % 5], "kept " + std::to_string(keep));
  }
}

TEST_P(HardeningPictures, RandomBitFlips) {
  std::mt19937 random(7);
  for (int k = 0; k < 16; ++k) {
    std::string broken = bytes_;
    const int flips = 1 + k % 8;
    std::string where;
    for (int i = 0; i < flips; ++i) {
      const size_t at = random() % broken.size();
      broken[at] = static_cast<char>(broken[at] ^ (1 << random() % 8));
      where += " " + std::to_string(at);
    }
    expect_clean(broken, kOutTypes[k % 5], "flipped at" + where);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryType, HardeningPictures, ::testing::ValuesIn(samples()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::erase(n, '.');
                           return n;
                         });

// Headers that claim huge pictures, each built from a real sample.
uint32_t crc32(const std::string& bytes) {
  uint32_t c = 0xffffffff;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

void put_be(std::string& s, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s[at + i] = static_cast<char>(v >> (8 * (n - 1 - i)));
}
void put_le(std::string& s, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
uint32_t get_le(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string png_claiming(std::string png, uint32_t w, uint32_t h) {
  put_be(png, 16, w, 4);
  put_be(png, 20, h, 4);
  put_be(png, 29, crc32(png.substr(12, 17)), 4);
  return png;
}

std::string jpeg_claiming(std::string jpg, uint32_t w, uint32_t h) {
  // The start-of-frame marker (baseline or progressive): height, then width.
  for (size_t i = 2; i + 9 < jpg.size(); ++i) {
    if (jpg[i] == '\xff' && (jpg[i + 1] == '\xc0' || jpg[i + 1] == '\xc2')) {
      put_be(jpg, i + 5, h, 2);
      put_be(jpg, i + 7, w, 2);
      return jpg;
    }
  }
  ADD_FAILURE() << "no SOF marker";
  return jpg;
}

std::string bmp_claiming(std::string bmp, uint32_t w, uint32_t h) {
  put_le(bmp, 18, w, 4);
  put_le(bmp, 22, h, 4);
  return bmp;
}

std::string gif_claiming(std::string gif, uint32_t screen, uint32_t frame) {
  put_le(gif, 6, screen, 2);
  put_le(gif, 8, screen, 2);
  // The first image descriptor, after the global colour table and any extensions.
  size_t at = 13;
  if (static_cast<unsigned char>(gif[10]) & 0x80) at += 3u << ((gif[10] & 7) + 1);
  while (at < gif.size() && gif[at] == '!') {
    at += 2;
    while (at < gif.size() && gif[at] != 0) at += 1 + static_cast<unsigned char>(gif[at]);
    ++at;
  }
  if (at + 9 >= gif.size() || gif[at] != ',') {
    ADD_FAILURE() << "no image descriptor";
    return gif;
  }
  put_le(gif, at + 5, frame, 2);
  put_le(gif, at + 7, frame, 2);
  return gif;
}

std::string tiff_claiming(std::string tif, uint32_t w, uint32_t h) {
  // Little-endian, as ImageMagick writes: ImageWidth (256) and ImageLength (257).
  const uint32_t ifd = get_le(tif, 4, 4);
  const uint32_t count = get_le(tif, ifd, 2);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const uint32_t tag = get_le(tif, e, 2);
    if (tag != 256 && tag != 257) continue;
    put_le(tif, e + 2, 4, 2);  // as a LONG
    put_le(tif, e + 4, 1, 4);
    put_le(tif, e + 8, tag == 256 ? w : h, 4);
  }
  return tif;
}

std::string webp_claiming(std::string webp, uint32_t w, uint32_t h) {
  // A lossy picture's frame header: 14-bit sizes after the start code 9d 01 2a.
  const size_t code = webp.find("\x9d\x01\x2a");
  if (code == std::string::npos) {
    ADD_FAILURE() << "no VP8 start code";
    return webp;
  }
  put_le(webp, code + 3, w, 2);
  put_le(webp, code + 5, h, 2);
  return webp;
}

std::string ico_claiming(std::string ico, uint32_t w, uint32_t h) {
  // The first entry's bitmap header; an icon's height counts its mask twice.
  const uint32_t at = get_le(ico, 6 + 12, 4);
  if (ico.compare(at, 4, "\x89PNG") == 0)
    return ico.substr(0, at) + png_claiming(ico.substr(at), w, h);
  put_le(ico, at + 4, w, 4);
  put_le(ico, at + 8, uint64_t{h} * 2, 4);
  return ico;
}

std::string xpm_claiming(const std::string& xpm, const std::string& values) {
  const size_t open = xpm.find('"');
  const size_t close = xpm.find('"', open + 1);
  return xpm.substr(0, open + 1) + values + xpm.substr(close);
}

TEST(HardeningHugeClaims, EveryTypeIsRefusedBeforeItsPixels) {
  TempDir dir;
  auto sample = [&](const char* name) {
    for (const Sample& s : samples()) {
      if (std::string(s.name) == name) return read_file(make_sample(dir, s));
    }
    return std::string();
  };
  const std::string png = sample("png"), ipng = sample("interlaced.png"), jpg = sample("jpg"),
                    pjpg = sample("progressive.jpg"), gif = sample("gif"), tif = sample("tiff"),
                    webp = sample("webp"), bmp = sample("bmp"), ico = sample("ico"),
                    xpm = sample("xpm");
  struct Claim {
    std::string what, bytes;
  } claims[] = {
      {"PNG 2^31-1 x 2^31-1", png_claiming(png, 0x7fffffff, 0x7fffffff)},
      {"PNG 100000 x 1", png_claiming(png, 100000, 1)},
      {"PNG 16384 x 16385", png_claiming(png, 16384, 16385)},
      {"interlaced PNG 16384 x 5462", png_claiming(ipng, 16384, 5462)},
      {"interlaced PNG 65535 x 1024", png_claiming(ipng, 65535, 1024)},
      {"JPEG 65535 x 65535", jpeg_claiming(jpg, 65535, 65535)},
      {"JPEG 16000 x 16000", jpeg_claiming(jpg, 16000, 16000)},
      {"progressive JPEG 16000 x 16000", jpeg_claiming(pjpg, 16000, 16000)},
      {"progressive JPEG 65535 x 4000", jpeg_claiming(pjpg, 65535, 4000)},
      {"GIF 65535 x 65535", gif_claiming(gif, 65535, 65535)},
      {"GIF frame 16000 x 16000", gif_claiming(gif, 64, 16000)},
      {"GIF frame 16384 x 16384", gif_claiming(gif, 64, 16384)},
      {"TIFF 2^31 x 2^31", tiff_claiming(tif, 0x80000000, 0x80000000)},
      {"TIFF 16000 x 16000", tiff_claiming(tif, 16000, 16000)},
      {"TIFF 1 x 2^32-1", tiff_claiming(tif, 1, 0xffffffff)},
      {"WebP 16383 x 16383", webp_claiming(webp, 16383, 16383)},
      {"WebP 16383 x 8000", webp_claiming(webp, 16383, 8000)},
      {"BMP 2^31-1 x 1", bmp_claiming(bmp, 0x7fffffff, 1)},
      {"BMP 16000 x 16000", bmp_claiming(bmp, 16000, 16000)},
      {"BMP 64 x -2^31", bmp_claiming(bmp, 64, 0x80000000)},
      {"BMP -64 x 48", bmp_claiming(bmp, static_cast<uint32_t>(-64), 48)},
      {"ICO 2^31-1 x 2^30", ico_claiming(ico, 0x7fffffff, 0x40000000)},
      {"ICO 16000 x 16000", ico_claiming(ico, 16000, 16000)},
      {"ICO with 65535 entries",
       [&] {
         std::string s = ico;
         put_le(s, 4, 65535, 2);
         return s;
       }()},
      {"XPM 100000 x 100000", xpm_claiming(xpm, "100000 100000 16 1")},
      {"XPM 16000 x 16000", xpm_claiming(xpm, "16000 16000 16 1")},
      {"XPM 2^24 colours", xpm_claiming(xpm, "64 48 16777216 1")},
      {"XPM 2^64 x 1", xpm_claiming(xpm, "18446744073709551616 1 16 1")},
  };
  for (size_t i = 0; i < std::size(claims); ++i) {
    expect_clean(claims[i].bytes, kOutTypes[i % 5], claims[i].what);
  }
}

// A claim just inside morvex's buffer budget is refused only after the whole
// buffer has been taken; the budget leaves room for the rest of the process.
// The GIF case is the worst: a 1 KiB file whose first frame claims
// 16383 x 16383 on a 64 x 48 canvas.
TEST(HardeningHugeClaims, ClaimsJustInsideTheBudgetStayUnderTheCeiling) {
  TempDir dir;
  auto sample = [&](const char* name) {
    for (const Sample& s : samples()) {
      if (std::string(s.name) == name) return read_file(make_sample(dir, s));
    }
    return std::string();
  };
  struct Claim {
    std::string what, bytes;
  } claims[] = {
      {"GIF frame 16383 x 16383", gif_claiming(sample("gif"), 64, 16383)},
      {"WebP 9450 x 9450", webp_claiming(sample("webp"), 9450, 9450)},
  };
  for (const Claim& c : claims) expect_clean(c.bytes, "png", c.what);
}

}  // namespace
