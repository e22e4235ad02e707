#pragma once

#include <cstddef>
#include <cstdint>

namespace morvex {

// The orientation (1..8) recorded in an EXIF block (a TIFF structure, with or without the
// "Exif\0\0" prefix of a JPEG APP1 segment); 1 when absent or unreadable.
int exif_orientation(const uint8_t* data, size_t size);

}  // namespace morvex
