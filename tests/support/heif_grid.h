// Test support: a HEIC picture made of tiles, as phones write them. Debian 12's heif-enc
// writes one coded picture only, so the tiles are coded one at a time with heif-enc and
// laid out here in a grid item of their own, with an optional rotation.
#pragma once

#include <string>

namespace testing_support {

struct GridHeic {
  int columns = 2, rows = 1;
  int tile = 256;  // each tile's side
  // The picture's size as stored: at most columns x rows tiles, the rest cut off.
  int width = 0, height = 0;
  // Counter-clockwise quarter turns, as HEIF's rotation property holds them (0 to 3).
  int quarter_turns = 0;
};

// Writes `out` from the picture `source` (at least columns*tile x rows*tile), coding its
// tiles with heif-enc in the folder `work`. Fails the calling test on error.
void make_grid_heic(const std::string& source, const std::string& out, const std::string& work,
                    const GridHeic& grid);

}  // namespace testing_support
