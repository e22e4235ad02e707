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

}  // namespace torbelk
