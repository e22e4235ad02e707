// A picture's size as a viewer shows it, upright: what `morvex --size` prints.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "budget.h"
#include "codec_table.h"

namespace morvex {

struct ShownSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The stored size, its sides swapped where the picture is turned by a quarter
// (orientations 5 to 8). Throws Error for anything that is not a picture morvex reads.
ShownSize shown_size(std::span<const uint8_t> bytes, Budget& budget);

// The same for a file of `file_size` bytes read through `read_at`: for a type whose header
// is read at random (TIFF) only the bytes it needs are read; for the others `read_whole`
// gives every byte, as shown_size() needs them.
ShownSize shown_size_of_file(uint64_t file_size, const ReadAt& read_at,
                             const std::function<std::vector<uint8_t>()>& read_whole,
                             Budget& budget);

}  // namespace morvex
