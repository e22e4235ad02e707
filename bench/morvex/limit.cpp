// The limit a converter of each type can reach: the fastest decode a Debian library (or a
// plain parser) offers, then the fastest encode that gives the same output, in one
// single-threaded, statically linked process. Built and run by bench.py.
//
//   limit run  IN DECODE  PIXELS ENCODE OUT   decode IN (all of it, every frame), then
//                                             encode PIXELS (the output's size) into OUT
//   limit pick PIXELS Q                       the fastest PNG filter and libdeflate level
//                                             whose IDAT is no bigger than zlib at Q with
//                                             the adaptive filter: prints "FILTER LEVEL"
//   limit frames GIF RAW                      a GIF's frames as indices and palettes, for
//                                             the gif encoder
//
// DECODE: png | bmp | xpm | tiff | gif | ico | jpg:M (libjpeg at the DCT scale M/8) |
//         webp:W:H (libwebp scaling while it decodes, as dwebp -scale)
// ENCODE: png:FILTER:LEVEL (FILTER 0-4 fixed, 5 adaptive) | jpg:Q:H (H 1: 4:4:4, 2: 4:2:0)
//         | tiff:Q | bmp | ico | gif
// PIXELS: a PAM (8-bit, 1-4 channels), or for gif the RAW of `limit frames`.
#include <cstdio>
// (jpeglib.h needs FILE first)
#include <gif_lib.h>
#include <jpeglib.h>
#include <libdeflate.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Nothing is unwound or freed on this path; the process ends with status 1. The noreturn mark lets
// a function such as unfilter end in a call to it.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "limit: %s\n", why.c_str());
  std::exit(1);
}

Bytes slurp(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) die(std::string("cannot open ") + path);
  Bytes b;
  uint8_t buf[1 << 16];
  // Reads in 64 KiB pieces until fread returns 0, so the size need not be known beforehand, and an
  // empty file gives an empty vector.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

void spill(const char* path, const Bytes& b) {
  FILE* f = std::fopen(path, "wb");
  // fclose belongs to the check because buffered bytes may reach the disk only there, so a full
  // disk can first show up at that point. An empty buffer passes and leaves an empty file.
  if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0)
    die(std::string("cannot write ") + path);
}

// Rows run top to bottom with no padding, so pixel (x, y) starts at (y * w + x) * ch. With w = 10
// and ch = 3, pixel (2, 1) starts at byte 36.
struct Image {
  uint32_t w = 0, h = 0;
  int ch = 0;  // 1-4 (grey, grey+alpha, RGB, RGBA), 8 bits
  Bytes px;
};

uint32_t be32(const uint8_t* p) {
  // The top byte is widened to unsigned first, since shifting a byte of 128 or more by 24 would
  // overflow an int.
  return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
}
uint16_t le16(const uint8_t* p) {
  return uint16_t(p[1] << 8 | p[0]);
}
void put32be(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put32le(Bytes& b, uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(uint8_t(v >> s));
}
void put16le(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8));
}

Image read_pam(const Bytes& b) {
  Image im;
  size_t at = 0;
  int maxval = 255;
  while (at < b.size()) {
    const size_t end =
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()).find('\n', at);
    const std::string line(b.begin() + long(at), b.begin() + long(end));
    // The position moves past the newline before the ENDHDR test, so after the break it is at the
    // first pixel byte.
    at = end + 1;
    if (line.rfind("WIDTH ", 0) == 0) im.w = uint32_t(std::stoul(line.substr(6)));
    if (line.rfind("HEIGHT ", 0) == 0) im.h = uint32_t(std::stoul(line.substr(7)));
    if (line.rfind("DEPTH ", 0) == 0) im.ch = std::stoi(line.substr(6));
    if (line.rfind("MAXVAL ", 0) == 0) maxval = std::stoi(line.substr(7));
    if (line == "ENDHDR") break;
  }
  if (maxval != 255 || im.ch < 1 || im.ch > 4) die("PAM: 8-bit, 1-4 channels only");
  im.px.assign(b.begin() + long(at), b.begin() + long(at + size_t(im.w) * im.h * im.ch));
  return im;
}

// ---------------------------------------------------------------- PNG

template <int kBpp>
void unfilter_row(uint8_t type, uint8_t* r, const uint8_t* p, size_t n) {
  // Works in place from left to right: r[i - kBpp] has already been restored when it is read, and
  // p must be the restored row above. The pixel size is a template parameter so that each size
  // gets its own loops with a constant distance. Type 0 needs no work and falls to the default.
  switch (type) {
    case 1:
      // The first pixel has no left neighbour and is stored as it is. With kBpp 1, the bytes 10,
      // 5, 250 become 10, 15, 9, as 15 + 250 wraps modulo 256.
      for (size_t i = kBpp; i < n; ++i) r[i] = uint8_t(r[i] + r[i - kBpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) r[i] = uint8_t(r[i] + p[i]);
      break;
    case 3:
      for (size_t i = 0; i < kBpp; ++i) r[i] = uint8_t(r[i] + (p[i] >> 1));
      // The sum is taken as an int before halving, so 200 and 100 average to 150 instead of
      // wrapping first.
      for (size_t i = kBpp; i < n; ++i) r[i] = uint8_t(r[i] + ((r[i - kBpp] + p[i]) >> 1));
      break;
    case 4:
      // With left and upper-left both zero, the Paeth choice below always comes to the byte above,
      // so the first pixel needs only an addition.
      for (size_t i = 0; i < kBpp; ++i) r[i] = uint8_t(r[i] + p[i]);
      for (size_t i = kBpp; i < n; ++i) {
        const int a = r[i - kBpp], b = p[i], c = p[i - kBpp];
        // These are the distances of a + b - c from a, b and c. For a = 100, b = 50, c = 60 they
        // are 10, 40 and 30, so a is the prediction. Ties must go to a, then b, then c, or the
        // decoded bytes would differ from the encoder's.
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        r[i] = uint8_t(r[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
      }
      break;
    default:
      break;
  }
}

// Turns the run-time pixel size into the template argument. The sizes are 1 to 4 channels of one
// byte and the same of two bytes, which gives 1, 2, 3, 4, 6 and 8.
void unfilter(int bpp, uint8_t type, uint8_t* r, const uint8_t* p, size_t n) {
  switch (bpp) {
    case 1:
      return unfilter_row<1>(type, r, p, n);
    case 2:
      return unfilter_row<2>(type, r, p, n);
    case 3:
      return unfilter_row<3>(type, r, p, n);
    case 4:
      return unfilter_row<4>(type, r, p, n);
    case 6:
      return unfilter_row<6>(type, r, p, n);
    case 8:
      return unfilter_row<8>(type, r, p, n);
    default:
      die("PNG: pixel size");
  }
}

// 8 or 16 bits, grey/RGB with or without alpha, not interlaced: IDAT inflated at once by
// libdeflate, rows unfiltered in place. Returns the rows with their filter bytes.
Bytes decode_png(const uint8_t* b, size_t size, uint32_t* w_out = nullptr,
                 uint32_t* h_out = nullptr, int* ch_out = nullptr) {
  // 33 bytes are the 8-byte signature and the whole IHDR chunk (12 bytes of framing, 13 of data),
  // so the fixed offsets read below, up to 28, lie inside the buffer.
  if (size < 33 || std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) != 0) die("PNG: signature");
  const uint32_t w = be32(b + 16), h = be32(b + 20);
  const int depth = b[24], type = b[25];
  // Palette images (type 3) and unknown types map to 0 and are rejected on the next line, together
  // with interlaced ones, which byte 28 marks.
  const int ch = type == 0 ? 1 : type == 4 ? 2 : type == 2 ? 3 : type == 6 ? 4 : 0;
  if (!ch || (depth != 8 && depth != 16) || b[28] != 0) die("PNG: kind not handled");
  Bytes joined;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence the step of 12 +
  // n. The IDAT chunks are pieces of one zlib stream cut at arbitrary places, so they must be
  // joined in file order before inflating.
  for (size_t at = 8; at + 12 <= size;) {
    const uint32_t n = be32(b + at);
    if (std::memcmp(b + at + 4, "IDAT", 4) == 0)
      joined.insert(joined.end(), b + at + 8, b + at + 8 + n);
    at += 12 + size_t(n);
  }
  const int bpp = ch * depth / 8;
  // The extra byte is the filter type in front of each row: a 100-pixel RGB row at 8 bits has n =
  // 300 and a stride of 301.
  const size_t n = size_t(w) * bpp, stride = n + 1;
  Bytes raw(stride * h);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t got = 0;
  // The exact output size is known from the header, so one call can inflate everything. The
  // comparison with got also rejects a stream that ends early.
  if (libdeflate_zlib_decompress(d, joined.data(), joined.size(), raw.data(), raw.size(), &got) !=
          LIBDEFLATE_SUCCESS ||
      got != raw.size())
    die("PNG: inflate");
  libdeflate_free_decompressor(d);
  // PNG filters treat the row above the first as zeros. Rows must go from top to bottom because
  // each one reads the restored row before it.
  const Bytes zero(n, 0);
  for (uint32_t y = 0; y < h; ++y)
    unfilter(bpp, raw[y * stride], &raw[y * stride + 1],
             y ? &raw[(y - 1) * stride + 1] : zero.data(), n);
  // The three outputs go together: a caller that passes w_out must pass the other two as well.
  if (w_out) *w_out = w, *h_out = h, *ch_out = ch;
  return raw;
}

uint64_t filter_into(const uint8_t* cur, const uint8_t* prev, size_t n, int bpp, int f,
                     uint8_t* out) {
  // Predictions come from the unfiltered cur and prev, so out must be a separate buffer; writing
  // over cur would spoil the left neighbours of later bytes.
  uint64_t cost = 0;
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= size_t(bpp) ? cur[i - bpp] : 0, b = prev[i],
              c = i >= size_t(bpp) ? prev[i - bpp] : 0;
    int pr = 0;
    if (f == 1) pr = a;
    if (f == 2) pr = b;
    if (f == 3) pr = (a + b) >> 1;
    if (f == 4) {
      const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
      pr = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    }
    const uint8_t v = uint8_t(cur[i] - pr);
    out[i] = v;
    // The byte counts as a signed distance from zero: 5 predicted as 10 gives 251, which costs 5.
    // Small sums tend to compress better, which is what the adaptive choice relies on.
    cost += v < 128 ? v : 256 - v;
  }
  return cost;
}

// Rows filtered by one filter, or (5) each by the one whose bytes sum smallest as signed.
Bytes png_filtered(const Image& im, int filter) {
  const size_t n = size_t(im.w) * im.ch;
  Bytes out((n + 1) * im.h), trial(n);
  const Bytes zero(n, 0);
  for (uint32_t y = 0; y < im.h; ++y) {
    const uint8_t* cur = &im.px[y * n];
    // The previous row is taken from the source image and not from out, which holds filtered
    // bytes.
    const uint8_t* prev = y ? cur - n : zero.data();
    uint8_t* o = &out[y * (n + 1)];
    if (filter < 5) {
      o[0] = uint8_t(filter);
      filter_into(cur, prev, n, im.ch, filter, o + 1);
      continue;
    }
    uint64_t best = UINT64_MAX;
    for (int f = 0; f < 5; ++f) {
      const uint64_t cost = filter_into(cur, prev, n, im.ch, f, trial.data());
      // The first filter always wins against the starting maximum, so the row is always filled; on
      // equal cost the lower filter number stays.
      if (cost < best) best = cost, o[0] = uint8_t(f), std::memcpy(o + 1, trial.data(), n);
    }
  }
  return out;
}

Bytes deflated(const Bytes& in, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  // The buffer starts at the worst-case size, so compression cannot run out of room, and is then
  // cut to the bytes written.
  Bytes out(libdeflate_zlib_compress_bound(c, in.size()));
  out.resize(libdeflate_zlib_compress(c, in.data(), in.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

size_t zlib_size(const Bytes& in, int level) {
  // Zeroed allocator fields make zlib use its default malloc and free.
  z_stream z{};
  // 15 window bits select the 32 KiB window with the zlib wrapper, the same wrapper deflated()
  // writes, so the two sizes can be compared directly.
  deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  // Room for deflateBound bytes lets the single Z_FINISH call complete the stream without a loop.
  Bytes out(deflateBound(&z, uLong(in.size())));
  z.next_in = const_cast<Bytef*>(in.data()), z.avail_in = uInt(in.size());
  z.next_out = out.data(), z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  const size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

void chunk(Bytes& out, const char* type, const uint8_t* d, size_t n) {
  // The length counts the data alone, not the type or the CRC; decode_png adds those 12 bytes when
  // it steps over a chunk.
  put32be(out, uint32_t(n));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), d, d + n);
  put32be(out, libdeflate_crc32(libdeflate_crc32(0, type, 4), d, n));
}

Bytes encode_png(const Image& im, int filter, int level) {
  const Bytes idat = deflated(png_filtered(im, filter), level);
  // Indexed by channels - 1: grey 0, grey with alpha 4, RGB 2, RGBA 6, the reverse of the mapping
  // in decode_png.
  static constexpr uint8_t kTypes[] = {0, 4, 2, 6};
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, ihdr;
  put32be(ihdr, im.w), put32be(ihdr, im.h);
  ihdr.insert(ihdr.end(), {8, kTypes[im.ch - 1], 0, 0, 0});
  chunk(out, "IHDR", ihdr.data(), ihdr.size());
  chunk(out, "IDAT", idat.data(), idat.size());
  chunk(out, "IEND", nullptr, 0);
  return out;
}

// ---------------------------------------------------------------- BMP, ICO, XPM

void decode_bmp_at(const uint8_t* b, size_t size, size_t dib, size_t pixels, bool in_ico) {
  // dib is the offset of the info header and pixels that of the first stored row, both from b. BMP
  // and ICO differ only in how the callers find these two.
  const int32_t w = int32_t(le32(b + dib + 4)), h = int32_t(le32(b + dib + 8));
  const int bits = le16(b + dib + 14);
  // An icon's header height covers the colour rows and the mask rows together: a 32 x 32 icon
  // states 64, and 32 rows are decoded.
  const uint32_t rows = uint32_t(std::abs(h)) / (in_ico ? 2 : 1);
  // Stored rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits take 15 bytes, rounded up
  // to 16.
  const size_t stride = (size_t(w) * bits / 8 + 3) / 4 * 4;
  if (pixels + stride * rows > size || (bits != 24 && bits != 32)) die("BMP: kind not handled");
  const int bpp = bits / 8;
  Bytes rgba(size_t(w) * rows * 4);
  for (uint32_t y = 0; y < rows; ++y) {
    // A positive height means the rows are stored bottom first, so with 3 rows, output row 0 comes
    // from stored row 2. A negative height means top first.
    const uint8_t* r = b + pixels + stride * (h > 0 ? rows - 1 - y : y);
    uint8_t* o = &rgba[size_t(y) * w * 4];
    // Stored pixels are blue, green, red and are swapped to RGB; 24-bit pixels get an alpha of
    // 255.
    for (int32_t x = 0; x < w; ++x)
      o[4 * x] = r[bpp * x + 2], o[4 * x + 1] = r[bpp * x + 1], o[4 * x + 2] = r[bpp * x],
            o[4 * x + 3] = bpp == 4 ? r[4 * x + 3] : 255;
  }
  // The volatile copy makes one result byte observable, so the compiler may not drop the
  // conversion as unused work.
  volatile uint8_t keep = rgba[rgba.size() / 2];
  (void)keep;
}

void decode_bmp(const Bytes& b) {
  // 54 bytes are the 14-byte file header and the 40-byte info header; the pixel offset lies at
  // byte 10.
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') die("BMP: signature");
  decode_bmp_at(b.data(), b.size(), 14, le32(&b[10]), false);
}

void decode_ico(const Bytes& b) {
  // The directory's entries start after its 6-byte header. In an entry, the picture's byte size is
  // at 8 and its file offset at 12.
  const uint8_t* e = &b[6];  // the first entry
  const size_t at = le32(e + 12);
  // An icon picture is either a complete PNG or a bitmap without the BMP file header; the
  // signature tells which.
  if (std::memcmp(&b[at], "\x89PNG", 4) == 0) {
    decode_png(&b[at], le32(e + 8));
    return;
  }
  // The info header's first field is its own size, so the pixels follow directly after it, as a
  // 32-bit picture has no palette.
  decode_bmp_at(b.data(), b.size(), at, at + le32(&b[at]), true);
}

Bytes encode_bmp(const Image& im) {
  // Takes the first three channels of each pixel, so the image must be RGB or RGBA. Alpha is
  // dropped.
  const size_t stride = (size_t(im.w) * 3 + 3) / 4 * 4, image = stride * im.h;
  Bytes out = {'B', 'M'};
  put32le(out, uint32_t(54 + image)), put32le(out, 0), put32le(out, 54);
  put32le(out, 40), put32le(out, im.w), put32le(out, im.h), put16le(out, 1), put16le(out, 24);
  put32le(out, 0), put32le(out, uint32_t(image));
  // The last four header fields are the horizontal and vertical resolution in pixels per metre,
  // then two palette counts, which are zero because 24-bit pixels use no palette.
  for (int i = 0; i < 4; ++i) put32le(out, i < 2 ? 2835 : 0);
  // Zero filling also sets the padding at the end of each row, which the loop below never writes.
  out.resize(54 + image, 0);
  for (uint32_t y = 0; y < im.h; ++y) {
    const uint8_t* r = &im.px[size_t(im.h - 1 - y) * im.w * im.ch];
    uint8_t* o = &out[54 + stride * y];
    for (uint32_t x = 0; x < im.w; ++x)
      o[3 * x] = r[im.ch * x + 2], o[3 * x + 1] = r[im.ch * x + 1], o[3 * x + 2] = r[im.ch * x];
  }
  return out;
}

// One 32-bit BGRA picture with its transparency mask.
Bytes encode_ico(const Image& im) {
  // The mask has one bit per pixel and its rows are padded to 4 bytes: a width of 48 gives (48 +
  // 31) / 32 * 4 = 8. Like encode_bmp, this needs at least three channels.
  const size_t stride = size_t(im.w) * 4, mstride = (im.w + 31) / 32 * 4;
  const size_t image = stride * im.h, mask = mstride * im.h;
  Bytes out;
  put16le(out, 0), put16le(out, 1), put16le(out, 1);
  // The directory has one byte for each side, and a side of 256 wraps to 0, which the format reads
  // as 256. Larger sides do not fit.
  out.push_back(uint8_t(im.w)), out.push_back(uint8_t(im.h)), out.push_back(0), out.push_back(0);
  // The picture begins at 22, after the 6-byte header and the one 16-byte entry.
  put16le(out, 1), put16le(out, 32), put32le(out, uint32_t(40 + image + mask)), put32le(out, 22);
  // The height is doubled to count the mask rows too; decode_bmp_at halves it again.
  put32le(out, 40), put32le(out, im.w), put32le(out, im.h * 2), put16le(out, 1), put16le(out, 32);
  put32le(out, 0), put32le(out, uint32_t(image + mask));
  for (int i = 0; i < 4; ++i) put32le(out, 0);
  const size_t base = out.size();
  out.resize(base + image + mask, 0);
  for (uint32_t y = 0; y < im.h; ++y) {
    const uint8_t* r = &im.px[size_t(y) * im.w * im.ch];
    const uint32_t at = im.h - 1 - y;
    uint8_t* o = &out[base + stride * at];
    for (uint32_t x = 0; x < im.w; ++x) {
      const uint8_t* p = r + im.ch * x;
      o[4 * x] = p[2], o[4 * x + 1] = p[1], o[4 * x + 2] = p[0],
            o[4 * x + 3] = im.ch == 4 ? p[3] : 255;
      // A set bit means transparent, and the leftmost pixel is the highest bit: x = 10 sets 0x20
      // in byte 1. The other bits stay 0 from the resize.
      if (im.ch == 4 && p[3] == 0)
        out[base + image + mstride * at + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  }
  return out;
}

// XPM with "#RRGGBB" colours: the colour table by a 2-character lookup, then the pixels.
void decode_xpm(const Bytes& b) {
  std::vector<std::string> q;  // the quoted strings
  for (size_t at = 0; at < b.size(); ++at) {
    if (b[at] != '"') continue;
    const size_t end =
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()).find('"', at + 1);
    q.emplace_back(b.begin() + long(at) + 1, b.begin() + long(end));
    // Together with the loop's own step this skips the closing quote, which would otherwise be
    // taken for the next opening one.
    at = end;
  }
  unsigned w, h, colours, cpp;
  if (q.empty() || std::sscanf(q[0].c_str(), "%u %u %u %u", &w, &h, &colours, &cpp) != 4 || cpp > 2)
    die("XPM: header");
  // One entry for every 16-bit key, so a pixel is looked up by plain indexing with no hashing. The
  // key "AB" is 0x41 | 0x42 << 8 = 0x4241.
  std::vector<uint32_t> table(1 << 16, 0);
  for (unsigned i = 0; i < colours; ++i) {
    const std::string& s = q[1 + i];
    const unsigned key = cpp == 1 ? uint8_t(s[0]) : uint8_t(s[0]) | uint8_t(s[1]) << 8;
    // The search starts after the key characters, since '#' may itself be one of them. A colour
    // without '#', such as None, becomes black.
    const size_t hash = s.find('#', cpp);
    table[key] =
        hash == std::string::npos ? 0 : uint32_t(std::stoul(s.substr(hash + 1, 6), nullptr, 16));
  }
  Bytes rgb(size_t(w) * h * 3);
  for (unsigned y = 0; y < h; ++y) {
    // The strings are the header, then one per colour, then one per row, so row y is at 1 +
    // colours + y.
    const std::string& s = q[1 + colours + y];
    for (unsigned x = 0; x < w; ++x) {
      const unsigned key =
          cpp == 1 ? uint8_t(s[x]) : uint8_t(s[2 * x]) | uint8_t(s[2 * x + 1]) << 8;
      const uint32_t c = table[key];
      uint8_t* o = &rgb[(size_t(y) * w + x) * 3];
      o[0] = uint8_t(c >> 16), o[1] = uint8_t(c >> 8), o[2] = uint8_t(c);
    }
  }
  volatile uint8_t keep = rgb[rgb.size() / 2];
  (void)keep;
}

// ---------------------------------------------------------------- TIFF, JPEG, WebP, GIF

void decode_tiff(const char* path) {
  TIFF* t = TIFFOpen(path, "r");
  if (!t) die("TIFF: open");
  // One buffer serves all strips, each overwriting the one before. TIFFStripSize is the size of a
  // full strip, and the last may be shorter.
  Bytes strip(size_t(TIFFStripSize(t)));
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s)
    if (TIFFReadEncodedStrip(t, s, strip.data(), tmsize_t(strip.size())) < 0) die("TIFF: strip");
  TIFFClose(t);
}

void encode_tiff(const Image& im, int level, const char* path) {
  TIFF* t = TIFFOpen(path, "w");
  if (!t) die("TIFF: create");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, im.w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, im.h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, im.ch);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, im.ch >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  // The fourth or second channel must be declared as an extra sample, because the RGB and grey
  // photometrics account for only three and one.
  if (im.ch == 2 || im.ch == 4) {
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // The compression must be set before the level and the predictor, because libtiff knows those
  // two tags only once the codec is chosen.
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_ZIPQUALITY, level);
  TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  const size_t n = size_t(im.w) * im.ch;
  // The default strip height is worked out from the bytes in a row, so the width, channels and
  // depth have to be set by now.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  for (uint32_t y = 0; y < im.h; ++y)
    if (TIFFWriteScanline(t, const_cast<uint8_t*>(&im.px[y * n]), y, 0) < 0) die("TIFF: write");
  TIFFClose(t);
}

void decode_jpeg(const Bytes& b, int scale) {
  jpeg_decompress_struct d;
  jpeg_error_mgr e;
  // The standard error manager prints its message and exits the process on a fatal error, so the
  // calls below need no checks.
  d.err = jpeg_std_error(&e);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, b.data(), b.size());
  jpeg_read_header(&d, TRUE);
  // The scale must be set after the header is read and before decompression starts, which fixes
  // output_width and output_height. At 4/8 a 3000-pixel width decodes to 1500.
  d.scale_num = unsigned(scale), d.scale_denom = 8;
  // libjpeg can turn YCCK into CMYK but offers no conversion of either to RGB.
  if (d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK)
    d.out_color_space = JCS_CMYK;
  jpeg_start_decompress(&d);
  // Every scanline is decoded into this one row, so the picture is never held as a whole.
  Bytes row(size_t(d.output_width) * d.output_components);
  JSAMPROW r = row.data();
  while (d.output_scanline < d.output_height) jpeg_read_scanlines(&d, &r, 1);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
}

Bytes encode_jpeg(const Image& im, int q, int h) {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  // With a null start, libjpeg allocates the buffer and enlarges it as needed. Pointer and size
  // are final only after jpeg_finish_compress, and the caller must free the memory.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = im.w, c.image_height = im.h;
  c.input_components = im.ch >= 3 ? 3 : 1;
  c.in_color_space = im.ch >= 3 ? JCS_RGB : JCS_GRAYSCALE;
  // The defaults depend on in_color_space and reset quality and sampling, so this call goes after
  // the former and before the latter.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, q, TRUE);
  // Only luma is changed and chroma stays at 1 x 1, so 2 gives chroma half the resolution both
  // ways (4:2:0) and 1 gives full resolution (4:4:4).
  if (im.ch >= 3) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = h;
  jpeg_start_compress(&c, TRUE);
  Bytes row(size_t(im.w) * 3);
  while (c.next_scanline < c.image_height) {
    const uint8_t* src = &im.px[size_t(c.next_scanline) * im.w * im.ch];
    const uint8_t* r = src;
    if (im.ch == 4) {
      // libjpeg is told of three components, so RGBA rows are first packed to RGB in row; RGB rows
      // are passed straight from the image.
      for (uint32_t x = 0; x < im.w; ++x) std::memcpy(&row[3 * x], src + 4 * x, 3);
      r = row.data();
    }
    JSAMPROW rr = const_cast<uint8_t*>(r);
    jpeg_write_scanlines(&c, &rr, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

void decode_webp(const Bytes& b, int w, int h) {
  WebPDecoderConfig config;
  WebPInitDecoderConfig(&config);
  config.options.use_scaling = 1;
  config.options.scaled_width = w, config.options.scaled_height = h;
  // No output memory is supplied, so libwebp allocates the RGB buffer itself and WebPFreeDecBuffer
  // has to release it.
  config.output.colorspace = MODE_RGB;
  if (WebPDecode(b.data(), b.size(), &config) != VP8_STATUS_OK) die("WebP: decode");
  WebPFreeDecBuffer(&config.output);
}

// Every frame's indices drawn onto a canvas of indices, as a GIF player composes them.
void decode_gif(const char* path) {
  int err = 0;
  GifFileType* g = DGifOpenFileName(path, &err);
  if (!g || DGifSlurp(g) != GIF_OK) die("GIF: decode");
  // The canvas is kept across frames, so a frame smaller than the screen leaves the earlier
  // indices around it. On a screen 100 wide, a frame at Left 10, Top 5 starts at index 510.
  Bytes canvas(size_t(g->SWidth) * g->SHeight, uint8_t(g->SBackGroundColor));
  for (int i = 0; i < g->ImageCount; ++i) {
    const SavedImage& s = g->SavedImages[i];
    const GifImageDesc& d = s.ImageDesc;
    for (int y = 0; y < d.Height; ++y)
      std::memcpy(&canvas[size_t(d.Top + y) * g->SWidth + d.Left],
                  s.RasterBits + size_t(y) * d.Width, size_t(d.Width));
  }
  DGifCloseFile(g, &err);
}

// RAW: width, height, frame count, then per frame its delay, 256 RGB palette entries and
// width x height indices.
void gif_frames(const char* gif, const char* raw) {
  int err = 0;
  GifFileType* g = DGifOpenFileName(gif, &err);
  if (!g || DGifSlurp(g) != GIF_OK) die("GIF: decode");
  Bytes out;
  put32le(out, uint32_t(g->SWidth)), put32le(out, uint32_t(g->SHeight)),
      put32le(out, uint32_t(g->ImageCount));
  for (int i = 0; i < g->ImageCount; ++i) {
    const SavedImage& s = g->SavedImages[i];
    // A frame's own palette takes precedence over the global one.
    const ColorMapObject* map = s.ImageDesc.ColorMap ? s.ImageDesc.ColorMap : g->SColorMap;
    GraphicsControlBlock gcb{};
    // A frame without a graphics control block keeps a delay of 0.
    DGifSavedExtensionToGCB(g, i, &gcb);
    put32le(out, uint32_t(gcb.DelayTime));
    for (int c = 0; c < 256; ++c) {
      // Shorter palettes are filled up with black, so every frame record has the same length of 4
      // + 768 + width x height bytes, which encode_gif relies on.
      const GifColorType k = c < map->ColorCount ? map->Colors[c] : GifColorType{0, 0, 0};
      out.insert(out.end(), {k.Red, k.Green, k.Blue});
    }
    // Each frame gets a fresh canvas, with index 0 outside its rectangle; nothing carries over
    // from the frame before.
    Bytes full(size_t(g->SWidth) * g->SHeight, 0);
    const GifImageDesc& d = s.ImageDesc;
    for (int y = 0; y < d.Height; ++y)
      std::memcpy(&full[size_t(d.Top + y) * g->SWidth + d.Left], s.RasterBits + size_t(y) * d.Width,
                  size_t(d.Width));
    out.insert(out.end(), full.begin(), full.end());
  }
  DGifCloseFile(g, &err);
  spill(raw, out);
}

void encode_gif(const Bytes& raw, const char* path) {
  const uint32_t w = le32(&raw[0]), h = le32(&raw[4]), n = le32(&raw[8]);
  int err = 0;
  GifFileType* g = EGifOpenFileName(path, false, &err);
  if (!g) die("GIF: create");
  // The extensions below belong to GIF89a. The version must be chosen before the screen
  // descriptor, as that call writes the file's signature.
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, int(w), int(h), 8, 0, nullptr);
  // The sub-block number 1, then the repeat count as two little-endian bytes, where 0 means repeat
  // forever.
  unsigned char loop[3] = {1, 0, 0};
  EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE);
  EGifPutExtensionBlock(g, 11, "NETSCAPE2.0");
  EGifPutExtensionBlock(g, 3, loop);
  EGifPutExtensionTrailer(g);
  // Skips the three header words. For 10 x 10 frames the records start at 12, 884, 1756: 772 bytes
  // of delay and palette and 100 indices each.
  size_t at = 12;
  for (uint32_t i = 0; i < n; ++i) {
    GraphicsControlBlock gcb{};
    gcb.DelayTime = int(le32(&raw[at]));
    // Must be set, because the zeroed block would declare index 0 transparent.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, int(len), ext);
    ColorMapObject* map = GifMakeMapObject(256, nullptr);
    // 768 is 256 entries of three bytes, laid out in the order of GifColorType's red, green and
    // blue.
    std::memcpy(map->Colors, &raw[at + 4], 768);
    EGifPutImageDesc(g, 0, 0, int(w), int(h), false, map);
    GifFreeMapObject(map);
    at += 4 + 768;
    for (uint32_t y = 0; y < h; ++y) EGifPutLine(g, const_cast<uint8_t*>(&raw[at + y * w]), int(w));
    at += size_t(w) * h;
  }
  EGifCloseFile(g, &err);
}

double now() {
  // The steady clock is not moved by changes of the system time, so differences between two calls
  // are true durations.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fastest (filter, level) whose IDAT is no bigger than zlib at Q with the adaptive
// filter: every filter at libdeflate's levels 1-9 (10-12 only when none of those is small
// enough), each timed once with its filtering.
void pick(const char* pam, int q) {
  const Image im = read_pam(slurp(pam));
  const size_t bound = zlib_size(png_filtered(im, 5), q);
  double best = 1e9;
  // Printed unchanged when no combination meets the bound: adaptive filter, level 12.
  int best_f = 5, best_l = 12;
  // The first round tries levels 1 to 9 and the second 10 to 12, each with all six filters, which
  // is 54 and then 18 trials.
  for (int top : {9, 12}) {
    for (int f = 0; f <= 5; ++f) {
      for (int l = top == 9 ? 1 : 10; l <= top; ++l) {
        const double t0 = now();
        // The row filtering is timed too, since encode_png pays for it as well; the adaptive
        // filter costs five passes over each row.
        const size_t size = deflated(png_filtered(im, f), l).size();
        const double t = now() - t0;
        if (size <= bound && t < best) best = t, best_f = f, best_l = l;
      }
    }
    // best still at its starting value means nothing was small enough yet, so the slower levels
    // get their turn.
    if (best < 1e9) break;
  }
  std::printf("%d %d\n", best_f, best_l);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "pick") return pick(argv[2], std::atoi(argv[3])), 0;
  if (argc == 4 && std::string(argv[1]) == "frames") return gif_frames(argv[2], argv[3]), 0;
  if (argc != 7 || std::string(argv[1]) != "run") die("usage: see limit.cpp");
  const char *in = argv[2], *pixels = argv[4], *out = argv[6];
  const std::string dec = argv[3], enc = argv[5];
  // TIFF and GIF go by path because their libraries open the file themselves; the other formats
  // are decoded from memory. The decoded pixels are discarded in every case, and the encoder's
  // input comes from PIXELS.
  if (dec == "tiff") {
    decode_tiff(in);
  } else if (dec == "gif") {
    decode_gif(in);
  } else {
    const Bytes b = slurp(in);
    if (dec == "png") {
      decode_png(b.data(), b.size());
    } else if (dec == "bmp") {
      decode_bmp(b);
    } else if (dec == "ico") {
      decode_ico(b);
    } else if (dec == "xpm") {
      decode_xpm(b);
    } else if (dec.rfind("jpg:", 0) == 0) {
      decode_jpeg(b, std::atoi(dec.c_str() + 4));
    } else if (dec.rfind("webp:", 0) == 0) {
      int w = 0, h = 0;
      std::sscanf(dec.c_str() + 5, "%d:%d", &w, &h);
      decode_webp(b, w, h);
    } else {
      die("unknown decode " + dec);
    }
  }
  // Handled before read_pam, because this input is the RAW layout and has no PAM header.
  if (enc == "gif") return encode_gif(slurp(pixels), out), 0;
  const Image im = read_pam(slurp(pixels));
  int a = 0, b = 0;
  // Both numbers must parse, so "png:4" without a level ends at the unknown encode message.
  if (enc.rfind("png:", 0) == 0 && std::sscanf(enc.c_str() + 4, "%d:%d", &a, &b) == 2) {
    spill(out, encode_png(im, a, b));
  } else if (enc.rfind("jpg:", 0) == 0 && std::sscanf(enc.c_str() + 4, "%d:%d", &a, &b) == 2) {
    spill(out, encode_jpeg(im, a, b));
  } else if (enc.rfind("tiff:", 0) == 0) {
    encode_tiff(im, std::atoi(enc.c_str() + 5), out);
  } else if (enc == "bmp") {
    spill(out, encode_bmp(im));
  } else if (enc == "ico") {
    spill(out, encode_ico(im));
  } else {
    die("unknown encode " + enc);
  }
  return 0;
}
