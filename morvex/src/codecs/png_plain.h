// The common PNG, read without libpng.
#pragma once

#include <optional>

#include "codecs.h"

namespace morvex {

// The picture, when it is one of the kinds read here (8 or 16 bits, grey, RGB or either
// with alpha, not interlaced, no transparency chunk, palette or colour profile) and every
// chunk is sound; nothing otherwise, for libpng to read or to name the fault.
std::optional<Picture> read_plain_png(Bytes bytes, Budget& budget);

}  // namespace morvex
