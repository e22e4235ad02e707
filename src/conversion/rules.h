// The decisions of the selection and the conversion run, over plain values.
#pragma once

#include "helpers/text.h"

namespace torbelk {

// The height for a chosen width: width ÷ Ratio, halves to even. The empty
// text when that is no finite number that fits (a picture measured without
// a size); an infinite Ratio (a measured height of 0) gives 0.
Text height_for_width(double width, double ratio);

// The output type: the type label when it holds one, else the input's type
// from its path (type_of_path), or "png" when its name holds no "." or is an SVG.
Text output_type(const Text& label, const Text& path);

// The quality argument for a type and width (the lossy photo types by the
// width, as jpg); absent for a type that sets none (the run then keeps the
// quality of an earlier picture).
Text quality_for(const Text& type, double width);

// The size a picture is converted to.
struct OutputSize {
  Text width, height;    // as they go into the output name and to morvex
  double numeric_width;  // the width as a number, which picks the quality
};

// One picture's output size from the width the user chose (the entry's text)
// and the picture's measured size. With no width chosen the picture keeps
// its size; otherwise the height keeps its proportions, halves to even.
OutputSize size_for(const Text& entry, const Text& source_width, const Text& source_height);

// The widest picture morvex writes of a type, in pixels (as its codec table
// says): ico 256, jpg 65500, webp 16383, any other 65535. An empty type (each
// picture keeps its own) is held to the widest any type takes.
int widest_of(const Text& type);

// Why a width typed or chosen cannot be converted to the type (the type
// label's text, empty for each picture's own): the short line the window
// shows ("width 1 to 256 for ico"); the empty text when it can. A width is
// a whole number of decimal digits from 1 to widest_of(type); an empty
// width keeps every picture's own size and passes.
Text width_problem(const Text& type, const Text& width);

}  // namespace torbelk
