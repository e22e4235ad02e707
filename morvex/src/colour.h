// sRGB-encoded samples to linear light and back. The scaler works in linear light, so a
// fine black and white pattern shrinks to the grey a viewer shows from afar, not darker.
#pragma once

#include <cstdint>

namespace morvex::colour {

// Linear light in [0, 1] for an 8-bit sRGB sample.
const float* linear_from_8();
// The same for 16-bit samples; built on first use (16-bit pictures only).
const float* linear_from_16();

// Steps of the table that turns linear light back into 8-bit sRGB; fine enough that
// the darkest levels (linear 0.0003 apart) stay distinct.
inline constexpr int kEncodeSteps = 32767;
const uint8_t* srgb8_from_linear();

inline uint8_t encode(const uint8_t* table, float linear) {
  // NaN-safe clamp: comparisons with NaN fail, and the result becomes 0.
  float v = linear > 0.0f ? (linear < 1.0f ? linear : 1.0f) : 0.0f;
  return table[static_cast<int>(v * kEncodeSteps + 0.5f)];
}

}  // namespace morvex::colour
