#include "colour.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace morvex::colour {

namespace {

double decode(double s) {
  return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

}  // namespace

const float* linear_from_8() {
  static const std::vector<float> table = [] {
    std::vector<float> t(256);
    for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(decode(i / 255.0));
    return t;
  }();
  return table.data();
}

const float* linear_from_16() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (int i = 0; i < 65536; ++i) t[i] = static_cast<float>(decode(i / 65535.0));
    return t;
  }();
  return table.data();
}

const uint8_t* srgb8_from_linear() {
  // Built from the 255 midpoints between neighbouring 8-bit levels, each level filling
  // the steps from the midpoint below it to the one above, so each linear value maps to
  // its nearest level with 255 pow() calls, not one per step.
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(kEncodeSteps + 1);
    constexpr double kEnd = kEncodeSteps + 1;
    double from = 0;
    for (int level = 0; level < 256; ++level) {
      // The first step at or past the midpoint above this level.
      const double to =
          level < 255
              ? std::clamp(std::ceil(decode((level + 0.5) / 255.0) * kEncodeSteps), from, kEnd)
              : kEnd;
      std::fill(t.begin() + long(from), t.begin() + long(to), static_cast<uint8_t>(level));
      from = to;
    }
    return t;
  }();
  return table.data();
}

}  // namespace morvex::colour
