// XPM's structure: a C array of strings, the first of them the values line. Parsed here
// only, for the built-in reader and for the limits checked before gdk-pixbuf reads one.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "codecs.h"

namespace morvex {

// The first `wanted` string literals of the file, in order, skipping comments; nothing
// when there are fewer, or (unless `backslash_literal`) when one holds a backslash.
std::optional<std::vector<std::string_view>> xpm_strings(Bytes bytes, size_t wanted,
                                                         bool backslash_literal = false);

// The values line, "width height colours chars-per-pixel", checked against the limits
// and against what a file of this many bytes can hold.
struct XpmValues {
  unsigned long width = 0, height = 0, colours = 0, chars_per_pixel = 0;
};
XpmValues parse_xpm_values(Bytes bytes);

// The rows of an XPM with one or two characters a pixel and colours as #hex, None,
// black or white; nothing for other XPMs, which gdk-pixbuf reads.
std::optional<Rows> plain_xpm_rows(Bytes bytes);

}  // namespace morvex
