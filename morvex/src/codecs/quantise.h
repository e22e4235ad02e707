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

// Reads every row of `rows`. A pixel less than half opaque becomes transparent.
Paletted quantise(RowSource& rows, Budget& budget);

}  // namespace morvex
