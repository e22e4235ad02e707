#include "png_filter.h"

#include <cstdlib>
#include <cstring>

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

}  // namespace morvex
