// PNG through libpng: read a row at a time (interlaced pictures excepted, which arrive
// in seven passes and are read whole). Written through libdeflate where the picture fits
// in memory: libpng compresses with zlib's streaming deflate, which takes about three
// times as long as libdeflate at the same level for the same size (4.1 MB of RGBA at
// level 7: 213 ms against 82 ms). Larger pictures are written by libpng, row by row.
#include <libdeflate.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs.h"
#include "exif.h"
#include "parallel.h"
#include "simd.h"

namespace morvex {

namespace {

struct Reader {
  Bytes bytes;
  size_t at = 0;
  std::string message;
};

struct Writer {
  Sink* sink;
  std::string message;
};

void on_error(png_structp png, png_const_charp message) {
  auto* why = static_cast<std::string*>(png_get_error_ptr(png));
  *why = message;
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (n > r->bytes.size() - r->at) png_error(png, "the file ends too soon (truncated)");
  std::memcpy(out, r->bytes.data() + r->at, n);
  r->at += n;
}

void write_bytes(png_structp png, png_bytep data, size_t n) {
  static_cast<Writer*>(png_get_io_ptr(png))->sink->write(data, n);
}

void flush_nothing(png_structp) {}

template <class F>
bool guarded(png_structp png, F&& call) {
  if (setjmp(png_jmpbuf(png))) return false;
  call();
  return true;
}

class PngRows final : public RowSource {
 public:
  PngRows(Bytes bytes, Budget& budget) : reader_{bytes, 0, {}} {
    read_.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader_.message, on_error, on_warning);
    if (!read_.png || !(read_.info = png_create_info_struct(read_.png))) fail_read("out of memory");
    png_structp png_ = read_.png;
    png_infop info_ = read_.info;
    png_set_read_fn(png_, &reader_, read_bytes);
    // Our own limit below gives the clearer message; libpng only guards its arithmetic.
    png_set_user_limits(png_, 0x7FFFFFFF, 0x7FFFFFFF);
    // Text and other side chunks are skipped or kept small; only pixels may be large.
    png_set_chunk_malloc_max(png_, 8 << 20);
    uint32_t w = 0, h = 0;
    int depth = 0, type = 0, interlace = 0;
    if (!guarded(png_, [&] {
          png_read_info(png_, info_);
          png_get_IHDR(png_, info_, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
        }))
      fail();
    check_picture_size(w, h, "PNG");
    png_uint_32 exif_size = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png_, info_, &exif_size, &exif) && exif)
      orientation_ = exif_orientation(exif, exif_size);
    png_charp icc_name = nullptr;
    int icc_compression = 0;
    png_bytep icc = nullptr;
    png_uint_32 icc_size = 0;
    if (png_get_iCCP(png_, info_, &icc_name, &icc_compression, &icc, &icc_size) && icc)
      profile_.assign(icc, icc + icc_size);

    int passes = 1;
    if (!guarded(png_, [&] {
          // Palettes, transparency chunks and grey below 8 bits all become plain
          // 8-bit grey, RGB, or the same with alpha.
          png_set_expand(png_);
          if (depth == 16) png_set_swap(png_);
          passes = png_set_interlace_handling(png_);
          png_read_update_info(png_, info_);
        }))
      fail();
    layout_.width = w;
    layout_.height = h;
    layout_.channels = png_get_channels(png_, info_);
    layout_.depth = png_get_bit_depth(png_, info_) == 16 ? 16 : 8;
    const size_t row = layout_.row_bytes();
    if (passes > 1) {
      budget.take(mul_size(row, h), "this interlaced PNG");
      whole_.resize(row * h);
      std::vector<png_bytep> pointers(h);
      for (uint32_t y = 0; y < h; ++y) pointers[y] = &whole_[row * y];
      if (!guarded(png_, [&] { png_read_image(png_, pointers.data()); })) fail();
    } else {
      budget.take(row, "PNG rows");
      row_.resize(row);
    }
  }

  int orientation() const { return orientation_; }
  Profile& profile() { return profile_; }

  const uint8_t* next_row() override {
    if (!whole_.empty()) return &whole_[layout_.row_bytes() * y_++];
    if (!guarded(read_.png, [&] { png_read_row(read_.png, row_.data(), nullptr); })) fail();
    return row_.data();
  }

 private:
  [[noreturn]] void fail() { fail_read("broken PNG: " + reader_.message); }

  // Members, not destructor code, free libpng's state: they are freed also when the
  // constructor fails half way.
  struct ReadStruct {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStruct() { png_destroy_read_struct(&png, &info, nullptr); }
  };
  Reader reader_;
  ReadStruct read_;
  int orientation_ = 1;
  Profile profile_;
  size_t y_ = 0;
  std::vector<uint8_t> row_, whole_;
};

void write_png_streaming(RowSource& rows, int level, const Profile& profile, Sink& sink);

struct WriteStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStruct() { png_destroy_write_struct(&png, &info); }
};

}  // namespace

// The common PNG (8 or 16 bits, grey, RGB or either with alpha, not interlaced, no
// transparency chunk or colour profile) is read here: its IDAT data inflated at once by
// libdeflate, the rows unfiltered as they are asked for. libpng's zlib inflate and
// byte-at-a-time Paeth filter took 120-150 ms for a 2560x1600 RGBA picture, this about a
// third of that. Every other PNG, and any this code finds fault with, goes to libpng,
// which reads it or names the fault.
#if defined(__SSE2__)
// Sub, Average and Paeth depend on the pixel to the left, already unfiltered, so they run
// a pixel at a time; SSE2 does all of a pixel's bytes (up to 8) at once, as 16-bit lanes.
template <size_t kBpp>
__m128i load_pixel(const uint8_t* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, kBpp);
  return _mm_unpacklo_epi8(_mm_cvtsi64_si128(int64_t(v)), _mm_setzero_si128());
}

template <size_t kBpp>
void store_pixel(uint8_t* p, __m128i d) {
  const uint64_t v = uint64_t(_mm_cvtsi128_si64(_mm_packus_epi16(d, d)));
  std::memcpy(p, &v, kBpp);
}

__m128i abs16(__m128i x) {
  const __m128i negative = _mm_cmplt_epi16(x, _mm_setzero_si128());
  return _mm_sub_epi16(_mm_xor_si128(x, negative), negative);
}

__m128i choose(__m128i when, __m128i then, __m128i otherwise) {
  return _mm_or_si128(_mm_and_si128(when, then), _mm_andnot_si128(when, otherwise));
}

// Adding as bytes wraps modulo 256, as the filters want; the lanes' high bytes stay 0.
template <size_t kBpp>
void unfilter_by_pixel(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n) {
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  for (size_t i = 0; i + kBpp <= n; i += kBpp) {
    const __m128i x = load_pixel<kBpp>(row + i), b = load_pixel<kBpp>(prev + i);
    __m128i predicted;
    if (type == 1) {
      predicted = a;
    } else if (type == 3) {
      predicted = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
    } else {
      const __m128i pa = _mm_sub_epi16(b, c), pb = _mm_sub_epi16(a, c);
      const __m128i pc = abs16(_mm_add_epi16(pa, pb)), da = abs16(pa), db = abs16(pb);
      const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(da, db));
      // Ties favour the left pixel, then the one above.
      predicted =
          choose(_mm_cmpeq_epi16(smallest, da), a, choose(_mm_cmpeq_epi16(smallest, db), b, c));
    }
    a = _mm_add_epi8(x, predicted);
    store_pixel<kBpp>(row + i, a);
    c = b;
  }
}
#endif

void unfilter(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n, int bpp) {
  const size_t b = size_t(bpp);
  if (type == 2) {
    for (size_t i = 0; i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
    return;
  }
  if (type == 0 || type > 4) return;
#if defined(__SSE2__)
  switch (b) {  // the pixel sizes of 8- and 16-bit grey, grey + alpha, RGB and RGBA
    case 1:
      return unfilter_by_pixel<1>(type, row, prev, n);
    case 2:
      return unfilter_by_pixel<2>(type, row, prev, n);
    case 3:
      return unfilter_by_pixel<3>(type, row, prev, n);
    case 4:
      return unfilter_by_pixel<4>(type, row, prev, n);
    case 6:
      return unfilter_by_pixel<6>(type, row, prev, n);
    case 8:
      return unfilter_by_pixel<8>(type, row, prev, n);
    default:
      break;
  }
#endif
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= b ? row[i - b] : 0, up = prev[i], c = i >= b ? prev[i - b] : 0;
    int predicted = a;
    if (type == 3) {
      predicted = (a + up) >> 1;
    } else if (type == 4) {
      const int pa = std::abs(up - c), pb = std::abs(a - c), pc = std::abs(a + up - 2 * c);
      predicted = pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
    }
    row[i] = uint8_t(row[i] + predicted);
  }
}

class FastPngRows final : public RowSource {
 public:
  // Returns nothing when the picture is not one of the kinds read here.
  static std::unique_ptr<FastPngRows> open(Bytes bytes, Budget& budget) {
    auto be32 = [&](size_t at) {
      return uint32_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
    };
    if (bytes.size() < 33 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return nullptr;
    const uint32_t w = be32(16), h = be32(20);
    const uint8_t depth = bytes[24], type = bytes[25], interlace = bytes[28];
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || uint64_t(w) * h > kMaxPixels ||
        (depth != 8 && depth != 16) || (type != 0 && type != 2 && type != 4 && type != 6) ||
        interlace != 0 || bytes[26] != 0 || bytes[27] != 0)
      return nullptr;
    auto rows = std::unique_ptr<FastPngRows>(new FastPngRows);
    Layout& l = rows->layout_;
    l.width = w;
    l.height = h;
    l.channels = type == 0 ? 1 : type == 4 ? 2 : type == 2 ? 3 : 4;
    l.depth = depth;
    // Walk the chunks, checking each CRC; gather the IDAT pieces.
    std::vector<Bytes> idat;
    size_t packed = 0;
    bool ended = false;
    for (size_t at = 8; at + 12 <= bytes.size();) {
      const uint32_t n = be32(at);
      if (n > bytes.size() - at - 12) return nullptr;
      const uint8_t* kind = bytes.data() + at + 4;
      const uint32_t crc = libdeflate_crc32(0, kind, 4 + size_t(n));
      if (crc != be32(at + 8 + n)) return nullptr;
      const Bytes data = bytes.subspan(at + 8, n);
      if (std::memcmp(kind, "IDAT", 4) == 0) {
        idat.push_back(data);
        packed += n;
      } else if (std::memcmp(kind, "tRNS", 4) == 0 || std::memcmp(kind, "iCCP", 4) == 0 ||
                 std::memcmp(kind, "PLTE", 4) == 0) {
        return nullptr;
      } else if (std::memcmp(kind, "eXIf", 4) == 0) {
        rows->orientation_ = exif_orientation(data.data(), data.size());
      } else if (std::memcmp(kind, "IEND", 4) == 0) {
        ended = true;
        break;
      }
      at += 12 + size_t(n);
    }
    if (!ended || idat.empty()) return nullptr;
    rows->stride_ = l.row_bytes() + 1;
    const uint64_t raw = uint64_t(rows->stride_) * h;
    if (raw + packed + l.row_bytes() > budget.left()) return nullptr;  // libpng streams it
    budget.take(size_t(raw + packed + l.row_bytes()), "this PNG");
    std::vector<uint8_t> joined;
    joined.reserve(packed);
    for (const Bytes& piece : idat) joined.insert(joined.end(), piece.begin(), piece.end());
    rows->raw_.resize(size_t(raw));
    struct Decompressor {
      libdeflate_decompressor* d = libdeflate_alloc_decompressor();
      ~Decompressor() {
        if (d) libdeflate_free_decompressor(d);
      }
    } z;
    if (!z.d || libdeflate_zlib_decompress(z.d, joined.data(), joined.size(), rows->raw_.data(),
                                           rows->raw_.size(), nullptr) != LIBDEFLATE_SUCCESS)
      return nullptr;
    for (size_t y = 0; y < h; ++y)
      if (rows->raw_[y * rows->stride_] > 4) return nullptr;
    rows->zero_.assign(l.row_bytes(), 0);
    if (depth == 16) rows->swapped_.resize(l.row_bytes());
    return rows;
  }

  int orientation() const { return orientation_; }

  const uint8_t* next_row() override {
    uint8_t* line = &raw_[stride_ * y_];
    const uint8_t* prev = y_ == 0 ? zero_.data() : &raw_[stride_ * (y_ - 1) + 1];
    ++y_;
    const size_t n = stride_ - 1;
    unfilter(line[0], line + 1, prev, n, layout_.channels * layout_.depth / 8);
    if (layout_.depth == 8) return line + 1;
    for (size_t i = 0; i < n; i += 2) {  // stored big-endian
      const uint16_t v = uint16_t(line[1 + i] << 8 | line[2 + i]);
      std::memcpy(&swapped_[i], &v, 2);
    }
    return swapped_.data();
  }

 private:
  FastPngRows() = default;
  int orientation_ = 1;
  size_t stride_ = 0, y_ = 0;
  std::vector<uint8_t> raw_, zero_, swapped_;
};

Picture read_png(Bytes bytes, Budget& budget) {
  if (auto fast = FastPngRows::open(bytes, budget)) {
    const int orientation = fast->orientation();
    return {std::move(fast), orientation, {}};
  }
  auto rows = std::make_unique<PngRows>(bytes, budget);
  const int orientation = rows->orientation();
  Profile profile = std::move(rows->profile());
  return {std::move(rows), orientation, std::move(profile)};
}

namespace {

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int shift = 24; shift >= 0; shift -= 8) v.push_back(uint8_t(x >> shift));
}

void put_chunk(Sink& sink, const char* type, const uint8_t* data, size_t n) {
  std::vector<uint8_t> head;
  put32(head, uint32_t(n));
  head.insert(head.end(), type, type + 4);
  uint32_t crc = libdeflate_crc32(0, type, 4);
  if (n > 0) crc = libdeflate_crc32(crc, data, n);  // (a null buffer restarts the CRC)
  std::vector<uint8_t> tail;
  put32(tail, crc);
  sink.write(head.data(), head.size());
  sink.write(data, n);
  sink.write(tail.data(), tail.size());
}

// The five PNG filters over one row, each in its own loop so the compiler can vectorise
// it; each returns the sum of its bytes read as signed, libpng's measure of how well the
// result will compress.
MORVEX_CLONES uint64_t filter_none(const uint8_t* cur, const uint8_t*, size_t n, int,
                                   uint8_t* out) {
  uint64_t cost = 0;
  for (size_t i = 0; i < n; ++i) {
    out[i] = cur[i];
    cost += uint8_t(cur[i] < 128 ? cur[i] : 256 - cur[i]);
  }
  return cost;
}

MORVEX_CLONES uint64_t filter_sub(const uint8_t* cur, const uint8_t*, size_t n, int bpp,
                                  uint8_t* out) {
  uint64_t cost = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t v = uint8_t(cur[i] - (i >= size_t(bpp) ? cur[i - bpp] : 0));
    out[i] = v;
    cost += uint8_t(v < 128 ? v : 256 - v);
  }
  return cost;
}

MORVEX_CLONES uint64_t filter_up(const uint8_t* cur, const uint8_t* prev, size_t n, int,
                                 uint8_t* out) {
  uint64_t cost = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t v = uint8_t(cur[i] - prev[i]);
    out[i] = v;
    cost += uint8_t(v < 128 ? v : 256 - v);
  }
  return cost;
}

MORVEX_CLONES uint64_t filter_average(const uint8_t* cur, const uint8_t* prev, size_t n, int bpp,
                                      uint8_t* out) {
  uint64_t cost = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned a = i >= size_t(bpp) ? cur[i - bpp] : 0;
    const uint8_t v = uint8_t(cur[i] - ((a + prev[i]) >> 1));
    out[i] = v;
    cost += uint8_t(v < 128 ? v : 256 - v);
  }
  return cost;
}

MORVEX_CLONES uint64_t filter_paeth(const uint8_t* cur, const uint8_t* prev, size_t n, int bpp,
                                    uint8_t* out) {
  uint64_t cost = 0;
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= size_t(bpp) ? cur[i - bpp] : 0, b = prev[i],
              c = i >= size_t(bpp) ? prev[i - bpp] : 0;
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    const int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    const uint8_t v = uint8_t(cur[i] - predicted);
    out[i] = v;
    cost += uint8_t(v < 128 ? v : 256 - v);
  }
  return cost;
}

// Keeps, for one row, the filter whose output sums smallest (libpng's own rule): out gets
// the filter's type byte and the filtered row.
void filter_row(const uint8_t* cur, const uint8_t* prev, size_t n, int bpp, uint8_t* out,
                std::vector<uint8_t>& trial) {
  using Filter = uint64_t (*)(const uint8_t*, const uint8_t*, size_t, int, uint8_t*);
  static constexpr Filter kFilters[] = {filter_none, filter_sub, filter_up, filter_average,
                                        filter_paeth};
  trial.resize(n);
  uint64_t best = kFilters[0](cur, prev, n, bpp, out + 1);
  out[0] = 0;
  for (uint8_t type = 1; type < 5; ++type) {
    const uint64_t cost = kFilters[type](cur, prev, n, bpp, trial.data());
    if (cost < best) {
      best = cost;
      out[0] = type;
      std::memcpy(out + 1, trial.data(), n);
    }
  }
}

struct Compressor {
  libdeflate_compressor* c;
  ~Compressor() {
    if (c) libdeflate_free_compressor(c);
  }
};

// With four or more cores, a large picture is compressed in pieces side by side, as
// pigz does: zlib compresses each 256 KiB piece with the 32 KiB before it as dictionary
// and ends it on a byte boundary (a sync flush), so the pieces join into one stream.
// zlib is slower than libdeflate on one core, but eight of them at once take a third of
// libdeflate's time (4.1 MB of RGBA at level 7: 82 ms with libdeflate, 27 in pieces).
constexpr size_t kParallelFrom = size_t{1} << 20;

std::vector<uint8_t> zlib_in_pieces(const std::vector<uint8_t>& data, int level) {
  constexpr size_t kPiece = size_t{256} << 10, kWindow = size_t{32} << 10;
  const size_t pieces = (data.size() + kPiece - 1) / kPiece;
  std::vector<std::vector<uint8_t>> parts(pieces);
  Workers workers;
  workers.run(pieces, [&](size_t i) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
    struct End {
      z_stream* z;
      ~End() { deflateEnd(z); }
    } end_stream{&z};
    const size_t begin = i * kPiece, end = std::min(data.size(), begin + kPiece);
    if (i > 0) {
      const size_t from = begin - std::min(begin, kWindow);
      deflateSetDictionary(&z, data.data() + from, uInt(begin - from));
    }
    parts[i].resize(deflateBound(&z, uLong(end - begin)) + 16);
    z.next_in = const_cast<Bytef*>(data.data() + begin);
    z.avail_in = uInt(end - begin);
    z.next_out = parts[i].data();
    z.avail_out = uInt(parts[i].size());
    const bool last = i + 1 == pieces;
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (z.avail_in != 0 || rc != (last ? Z_STREAM_END : Z_OK)) throw std::bad_alloc();
    parts[i].resize(std::min<size_t>(z.total_out, parts[i].size()));
  });
  std::vector<uint8_t> out{0x78, 0x9C};  // zlib header: deflate, 32 KiB window
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  put32(out, libdeflate_adler32(1, data.data(), data.size()));
  return out;
}

void write_png_whole(RowSource& rows, int level, const Profile& profile, Sink& sink) {
  const Layout& l = rows.layout();
  const size_t n = l.row_bytes();
  std::vector<uint8_t> filtered((n + 1) * l.height), prev(n, 0), trial;
  for (uint32_t y = 0; y < l.height; ++y) {
    const uint8_t* row = rows.next_row();
    uint8_t* out = &filtered[(n + 1) * y];
    if (level == 0) {  // stored as is: filtering only pays when something compresses
      out[0] = 0;
      std::memcpy(out + 1, row, n);
    } else {
      filter_row(row, prev.data(), n, l.channels, out, trial);
    }
    std::memcpy(prev.data(), row, n);
  }
  Compressor z{libdeflate_alloc_compressor(level)};
  if (!z.c) fail_write("out of memory");
  std::vector<uint8_t> packed;
  size_t size = 0;
  if (level > 0 && worker_count() >= 4 && filtered.size() >= kParallelFrom) {
    packed = zlib_in_pieces(filtered, level);
    size = packed.size();
  } else {
    packed.resize(libdeflate_zlib_compress_bound(z.c, filtered.size()));
    size = libdeflate_zlib_compress(z.c, filtered.data(), filtered.size(), packed.data(),
                                    packed.size());
  }
  if (size == 0) fail_write("PNG encoder: compression failed");

  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static constexpr uint8_t kTypes[] = {0, 4, 2, 6};  // grey, grey+alpha, RGB, RGBA
  sink.write(kSignature, sizeof kSignature);
  std::vector<uint8_t> ihdr;
  put32(ihdr, l.width);
  put32(ihdr, l.height);
  ihdr.insert(ihdr.end(), {8, kTypes[l.channels - 1], 0, 0, 0});
  put_chunk(sink, "IHDR", ihdr.data(), ihdr.size());
  if (!profile.empty()) {
    // iCCP: a name, a zero, compression method 0, then the zlib-compressed profile.
    std::vector<uint8_t> iccp{'I', 'C', 'C', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
    const size_t head = iccp.size();
    iccp.resize(head + libdeflate_zlib_compress_bound(z.c, profile.size()));
    const size_t n = libdeflate_zlib_compress(z.c, profile.data(), profile.size(),
                                              iccp.data() + head, iccp.size() - head);
    if (n > 0) put_chunk(sink, "iCCP", iccp.data(), head + n);
  }
  constexpr size_t kIdat = size_t{1} << 20;
  for (size_t at = 0; at < size; at += kIdat)
    put_chunk(sink, "IDAT", packed.data() + at, std::min(kIdat, size - at));
  put_chunk(sink, "IEND", nullptr, 0);
  sink.check();
}

}  // namespace

void write_png(RowSource& rows, int level, const Profile& profile, Sink& sink, Budget& budget) {
  const Layout& l = rows.layout();
  // The filtered rows and their compressed form, held whole.
  const uint64_t whole = (uint64_t(l.row_bytes()) + 1) * l.height * 2 + (1 << 16);
  if (whole <= budget.left()) {
    budget.take(size_t(whole), "writing the PNG");
    return write_png_whole(rows, level, profile, sink);
  }
  write_png_streaming(rows, level, profile, sink);
}

namespace {

void write_png_streaming(RowSource& rows, int level, const Profile& profile, Sink& sink) {
  const Layout& l = rows.layout();
  Writer writer{&sink, {}};
  WriteStruct s;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer.message, on_error, on_warning);
  if (!s.png || !(s.info = png_create_info_struct(s.png))) fail_write("out of memory");
  static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                   PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  auto broken = [&] { fail_write("PNG encoder: " + writer.message); };
  if (!guarded(s.png, [&] {
        png_set_write_fn(s.png, &writer, write_bytes, flush_nothing);
        png_set_IHDR(s.png, s.info, l.width, l.height, 8, kTypes[l.channels - 1],
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(s.png, level);
        // Filtering only pays when something compresses the result.
        if (level == 0) png_set_filter(s.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        if (!profile.empty())
          png_set_iCCP(s.png, s.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, profile.data(),
                       static_cast<png_uint_32>(profile.size()));
        png_write_info(s.png, s.info);
      }))
    broken();
  for (uint32_t y = 0; y < l.height; ++y) {
    auto* row = const_cast<png_bytep>(rows.next_row());
    if (!guarded(s.png, [&] { png_write_row(s.png, row); })) broken();
    if (!sink.ok()) sink.check();
  }
  if (!guarded(s.png, [&] { png_write_end(s.png, nullptr); })) broken();
}

}  // namespace

}  // namespace morvex
