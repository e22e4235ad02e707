// Where the window opens: at the program's icon on the ROX-Filer pinboard,
// kept clear of the screen's right and bottom edges.
#pragma once

#include "helpers/text.h"

namespace torbelk {

// The two pinboard files under a home folder.
Text pinboard_pPF(const Text& home);
Text pinboard_dPF(const Text& home);

// The icon position out of a pinboard line such as
//   <icon x="1210" y="48" label="TorBelk">...
// each value read one byte after its "=" and truncated toward zero. An
// empty line gives the default position (400, 400).
void position_from_line(const Text& ln, int* winX, int* winY);

// Keeps a window of winW × winH (unscaled layout units) on a scrW × scrH
// screen: one whose right edge would lie more than 30 pixels past the
// screen's right edge moves to 30 pixels inside it; one whose bottom edge
// would come within 70 pixels of the screen's bottom moves up to 70 above it.
// There is no lower bound.
void keep_on_screen(int winW, int winH, int scrW, int scrH, int* winX, int* winY);

// The three steps of the window's construction that place it, over the
// program state: find the pinboard line, keep the position on the screen,
// move the window there.
void find_window_position();
void keep_window_on_screen(int winW, int winH);
void move_window();

}  // namespace torbelk
