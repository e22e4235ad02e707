// The values that pass from stage to stage, in the order the data flows:
// the intake measures each picture (MeasuredPicture), the window hands over
// what the user chose (Choice), the conversion plans each picture
// (ConversionPlan) and tells what was not converted (Failure). Every stage
// includes this header; none includes another stage's to get them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/text.h"

namespace torbelk {

// The largest side a measurement is taken as a number for: every whole
// number up to it is exact as a double, so the proportions computed from
// sides are the ones their texts give.
inline constexpr uint64_t kLargestMeasuredSide = uint64_t{1} << 53;

// The number a measured text gives: a positive whole number of decimal
// digits only, up to kLargestMeasuredSide; absent for anything else (empty,
// 0, signs, spaces, fractions).
inline std::optional<uint64_t> positive_whole_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > kLargestMeasuredSide) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// One side of a picture as measured: the text the report prints (what the
// measuring command gave, its spaces removed) and, when that text is a
// positive whole number, the number of pixels.
struct MeasuredSide {
  std::string text;
  std::optional<uint64_t> pixels;
};
inline MeasuredSide measured_side(std::string text) {
  std::optional<uint64_t> pixels = positive_whole_number(text);
  return {std::move(text), pixels};
}

// One picture as the intake found it.
struct MeasuredPicture {
  std::string path;
  MeasuredSide width, height;
  std::string type;  // from the path's name (type_of_path)
  // Why it is no picture TorBelk can read (what morvex said), when no
  // command could measure it; else empty. A readable picture has both sides
  // as numbers.
  std::string unreadable;
};

// Width ÷ height of a picture, as doubles: infinite for a height of 0, not
// a number when both are 0 or empty. A side that is no number counts as the
// number its text starts with (0 for most), as the report has always
// printed it.
inline double proportion_of(const MeasuredPicture& picture) {
  auto side = [](const MeasuredSide& s) {
    return s.pixels ? static_cast<double>(*s.pixels) : val(s.text);
  };
  return side(picture.width) / side(picture.height);
}

// What the user chose in the window.
struct Choice {
  // The output type, one of the window's types; absent: every picture keeps
  // its own.
  std::optional<std::string> type;
  // The width in pixels, checked for the type; absent: every picture keeps
  // its own size.
  std::optional<int> width;
};

// One picture's conversion, worked out before anything runs.
struct ConversionPlan {
  std::string input, output;
  uint64_t width = 0, height = 0;
  std::string type;
  // The quality or compression level morvex is given; absent until a
  // picture of a type that sets one has been planned, and then morvex gets
  // no quality argument.
  std::optional<int> quality;
};

// A picture that was not converted, and why, in the user's words: an
// argument passed over, a picture that could not be read or would replace
// another, a morvex that failed.
struct Failure {
  std::string picture;
  std::string reason;
};

}  // namespace torbelk
