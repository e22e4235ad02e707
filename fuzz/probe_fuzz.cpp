// The probe's parsing of what the commands print: a mediainfo report, an XPM
// values line, and the type taken from a path. Each is checked against a
// plain reading of its rule, and against what the rest of the program needs
// of it (no space left in a size, no field read that is not there).
#include <algorithm>
#include <cstdlib>
#include <string>

#include "helpers/picture_path.h"
#include "input.h"
#include "intake/probe.h"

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

void check_report(const std::string& report) {
  for (const char* label : {"Width", "Height"}) {
    const std::string v = torbelk::report_value(report, label);
    FUZZ_CHECK(v.find(' ') == std::string::npos);
    FUZZ_CHECK(v == value_after(report, label));
  }
}

void check_values_line(const std::string& s) {
  const torbelk::SizeTexts size = torbelk::xpm_size(s);
  const size_t first = s.find(' ');
  if (first == std::string::npos) {
    // Fewer than two fields: neither value.
    FUZZ_CHECK(size.width.empty() && size.height.empty());
    return;
  }
  FUZZ_CHECK(size.width == s.substr(0, first));
  FUZZ_CHECK(size.height == s.substr(first + 1, s.find(' ', first + 1) - first - 1));
}

// A measured side is a number exactly when its text is a positive whole
// number small enough to be exact as a double, and then it is that number.
void check_side(const std::string& text) {
  const torbelk::MeasuredSide side = torbelk::measured_side(text);
  FUZZ_CHECK(side.text == text);
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!side.pixels) {
    FUZZ_CHECK(!digits || text.find_first_not_of('0') == std::string::npos ||
               text.size() - std::min(text.size(), text.find_first_not_of('0')) >= 16);
    return;
  }
  FUZZ_CHECK(digits && *side.pixels > 0 && *side.pixels <= torbelk::kLargestMeasuredSide);
  FUZZ_CHECK(static_cast<double>(*side.pixels) == std::atof(text.c_str()));
}

void check_type(const std::string& s) {
  const std::string type = torbelk::type_of_path(s);
  const size_t slash = s.rfind('/');
  size_t dot = s.rfind('.');
  if (slash != std::string::npos && dot != std::string::npos && dot < slash)
    dot = std::string::npos;
  if (dot == std::string::npos) {
    FUZZ_CHECK(type.empty());
  } else if (dot + 1 == s.size()) {
    FUZZ_CHECK(type == "null");
  } else {
    FUZZ_CHECK(type.size() == s.size() - dot - 1);
    FUZZ_CHECK(type.find('.') == std::string::npos);
    FUZZ_CHECK(type.find('/') == std::string::npos);
    for (char c : type) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input in(data, size);
  const std::string report = in.bytes();
  const std::string line = in.bytes();
  const std::string path = in.bytes();
  check_report(report);
  check_values_line(line);
  check_side(line.substr(0, line.find(' ')));
  check_type(path);
  return 0;
}
