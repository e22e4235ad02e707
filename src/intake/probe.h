// The picture probe: measures every input picture and reports it.
#pragma once

#include <optional>
#include <vector>

#include "helpers/text.h"

namespace torbelk {

// One picture as the probe found it. The sizes are texts as measured:
// decimal digits, or empty when nothing was found.
struct MeasuredPicture {
  Text path;
  Text width;
  Text height;
  Text type;  // from the path's name (type_of_path)
};

// A value out of a mediainfo report: the text 43 bytes after the label's
// first letter up to the first " pixels", with every space removed.
Text report_value(const Text& report, const Text& label);

// Width and height from an XPM values line ("48 32 16 1"): the first two
// fields at single spaces. A line with fewer than two fields gives empty
// texts for both.
void xpm_size(const Text& values_line, Text* width, Text* height);

// Whether mediainfo's report may not hold the size of the picture as it is
// shown, so that morvex is asked: no width or height (or not a positive whole
// number), several pictures in one file (a grid of tiles, whose first size is
// a tile's, or thumbnails), a rotation, or a JPEG, PNG or TIFF picture, whose
// EXIF or TIFF orientation mediainfo does not report.
bool report_needs_scaler(const Text& report, const Text& width, const Text& height);

// Width and height out of what `morvex --size` printed ("W H" and a newline);
// false, leaving both as they were, for anything but two positive whole
// numbers.
bool scaler_size(const Text& output, Text* width, Text* height);

// Measures one picture with one outside command (sed for an XPM file,
// mediainfo for any other), and with morvex where mediainfo's report may
// not hold its size as it is shown; nothing when the path names no existing
// file. When morvex cannot measure it either, mediainfo's values stay.
std::optional<MeasuredPicture> measure_picture(const Text& path);

// Width ÷ height of a picture, as doubles: infinite for a height of 0, not
// a number when both are 0 or empty.
double proportion_of(const MeasuredPicture& picture);

// The two report lines and the empty line after them, printed for a
// picture; the proportion is printed as it is given.
void print_report(const MeasuredPicture& picture, double proportion);

// Measures every path in order and prints the report: an empty line, then
// three lines per measured picture. The proportion printed is the picture's
// own when it is the only path, else 0. Paths that name no existing file
// are passed over without a trace.
std::vector<MeasuredPicture> probe_pictures(const TextList& paths);

}  // namespace torbelk
