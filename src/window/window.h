// The program's one window: header, the grid of type and width buttons,
// caption, value line, and the convert and cancel buttons.
#pragma once

namespace torbelk {

// Builds and shows the window, placed at the pinboard icon, with every
// handler connected. The event loop is left to the caller.
void build_window();

}  // namespace torbelk
