// The picture probe: measures every input picture and reports it.
#pragma once

#include "helpers/text.h"

namespace torbelk {

// A value out of a mediainfo report: the text 43 bytes after the label's
// first letter up to the first " pixels", with every space removed.
Text report_value(const Text& report, const Text& label);

// Width and height from an XPM values line ("48 32 16 1"): the first two
// fields at single spaces. A line with fewer than two fields gives empty
// texts for both.
void xpm_size(const Text& values_line, Text* width, Text* height);

// Measures state.Arg[1 .. ArgSz-1] and prints the report; fills state.Info,
// state.Ratio, and the window's first values state.W, state.H, state.inExt.
void probe();

}  // namespace torbelk
