// What a picture's path says about it: its type, and the name of its output.
#pragma once

#include "helpers/text.h"

namespace torbelk {

// The 1-based position in path of the "." that starts the type: the last
// "." within the file's own name (after the last "/"), so that a "." in a
// folder's name never counts; 0 when the name holds none.
int type_dot(const Text& path);

// The type of a picture from its path: the text after type_dot, in small
// letters; "null" when the name ends with "."; the empty text when the name
// holds no ".".
Text type_of_path(const Text& path);

// The path up to, not including, type_dot (the whole path when the name
// holds no "."), followed by tail: the output stays beside its picture.
Text output_path(const Text& path, const Text& tail);

}  // namespace torbelk
