#include "shown_size.h"

#include <utility>

#include "codec_table.h"

namespace morvex {

ShownSize shown_size(std::span<const uint8_t> bytes, Budget& budget) {
  ShownSize size;
  int orientation = 1;
  const Codec* codec = codec_for_bytes(bytes);
  if (codec && codec->read_header) {
    // The header alone: a large or progressive picture is not decoded for its size.
    const Header header = codec->read_header(bytes);
    size = {header.width, header.height};
    orientation = header.orientation;
  } else {
    // Asking for the largest size keeps a reader that shrinks while it decodes at full
    // size, and has a vector picture measured at its own size.
    const Picture picture = open_picture(bytes, kMaxSide, kMaxSide, budget);
    size = {picture.rows->layout().width, picture.rows->layout().height};
    orientation = picture.orientation;
  }
  if (orientation >= 5) std::swap(size.width, size.height);
  return size;
}

}  // namespace morvex
