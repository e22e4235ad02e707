// The first frame of an animated PNG, where it is not the file's default picture.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codecs.h"

namespace morvex {

// An animated PNG's first frame as a still PNG of its own, and where it lies on the
// canvas (the size IHDR gives), which is otherwise fully transparent.
struct ApngFrame {
  std::vector<uint8_t> png;
  uint32_t canvas_width = 0, canvas_height = 0;
  uint32_t x = 0, y = 0, width = 0, height = 0;
};

// An animated PNG whose default picture (its IDAT) is not part of the animation, as no
// fcTL comes before the IDAT: the first frame an animation-aware viewer shows, which is
// the first fdAT frame. Nothing for a still PNG, for one whose default picture is its
// first frame, and for one whose animation chunks are faulty, so that the default
// picture is shown, as viewers do when an animation fails before it starts.
std::optional<ApngFrame> apng_hidden_first_frame(Bytes bytes);

}  // namespace morvex
