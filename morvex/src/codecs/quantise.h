// A picture reduced to at most 256 colours with libimagequant, dithered, for the types
// that hold a palette (GIF, XPM).
#pragma once

#include <cstdint>
#include <vector>

#include "codecs.h"

namespace morvex {

struct Paletted {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;      // the palette, three bytes a colour
  int transparent = -1;          // the one index that stands for a transparent pixel, or -1
  std::vector<uint8_t> indices;  // a byte a pixel, row by row
  size_t colours() const { return rgb.size() / 3; }
};

// A picture's rows as RGBA, each pixel opaque or fully transparent, ready for quantising.
struct Rgba {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// What quantising a picture of `pixels` pixels holds: the RGBA copy, the indices and
// libimagequant's own buffers.
inline size_t quantise_bytes(uint64_t pixels) {
  return mul_size(size_t(pixels), 12);
}

// Reads every row of `rows` into RGBA, counted against the budget as quantise_bytes().
// A pixel less than half opaque becomes transparent.
Rgba rgba_of(RowSource& rows, Budget& budget);

// The picture reduced to its palette, dithered. Safe to call on several threads at once,
// each on a picture of its own; `threads` is how many OpenMP threads libimagequant may
// use for it.
Paletted quantise(const Rgba& picture, int threads);

// The threads libimagequant may use for one large picture: the calling thread and the
// helper places free when first asked.
int openmp_threads();

// Both: reads every row of `rows` and reduces it.
Paletted quantise(RowSource& rows, Budget& budget);

}  // namespace morvex
