// Where the window opens: at the program's icon on the ROX-Filer pinboard,
// kept clear of the screen's right and bottom edges.
#pragma once

#include <string>
#include <string_view>

namespace torbelk {

// A window's top-left corner on the screen, in pixels.
struct ScreenPoint {
  int x = 0, y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// The pinboard files under a home folder, in the order they are looked for:
// "pinbd" in ROX-Filer's settings folder under ~/.config, "pb_Default"
// beside it (the name ROX-Filer saves its default pinboard under), and the
// older file under ~/Choices.
std::string settings_pinboard_file(const std::string& home);
std::string default_pinboard_file(const std::string& home);
std::string choices_pinboard_file(const std::string& home);

// The largest pinboard file read (a pinboard is a few kilobytes).
inline constexpr long kPinboardMostBytes = 1 << 20;
// How long the search of the pinboard file may take.
inline constexpr unsigned kPinboardTimeLimitMs = 5000;

// Whether a pinboard file is read: a regular file (a link is followed) of at
// most kPinboardMostBytes.
bool pinboard_readable(const std::string& file);

// The lines that name the program in the first of the pinboard files that
// exists, trimmed; empty when none exists, or when that file is not one to
// read (pinboard_readable) or its search runs past its time limit.
std::string pinboard_line(const std::string& home);

// The icon position out of a pinboard line such as
//   <icon x="1210" y="48" label="TorBelk">...
// each value read one byte after its "=" and truncated toward zero. An
// empty line gives the default position (400, 400).
ScreenPoint position_from_line(std::string_view line);

// Keeps a window of width × height pixels on a screen of screen_width ×
// screen_height: one whose right edge would lie more than 30 pixels past the
// screen's right edge moves to 30 pixels inside it; one whose bottom edge
// would come within 70 pixels of the screen's bottom moves up to 70 above it.
// There is no lower bound.
ScreenPoint keep_on_screen(ScreenPoint corner, int width, int height, int screen_width,
                           int screen_height);

}  // namespace torbelk
