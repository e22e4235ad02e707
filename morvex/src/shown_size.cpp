#include "shown_size.h"

#include <utility>

#include "stages.h"

namespace morvex {

ShownSize shown_size(std::span<const uint8_t> bytes, Budget& budget) {
  // Asking for the largest size keeps a decoder that shrinks while it decodes at full size.
  const Picture picture = open_picture(bytes, kMaxSide, kMaxSide, budget);
  ShownSize size{picture.rows->layout().width, picture.rows->layout().height};
  if (picture.orientation >= 5) std::swap(size.width, size.height);
  return size;
}

}  // namespace morvex
