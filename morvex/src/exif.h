// EXIF blocks: the orientation they record, and the block as it is carried into an output
// (upright, without a thumbnail). EXIF is a small TIFF structure, read here from hostile
// files: every offset is checked against the block's size before it is followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morvex {

// Larger EXIF blocks are neither kept nor carried: a camera writes a few tens of KiB.
inline constexpr size_t kMaxExifBytes = size_t{1} << 20;

// The orientation (1..8) recorded in an EXIF block (a TIFF structure, with or without the
// "Exif\0\0" prefix of a JPEG APP1 segment); 1 when absent or unreadable.
int exif_orientation(const uint8_t* data, size_t size);

// The TIFF structure of an EXIF block, past an "Exif\0\0" prefix if it has one; empty when
// it does not start with a TIFF header.
std::span<const uint8_t> exif_tiff(std::span<const uint8_t> block);

// The EXIF block (TIFF structure, no prefix) for an output of width x height pixels whose
// rows are already upright: its orientation set to 1, its width and height tags set to
// the output's size, the thumbnail directory and its picture dropped (a stale thumbnail
// shows the wrong picture). Empty when the block is not a sound TIFF structure or is
// unreasonably large: nothing is carried rather than a block readers may trip over.
std::vector<uint8_t> exif_for_output(std::span<const uint8_t> block, uint32_t width,
                                     uint32_t height);

}  // namespace morvex
