// The conversion's decisions over the texts they meet: a typed width, a
// picture's measured sizes, a type label and an input path. What morvex is handed
// must be well formed whatever came in: a height that is a whole number, an
// output path that is the input's stem and the tail, a quality from the
// table, and a type that is never absent.
#include <cmath>
#include <cstdlib>
#include <string>

#include "conversion/rules.h"
#include "helpers/picture_path.h"
#include "input.h"

using torbelk::Text;

namespace {

bool is_whole_number(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  return *end == '\0' && std::to_string(v) == s;
}

void check_height(double width, double ratio) {
  const Text h = torbelk::height_for_width(width, ratio);
  FUZZ_CHECK(!h.absent());
  FUZZ_CHECK(h.bytes().empty() || is_whole_number(h.bytes()));
  if (std::isfinite(width / ratio) && std::fabs(width / ratio) < 1e9)
    FUZZ_CHECK(std::fabs(std::atof(h.c_str()) - width / ratio) <= 0.5);
}

void check_type_and_path(const Text& label, const Text& path, const Text& tail) {
  const Text type = torbelk::output_type(label, path);
  FUZZ_CHECK(!type.absent());
  if (!label.bytes().empty()) FUZZ_CHECK(type.bytes() == label.bytes());

  const Text out = torbelk::output_path(path, tail);
  FUZZ_CHECK(!out.absent());
  const std::string& p = path.bytes();
  const size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  if (slash != std::string::npos && dot != std::string::npos && dot < slash)
    dot = std::string::npos;
  const std::string stem = dot == std::string::npos ? p : p.substr(0, dot);
  // The output stays in its picture's folder.
  if (slash != std::string::npos)
    FUZZ_CHECK(out.bytes().compare(0, slash + 1, p, 0, slash + 1) == 0);
  const std::string ending = tail.absent() ? "" : tail.bytes();
  FUZZ_CHECK(out.bytes() == stem + ending);
}

void check_quality(const Text& type, double width) {
  const Text q = torbelk::quality_for(type, width);
  static const char* const kKnown[] = {"7", "6", "16", "90", "60", "40", "30"};
  if (q.absent()) return;
  bool known = false;
  for (const char* k : kKnown) known = known || q.bytes() == k;
  FUZZ_CHECK(known);
}

void check_size(const Text& entry, const Text& srcW, const Text& srcH) {
  const torbelk::OutputSize size = torbelk::size_for(entry, srcW, srcH);
  FUZZ_CHECK(!size.width.absent() && !size.height.absent());
  if (entry == Text("")) {
    FUZZ_CHECK(size.width.bytes() == srcW.bytes() && size.height.bytes() == srcH.bytes());
  } else {
    FUZZ_CHECK(size.width.bytes() == entry.bytes());
    FUZZ_CHECK(is_whole_number(size.height.bytes()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every value the run hands these is present: the widgets' texts, the
  // measured sizes, the argument words and the tail built from them.
  fuzzing::Input in(data, size);
  const Text entry(in.bytes());
  const Text srcW(in.bytes());
  const Text srcH(in.bytes());
  const Text label(in.bytes());
  const Text path(in.bytes());
  const Text tail(in.bytes());
  check_height(torbelk::val(entry), torbelk::val(srcW) / torbelk::val(srcH));
  check_type_and_path(label, path, tail);
  check_quality(label, torbelk::val(entry));
  check_size(entry, srcW, srcH);
  return 0;
}
