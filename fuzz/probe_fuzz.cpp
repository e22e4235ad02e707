// The probe's parsing of what the commands print: a mediainfo report, an XPM
// values line, and the type taken from a path. Each is checked against a
// plain reading of its rule over std::string, and against what the rest of
// the program needs of it (never absent, no space left in a size, no field
// read that is not there).
#include <string>

#include "helpers/picture_path.h"
#include "input.h"
#include "intake/probe.h"

using torbelk::Text;

namespace {

// The value after a label: 43 bytes on from the first letter of the label
// where a line starts with it and a space (or from the report's start when no
// line does), up to and including the space before the first " pixels",
// spaces removed.
std::string value_after(const std::string& report, const std::string& label) {
  size_t found = std::string::npos;
  for (size_t line = 0; line < report.size(); line = report.find('\n', line) + 1) {
    if (report.compare(line, label.size() + 1, label + " ") == 0) {
      found = line;
      break;
    }
    if (report.find('\n', line) == std::string::npos) break;
  }
  const size_t from = (found == std::string::npos ? 0 : found + 1) + 42;
  if (from >= report.size()) return "";
  const std::string rest = report.substr(from);
  const size_t k = rest.find(" pixels");
  if (k == std::string::npos) return "";
  std::string value;
  for (char c : rest.substr(0, k + 1)) {
    if (c != ' ') value += c;
  }
  return value;
}

void check_report(const Text& report) {
  for (const char* label : {"Width", "Height"}) {
    const Text v = torbelk::report_value(report, label);
    FUZZ_CHECK(!v.absent());
    FUZZ_CHECK(v.bytes().find(' ') == std::string::npos);
    FUZZ_CHECK(v.bytes() == value_after(report.bytes(), label));
  }
}

void check_values_line(const Text& line) {
  Text w, h;
  torbelk::xpm_size(line, &w, &h);
  FUZZ_CHECK(!w.absent() && !h.absent());
  const std::string& s = line.bytes();
  const size_t first = s.find(' ');
  if (first == std::string::npos) {
    // Fewer than two fields: neither value.
    FUZZ_CHECK(w.bytes().empty() && h.bytes().empty());
    return;
  }
  FUZZ_CHECK(w.bytes() == s.substr(0, first));
  FUZZ_CHECK(h.bytes() == s.substr(first + 1, s.find(' ', first + 1) - first - 1));
}

void check_type(const Text& path) {
  const Text type = torbelk::type_of_path(path);
  FUZZ_CHECK(!type.absent());
  const std::string& s = path.bytes();
  const size_t slash = s.rfind('/');
  size_t dot = s.rfind('.');
  if (slash != std::string::npos && dot != std::string::npos && dot < slash)
    dot = std::string::npos;
  if (dot == std::string::npos) {
    FUZZ_CHECK(type.bytes().empty());
  } else if (dot + 1 == s.size()) {
    FUZZ_CHECK(type.bytes() == "null");
  } else {
    FUZZ_CHECK(type.length() == static_cast<int>(s.size() - dot - 1));
    FUZZ_CHECK(type.bytes().find('.') == std::string::npos);
    FUZZ_CHECK(type.bytes().find('/') == std::string::npos);
    for (char c : type.bytes()) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input in(data, size);
  const Text report = in.text();
  const Text line = in.text();
  const Text path = in.text();
  check_report(report);
  check_values_line(line);
  check_type(path);
  return 0;
}
