/*
 * Both the type and the output name are cut at the position type_dot finds.
 */
#include "helpers/picture_path.h"

#include "helpers/text.h"

namespace torbelk {

int type_dot(std::string_view path) {
  int dot = instrrev(path, ".");
  int slash = instrrev(path, "/");
  // In "a.b/c" the dot is 2, the slash 4: no type.
  return dot > slash ? dot : 0;
}

std::string type_of_path(std::string_view path) {
  int dot = type_dot(path);
  if (dot == 0) return "";
  std::string type = mid(path, dot + 1, -1);
  if (type.empty()) return "null";
  return lcase(type);
}

std::string output_path(std::string_view path, std::string_view tail) {
  int dot = type_dot(path);
  // For "a.png" dot is 2, so "a" stays.
  return (dot == 0 ? std::string(path) : left(path, dot - 1)) + std::string(tail);
}

}  // namespace torbelk
