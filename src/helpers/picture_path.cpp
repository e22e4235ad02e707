#include "helpers/picture_path.h"

namespace torbelk {

int type_dot(const Text& path) {
  int dot = instrrev(path, ".");
  int slash = instrrev(path, "/");
  return dot > slash ? dot : 0;
}

Text type_of_path(const Text& path) {
  int dot = type_dot(path);
  if (dot == 0) return Text("");
  Text type = mid(path, dot + 1, -1);
  if (type == Text("")) return Text("null");
  return lcase(type);
}

Text output_path(const Text& path, const Text& tail) {
  int dot = type_dot(path);
  if (dot == 0) return concat({path, tail});
  return concat({left(path, dot - 1), tail});
}

}  // namespace torbelk
