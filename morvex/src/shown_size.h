// A picture's size as a viewer shows it, upright: what `morvex --size` prints.
#pragma once

#include <cstdint>
#include <span>

#include "budget.h"

namespace morvex {

struct ShownSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The stored size, its sides swapped where the picture is turned by a quarter
// (orientations 5 to 8). Throws Error for anything that is not a picture morvex reads.
ShownSize shown_size(std::span<const uint8_t> bytes, Budget& budget);

}  // namespace morvex
