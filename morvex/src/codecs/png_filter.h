// PNG's row filters, for writing, and the choice of filter and compression level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morvex {

// Keeps, for one row, the filter whose output sums smallest (libpng's own rule): out gets
// the filter's type byte and the filtered row. `trial` is scratch space.
void filter_row(const uint8_t* cur, const uint8_t* prev, size_t n, int bpp, uint8_t* out,
                std::vector<uint8_t>& trial);

// Rows held as a PNG stream holds them before compression: each a type byte and n bytes,
// here all of type 0 (not filtered). Filters each by the rule above, in place: from the
// last row up, so that the row above is still as it was when a row is filtered.
void filter_rows_in_place(std::span<uint8_t> rows, size_t n, int bpp);

// How a picture's rows are compressed: filtered or not, and libdeflate's level.
struct PngPacking {
  bool filtered = true;
  int level = 1;
  // When the trials compressed every row, the winner's stream (a whole zlib stream);
  // empty otherwise.
  std::vector<uint8_t> stream;
  // Compressed by zlib itself at `level`, as libpng calls it (rows that hardly compress).
  bool by_zlib = false;
};

// Chooses, for compression level `quality` (zlib's 0-9, as the user gives it), the way to
// compress `rows` (unfiltered, as above) on trial. The aim is a file no bigger than zlib
// at that level with the adaptive filter would make, in far less time: libdeflate at
// level 1 and at a thorough level fixed for each zlib level, each with the rows filtered
// and as they are. On a few bands of rows spread over a large picture, level 2 is tried
// too, and zlib itself at `quality`: the cheapest way 2 % under zlib's size is taken, the
// thorough level tried only when no cheaper one is. On a smaller picture (on every row of
// a small one) a level-1 way that comes out 3 % smaller than the thorough level filtered
// is taken. Otherwise the smallest. Rows that hardly compress go to zlib itself.
PngPacking choose_png_packing(std::span<const uint8_t> rows, size_t n, int bpp, int quality);

}  // namespace morvex
