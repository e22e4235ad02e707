// For the differential targets: a decoded picture as plain RGBA, 8 bits a sample, and
// the comparison of two such pictures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "check.h"
#include "rows.h"

namespace fuzz {

struct Rgba {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};

// Every row of `rows`, grey widened to RGB, no alpha made opaque, 16 bits cut to their
// high byte.
inline Rgba rgba8(morvex::RowSource& rows) {
  const morvex::Layout l = rows.layout();
  Rgba out{l.width, l.height, std::vector<uint8_t>(size_t(l.width) * l.height * 4)};
  uint8_t* o = out.pixels.data();
  for (uint32_t y = 0; y < l.height; ++y) {
    const uint8_t* row = rows.next_row();
    for (uint32_t x = 0; x < l.width; ++x, o += 4) {
      uint8_t s[4] = {0, 0, 0, 255};
      for (int c = 0; c < l.channels; ++c) {
        const size_t i = size_t(x) * l.channels + c;
        uint16_t v16;
        if (l.depth == 16) std::memcpy(&v16, row + 2 * i, 2);
        s[c] = l.depth == 16 ? uint8_t(v16 >> 8) : row[i];
      }
      if (l.channels <= 2) {
        const uint8_t grey = s[0], alpha = l.channels == 2 ? s[1] : 255;
        o[0] = o[1] = o[2] = grey, o[3] = alpha;
      } else {
        std::memcpy(o, s, 4);
      }
    }
  }
  return out;
}

// The same size and the same pixels; the colour of a fully transparent pixel is free.
// With `colour_only`, alpha is not compared (and every pixel's colour is); samples may
// differ by `tolerance`.
inline void expect_same(const Rgba& ours, const Rgba& theirs, const char* what,
                        bool colour_only = false, int tolerance = 0) {
  if (ours.width != theirs.width || ours.height != theirs.height) {
    std::fprintf(stderr, "%s: ours %ux%u, the library's %ux%u\n", what, ours.width, ours.height,
                 theirs.width, theirs.height);
    FUZZ_CHECK(!"the same size");
  }
  for (size_t i = 0; i < ours.pixels.size(); i += 4) {
    const uint8_t* a = &ours.pixels[i];
    const uint8_t* b = &theirs.pixels[i];
    auto near = [&](int k) { return std::abs(int(a[k]) - int(b[k])) <= tolerance; };
    const bool colour = near(0) && near(1) && near(2);
    const bool same = colour_only ? colour : near(3) && (a[3] == 0 || colour);
    if (!same) {
      std::fprintf(stderr, "%s: pixel %zu: ours %u,%u,%u,%u, the library's %u,%u,%u,%u\n", what,
                   i / 4, a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]);
      FUZZ_CHECK(!"the same pixels");
    }
  }
}

}  // namespace fuzz
