// PNG's row filters, for writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvex {

// Keeps, for one row, the filter whose output sums smallest (libpng's own rule): out gets
// the filter's type byte and the filtered row. `trial` is scratch space.
void filter_row(const uint8_t* cur, const uint8_t* prev, size_t n, int bpp, uint8_t* out,
                std::vector<uint8_t>& trial);

}  // namespace morvex
