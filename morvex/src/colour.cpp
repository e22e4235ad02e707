#include "colour.h"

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
  // Built from the 255 midpoints between neighbouring 8-bit levels, so each linear value
  // maps to its nearest level without a pow() per table entry.
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(kEncodeSteps + 1);
    int level = 0;
    double next = decode(0.5 / 255.0) * kEncodeSteps;
    for (int i = 0; i <= kEncodeSteps; ++i) {
      while (level < 255 && i >= next) {
        ++level;
        next = level < 255 ? decode((level + 0.5) / 255.0) * kEncodeSteps : 1e30;
      }
      t[i] = static_cast<uint8_t>(level);
    }
    return t;
  }();
  return table.data();
}

}  // namespace morvex::colour
