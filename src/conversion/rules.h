// The decisions of the selection and the conversion run, over plain values.
#pragma once

#include "helpers/text.h"

namespace torbelk {

// The height for a chosen width: width ÷ Ratio, halves to even. The empty
// text when that is no finite number that fits (a picture measured without
// a size); an infinite Ratio (a measured height of 0) gives 0.
Text height_for_width(double width, double ratio);

// The output type: the type label when it holds one, else the input's type
// from its path (type_of_path), or "png" when its name holds no ".".
Text output_type(const Text& label, const Text& path);

// The quality argument for a type and width; absent for a type that sets
// none (the run then keeps the quality of an earlier picture).
Text quality_for(const Text& outExt, double width);

// One picture's width and height texts from the entry's text and the
// picture's size line fields. With an empty entry the picture keeps its
// size. Fills *width (the numeric width) and *szR.
void size_for(const Text& entry, const Text& srcW, const Text& srcH, Text* W, Text* H,
              double* width, double* szR);

}  // namespace torbelk
