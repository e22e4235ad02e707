// The common PNG (8 or 16 bits, grey, RGB or either with alpha, not interlaced, no
// transparency chunk or colour profile) is read here: its IDAT data inflated at once by
// libdeflate, the rows unfiltered as they are asked for. libpng's zlib inflate and
// byte-at-a-time Paeth filter took 120-150 ms for a 2560x1600 RGBA picture, this about a
// third of that. Every other PNG, and any this code finds fault with, goes to libpng,
// which reads it or names the fault.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "big_buffer.h"
#include "byte_order.h"
#include "deflate.h"
#include "png_chunks.h"
#include "png_plain.h"

namespace morvex {

namespace {

#if defined(__SSE2__)
// Sub, Average and Paeth depend on the pixel to the left, already unfiltered, so they run
// a pixel at a time; SSE2 does all of a pixel's bytes (up to 8) at once, as 16-bit lanes.
// A pixel of 1-3 bytes is read as 4, of 6 as 8, and only its own bytes are written. The
// last pixels of a row, where the read would reach past the row, go through a copy.
template <size_t kBpp>
constexpr size_t kWide = kBpp <= 4 ? 4 : 8;

template <size_t kBpp>
__m128i load_wide(const uint8_t* p) {
  if constexpr (kWide<kBpp> == 4) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
  } else {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
  }
}

// Exactly the pixel's bytes: a wider store would overlap the next pixel's load, which
// then waits for the store to land (about three times as slow for RGB).
template <size_t kBpp>
void store_pixel(uint8_t* p, __m128i d) {
  const __m128i packed = _mm_packus_epi16(d, d);
  if constexpr (kBpp == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), packed);
  } else if constexpr (kBpp == 6) {
    const uint64_t v = uint64_t(_mm_cvtsi128_si64(packed));
    const uint32_t low = uint32_t(v);
    const uint16_t high = uint16_t(v >> 32);
    std::memcpy(p, &low, 4);
    std::memcpy(p + 4, &high, 2);
  } else {
    const uint32_t v = uint32_t(_mm_cvtsi128_si32(packed));
    if constexpr (kBpp == 4) {
      std::memcpy(p, &v, 4);
    } else if constexpr (kBpp == 3) {
      const uint16_t low = uint16_t(v);
      std::memcpy(p, &low, 2);
      p[2] = uint8_t(v >> 16);
    } else if constexpr (kBpp == 2) {
      const uint16_t low = uint16_t(v);
      std::memcpy(p, &low, 2);
    } else {
      p[0] = uint8_t(v);
    }
  }
}

__m128i abs16(__m128i x) {
  const __m128i negative = _mm_cmplt_epi16(x, _mm_setzero_si128());
  return _mm_sub_epi16(_mm_xor_si128(x, negative), negative);
}

__m128i choose(__m128i when, __m128i then, __m128i otherwise) {
  return _mm_or_si128(_mm_and_si128(when, then), _mm_andnot_si128(when, otherwise));
}

// One filter type over a row, the type fixed so that the loop holds nothing else.
// Adding as bytes wraps modulo 256, as the filters want; the lanes' high bytes stay 0.
template <size_t kBpp, uint8_t kType>
void unfilter_by_pixel(uint8_t* row, const uint8_t* prev, size_t n) {
  constexpr size_t kW = kWide<kBpp>;
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  auto step = [&](uint8_t* at, const uint8_t* above) {
    const __m128i x = load_wide<kBpp>(at), b = load_wide<kBpp>(above);
    __m128i predicted;
    if constexpr (kType == 1) {
      predicted = a;
    } else if constexpr (kType == 3) {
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
    store_pixel<kBpp>(at, a);
    c = b;
  };
  size_t i = 0;
  for (; i + kW <= n; i += kBpp) step(row + i, prev + i);
  for (; i + kBpp <= n; i += kBpp) {
    uint8_t here[kW] = {}, above[kW] = {};
    std::memcpy(here, row + i, kBpp);
    std::memcpy(above, prev + i, kBpp);
    step(here, above);
    std::memcpy(row + i, here, kBpp);
  }
}

template <size_t kBpp>
void unfilter_by_pixel(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n) {
  if (type == 1) return unfilter_by_pixel<kBpp, 1>(row, prev, n);
  if (type == 3) return unfilter_by_pixel<kBpp, 3>(row, prev, n);
  return unfilter_by_pixel<kBpp, 4>(row, prev, n);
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
    auto be32 = [&](size_t at) { return morvex::be32(bytes.data() + at); };
    if (bytes.size() < 33 || std::memcmp(bytes.data(), "\x89PNG\r\n\x1A\n", 8) != 0 ||
        std::memcmp(bytes.data() + 12, "IHDR", 4) != 0)
      return nullptr;
    const uint32_t w = be32(16), h = be32(20);
    const uint8_t depth = bytes[24], type = bytes[25], interlace = bytes[28];
    if (!within_limits(w, h) || (depth != 8 && depth != 16) ||
        (type != 0 && type != 2 && type != 4 && type != 6) || interlace != 0 || bytes[26] != 0 ||
        bytes[27] != 0)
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
    bool ended = false, idat_ended = false, seen_gamma = false;
    PngChunks chunks(bytes);
    while (const std::optional<PngChunk> chunk = chunks.next()) {
      const uint8_t* kind = reinterpret_cast<const uint8_t*>(chunk->type.data());
      const Bytes data = chunk->data;
      const size_t n = data.size();
      if (!chunk->crc_sound()) return nullptr;
      // What libpng refuses is left to it, to name the fault: a chunk type that is not
      // four letters, an unknown critical chunk, a second IHDR, IDATs apart.
      for (int i = 0; i < 4; ++i)
        if (!std::isalpha(kind[i])) return nullptr;
      const bool is_idat = chunk->is("IDAT");
      if ((chunk->offset > 8 && chunk->is("IHDR")) || (is_idat && idat_ended)) return nullptr;
      if (!idat.empty() && !is_idat) idat_ended = true;
      const bool known_critical =
          chunk->is("IHDR") || is_idat || chunk->is("IEND") || chunk->is("PLTE");
      if (!(kind[0] & 0x20) && !known_critical) return nullptr;
      // Colour chunks count only before the pixels, the first of each (as in
      // libpng, which reads them before the rows).
      const bool after_the_pixels = !idat.empty();
      if (is_idat) {
        idat.push_back(data);
        packed += n;
      } else if (chunk->is("tRNS") || chunk->is("iCCP") || chunk->is("PLTE")) {
        return nullptr;
      } else if (chunk->is("gAMA") && n == 4 && !after_the_pixels) {
        if (!seen_gamma) rows->encoding_.file_gamma = *png_file_gamma(data);
        seen_gamma = true;
      } else if (chunk->is("cHRM") && n == 32 && !after_the_pixels &&
                 !rows->encoding_.chromaticities) {
        rows->encoding_.chromaticities = png_chromaticities(data);
      } else if (chunk->is("sRGB") && !after_the_pixels) {
        rows->encoding_.srgb = true;
      } else if (chunk->is("IEND")) {
        ended = true;
        break;
      }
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
    if (!Inflater().zlib_exactly(joined, rows->raw_)) return nullptr;
    for (size_t y = 0; y < h; ++y)
      if (rows->raw_[y * rows->stride_] > 4) return nullptr;
    rows->zero_.assign(l.row_bytes(), 0);
    if (depth == 16) rows->swapped_.resize(l.row_bytes());
    return rows;
  }

  const Encoding& encoding() const { return encoding_; }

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
  Encoding encoding_;
  size_t stride_ = 0, y_ = 0;
  BigBytes raw_;  // inflated whole: libdeflate writes every byte or fails
  std::vector<uint8_t> zero_, swapped_;
};

}  // namespace

std::optional<Picture> read_plain_png(Bytes bytes, Budget& budget) {
  auto rows = FastPngRows::open(bytes, budget);
  if (!rows) return std::nullopt;
  // The EXIF block and orientation are read with the header (png_read.cpp), for every
  // reader alike.
  const Encoding encoding = rows->encoding();
  return Picture{std::move(rows), 1, {}, encoding};
}

}  // namespace morvex
