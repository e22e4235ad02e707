#include "png_filter.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "deflate.h"
#include "parallel.h"
#include "simd.h"

namespace morvex {

namespace {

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

}  // namespace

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

void filter_rows_in_place(std::span<uint8_t> rows, size_t n, int bpp) {
  const size_t stride = n + 1, height = rows.size() / stride;
  // In pieces side by side on a large picture; each piece keeps a copy of the row above
  // its first, which the piece above overwrites.
  const size_t pieces =
      rows.size() >= kThreadsPayFrom ? std::min(height, worker_count() * 2) : size_t{1};
  std::vector<uint8_t> above(pieces * n, 0);
  auto first_of = [&](size_t piece) { return height * piece / pieces; };
  for (size_t p = 1; p < pieces; ++p)
    std::memcpy(&above[p * n], &rows[(first_of(p) - 1) * stride + 1], n);
  auto filter_piece = [&](size_t p) {
    std::vector<uint8_t> out(stride), trial;
    const size_t first = first_of(p);
    for (size_t y = first_of(p + 1); y-- > first;) {
      uint8_t* row = &rows[y * stride];
      const uint8_t* prev = y == first ? &above[p * n] : row - stride + 1;
      filter_row(row + 1, prev, n, bpp, out.data(), trial);
      std::memcpy(row, out.data(), stride);
    }
  };
  if (pieces == 1) return filter_piece(0);
  Workers workers;
  workers.run(pieces, filter_piece);
}

namespace {

// The libdeflate levels tried for each zlib level, measured against zlib at that level
// with the adaptive filter on photos, a GIF's few colours, a 16-bit gradient, a striped
// drawing and icons. Level 1 is always tried: on noisy photos it is smaller than
// libdeflate's 2-9 and than zlib 7, and its greedy parsing costs least. Up to zlib 3
// (zlib's fast greedy mode) it is smaller on every picture measured. From zlib 4 its
// lazy parsing wins on flat drawings, where libdeflate 6 matches it; zlib 7 on long
// repeats of a striped drawing needs libdeflate 7, zlib 8 and 9 need libdeflate 9.
struct TrialLevels {
  int fast, thorough;  // thorough 0: only the fast one
};
constexpr TrialLevels kTrialLevels[10] = {{0, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 6},
                                          {1, 6}, {1, 6}, {1, 7}, {1, 9}, {1, 9}};

struct Band {
  size_t first, count;  // rows
};

// A band of rows as one candidate would compress them, filtered or as they are.
std::vector<uint8_t> band_rows(std::span<const uint8_t> rows, size_t n, int bpp, Band band,
                               bool filtered) {
  const size_t stride = n + 1;
  std::span<const uint8_t> data = rows.subspan(band.first * stride, band.count * stride);
  if (!filtered) return {data.begin(), data.end()};
  std::vector<uint8_t> scratch(data.size()), trial;
  const std::vector<uint8_t> zero(n, 0);
  for (size_t k = 0; k < band.count; ++k) {
    const size_t y = band.first + k;
    const uint8_t* prev = y == 0 ? zero.data() : &rows[(y - 1) * stride + 1];
    filter_row(&rows[y * stride + 1], prev, n, bpp, &scratch[k * stride], trial);
  }
  return scratch;
}

// The size of zlib's stream of `data` at `level` (its default strategy and window, as
// libpng sets them), or 0 where zlib fails.
size_t zlib_size(std::span<const uint8_t> data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int done = deflate(&z, Z_FINISH);
  const size_t size = done == Z_STREAM_END ? z.total_out : 0;
  deflateEnd(&z);
  return size;
}

}  // namespace

PngPacking choose_png_packing(std::span<const uint8_t> rows, size_t n, int bpp, int quality) {
  const TrialLevels levels = kTrialLevels[std::clamp(quality, 0, 9)];
  if (levels.fast == 0) return {false, 0, {}};
  const size_t stride = n + 1, height = rows.size() / stride;
  // Four bands holding an eighth of the rows, at most 128 KiB in all; every row of a
  // picture of up to 16 KiB (there the winner's stream is kept).
  constexpr size_t kBands = 4, kSampleBytes = size_t{128} << 10, kWholeUpTo = size_t{16} << 10;
  const size_t band_bytes = std::min(kSampleBytes, rows.size() / 8) / kBands;
  const size_t band_rows_each = std::max<size_t>(1, (band_bytes + stride - 1) / stride);
  std::vector<Band> bands;
  if (rows.size() <= kWholeUpTo || band_rows_each * kBands * 2 >= height) {
    bands.push_back({0, height});
  } else {
    for (size_t k = 0; k < kBands; ++k)
      bands.push_back({(height - band_rows_each) * k / (kBands - 1), band_rows_each});
  }
  const bool whole = bands.size() == 1;
  struct Candidate {
    bool filtered;
    int level;  // libdeflate's; 0: zlib at `quality`, filtered (the size to stay under)
    size_t size = 0;
    std::vector<uint8_t> stream;
  };
  // Cheapest first. On the bands of a large picture, libdeflate's level 2 too (greedy
  // parsing with hash chains: on photos filtered it comes within 1 % of level 7 and 4 %
  // under zlib 7, in a quarter of level 7's time), held to zlib's own size on the same
  // bands, beside them on the threads. Smaller pictures keep to levels 1 and the thorough
  // one: there zlib's and level 2's trials cost more than they save.
  const bool large = rows.size() >= kThreadsPayFrom;
  const bool held_to_zlib = !whole && large && levels.thorough > 2;
  std::vector<Candidate> candidates;
  std::vector<int> tried = {levels.fast};
  if (held_to_zlib) tried.push_back(2);
  if (levels.thorough > 0) tried.push_back(levels.thorough);
  for (int level : tried)
    for (bool filtered : {false, true}) candidates.push_back({filtered, level, 0, {}});
  Candidate reference{true, 0, 0, {}};
  auto measure = [&](Candidate& c, std::unique_ptr<Deflater>& z) {
    for (const Band& band : bands) {
      const std::vector<uint8_t> data = band_rows(rows, n, bpp, band, c.filtered);
      if (c.level == 0) {
        const size_t size = zlib_size(data, quality);
        if (size == 0) throw std::bad_alloc();
        c.size += size;
        continue;
      }
      if (!z) z = std::make_unique<Deflater>(c.level);
      std::vector<uint8_t> packed = z->zlib(data);
      if (packed.empty()) throw std::bad_alloc();
      c.size += packed.size();
      if (whole) c.stream = std::move(packed);
    }
  };
  Workers workers;
  // `also` (zlib, the slowest) first, so that it is not left to start last.
  auto measure_side_by_side = [&](size_t first, size_t count, Candidate* also) {
    const size_t extra = also ? 1 : 0;
    workers.run(count + extra, [&](size_t k) {
      std::unique_ptr<Deflater> z;
      measure(k < extra ? *also : candidates[first + k - extra], z);
    });
  };
  Candidate* best = nullptr;
  if (held_to_zlib) {
    // The cheapest way that comes out clearly under zlib's size (2 %, a margin for bands
    // that differ from the whole); the thorough level is tried only when neither level 1
    // nor 2 is.
    const size_t cheap = candidates.size() - 2;
    measure_side_by_side(0, cheap, &reference);
    for (size_t i = 0; i < cheap && !best; ++i)
      if (candidates[i].size * 100 <= reference.size * 98) best = &candidates[i];
    if (!best) measure_side_by_side(cheap, 2, nullptr);
  } else {
    if (large) {
      measure_side_by_side(0, candidates.size(), nullptr);
    } else {
      // One after another, the candidates of one level sharing its compressor.
      std::unique_ptr<Deflater> z;
      for (size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0 && candidates[i].level != candidates[i - 1].level) z.reset();
        measure(candidates[i], z);
      }
    }
    if (candidates.size() == 4) {
      // A level-1 way that comes out clearly smaller (3 %) than the thorough level
      // filtered, the level's number as it was always taken, is enough: a GIF's few
      // colours unfiltered at level 1 come out at half the size zlib gives.
      const size_t thorough = candidates[3].size;
      for (size_t i : {size_t{0}, size_t{1}, size_t{2}})
        if (!best && candidates[i].size * 100 <= thorough * 97) best = &candidates[i];
    }
  }
  // Else the smallest; of equal sizes the cheapest.
  if (!best)
    for (Candidate& c : candidates)
      if (c.size > 0 && (!best || c.size < best->size)) best = &c;
  // Rows that hardly compress (noise: more than 85 % of their bytes kept, where the
  // photos measured keep at most 76 %) leave the matchers almost nothing to find, and
  // block splitting and Huffman codes decide the size by a hair: on noise with alpha of
  // 200 x 150, every libdeflate level from 1 to 12 came out up to 0.2 % over zlib on
  // some seeds. zlib itself with the adaptive filter is the size promised, and such rows
  // cost it little time (few matches to follow).
  size_t sample = 0;
  for (const Band& band : bands) sample += band.count * stride;
  if (best->size * 100 > sample * 85) return {true, std::clamp(quality, 1, 9), {}, true};
  return {best->filtered, best->level, std::move(best->stream)};
}

}  // namespace morvex
