// The decisions of the selection (the window) and of the conversion run,
// over plain values: heights, output types, qualities, sizes and widths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "values.h"

namespace torbelk {

// The height the window shows for a chosen width: width ÷ ratio, halves to
// even. None when that is no finite number that fits (a picture measured
// without a size); an infinite ratio (a measured height of 0) gives 0.
std::optional<int> height_for_width(double width, double ratio);

// The output type: the chosen one when there is one, else the input's type
// from its path (type_of_path), or "png" when its name holds no "." or it is
// an SVG (a vector picture is read, never written).
std::string output_type(const std::optional<std::string>& chosen, std::string_view path);

// The quality argument for a type and output width: png 7 and tiff 6 (their
// compression levels), ico 16 (which morvex accepts and does not use), the
// photo types (and bmp) by the width, as jpg. None for a type that sets none
// (gif, xpm, any other): the plan then keeps the quality before it.
std::optional<int> quality_for(std::string_view type, double width);

// The size a picture is converted to.
struct OutputSize {
  uint64_t width = 0, height = 0;
};

// One picture's output size from the chosen width and its measured size.
// With no width chosen the picture keeps its size; otherwise the height
// keeps its proportions, halves to even (0 when there is no such height:
// morvex then refuses without writing anything).
OutputSize size_for(std::optional<int> width, const MeasuredPicture& picture);

// The widest picture morvex writes of a type, in pixels (as its codec table
// says): ico 256, jpg 65500, webp 16383, heic 65528, any other 65535. No
// type (each picture keeps its own) is held to the widest any type takes.
int widest_of(const std::optional<std::string>& type);

// Why a width typed or chosen (the entry's text) cannot be converted to the
// type: the short line the window shows ("width 1 to 256 for ico"); the
// empty text when it can. A width is a whole number of decimal digits from 1
// to widest_of(type); an empty width keeps every picture's own size and
// passes.
std::string width_problem(const std::optional<std::string>& type, std::string_view width);

// The width an entry's text chooses: none for an empty text (each picture
// keeps its own), else its number. Only for a text width_problem passes.
std::optional<int> chosen_width(std::string_view width);

}  // namespace torbelk
