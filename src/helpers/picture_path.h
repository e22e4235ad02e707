// What a picture's path says about it: its type, and the name of its output.
#pragma once

#include <string>
#include <string_view>

namespace torbelk {

// The 1-based position in path of the "." that starts the type: the last
// "." within the file's own name (after the last "/"), so that a "." in a
// folder's name never counts; 0 when the name holds none.
int type_dot(std::string_view path);

// The type of a picture from its path: the text after type_dot, in small
// letters; the empty text when the name holds no ".". A name that ends with
// "." has the type "null": the report has always printed that word there,
// and the output is then named "….null" rather than ending in a bare dot.
std::string type_of_path(std::string_view path);

// The path up to, not including, type_dot (the whole path when the name
// holds no "."), followed by tail: the output stays beside its picture.
std::string output_path(std::string_view path, std::string_view tail);

}  // namespace torbelk
