// The conversion's decisions over the values they meet: a typed width, a
// picture's measured sizes, a type and an input path. What morvex is handed
// must be well formed whatever came in: a width the check let through that
// is within the type's limit, a height near the proportion, an output path
// that is the input's stem and the tail, a quality from the table.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "conversion/plan.h"
#include "rules.h"
#include "helpers/picture_path.h"
#include "helpers/text.h"
#include "input.h"
#include "values.h"

namespace {

void check_height(double width, double ratio) {
  const std::optional<int> h = torbelk::height_for_width(width, ratio);
  if (std::isfinite(width / ratio) && std::fabs(width / ratio) < 1e9) {
    FUZZ_CHECK(h.has_value());
    FUZZ_CHECK(std::fabs(*h - width / ratio) <= 0.5);
  }
}

void check_type_and_path(const std::optional<std::string>& chosen, const std::string& p,
                         const std::string& tail) {
  const std::string type = torbelk::output_type(chosen, p);
  FUZZ_CHECK(!type.empty());
  if (chosen && !chosen->empty()) FUZZ_CHECK(type == *chosen);

  const std::string out = torbelk::output_path(p, tail);
  const size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  if (slash != std::string::npos && dot != std::string::npos && dot < slash)
    dot = std::string::npos;
  const std::string stem = dot == std::string::npos ? p : p.substr(0, dot);
  // The output stays in its picture's folder.
  if (slash != std::string::npos) FUZZ_CHECK(out.compare(0, slash + 1, p, 0, slash + 1) == 0);
  FUZZ_CHECK(out == stem + tail);
}

void check_quality(const std::string& type, double width) {
  const std::optional<int> q = torbelk::quality_for(type, width);
  if (!q) return;
  bool known = false;
  for (int k : {7, 6, 16, 90, 60, 40, 30}) known = known || *q == k;
  FUZZ_CHECK(known);
}

// A width the check passes is one the type takes, and the plan made with it
// names the output by that width; a width it refuses is told.
void check_width(const std::optional<std::string>& type, const std::string& entry,
                 const torbelk::MeasuredPicture& picture) {
  const std::string problem = torbelk::width_problem(type, entry);
  if (!problem.empty()) {
    FUZZ_CHECK(!entry.empty());
    return;
  }
  const std::optional<int> width = torbelk::chosen_width(entry);
  FUZZ_CHECK(width.has_value() == !entry.empty());
  if (!width) return;
  FUZZ_CHECK(*width >= 1 && *width <= torbelk::widest_of(type));
  FUZZ_CHECK(std::atof(entry.c_str()) == *width);
  const torbelk::ConversionPlan plan =
      torbelk::plan_conversion(picture, {type, width}, std::nullopt);
  FUZZ_CHECK(plan.width == static_cast<uint64_t>(*width));
  FUZZ_CHECK(plan.output.find("_" + std::to_string(*width) + "x" + std::to_string(plan.height)) !=
             std::string::npos);
}

void check_size(std::optional<int> width, const torbelk::MeasuredPicture& picture) {
  const torbelk::OutputSize size = torbelk::size_for(width, picture);
  if (!width) {
    FUZZ_CHECK(size.width == picture.width.pixels.value_or(0));
    FUZZ_CHECK(size.height == picture.height.pixels.value_or(0));
  } else {
    FUZZ_CHECK(size.width == static_cast<uint64_t>(*width));
    FUZZ_CHECK(size.height <= 2147483647u);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input in(data, size);
  const std::string entry = in.bytes();
  torbelk::MeasuredPicture picture;
  picture.width = torbelk::measured_side(in.bytes());
  picture.height = torbelk::measured_side(in.bytes());
  std::string label = in.bytes();
  picture.path = in.bytes();
  picture.type = torbelk::type_of_path(picture.path);
  const std::string tail = in.bytes();
  // A leading 0x01 stands for no type chosen.
  const std::optional<std::string> chosen =
      label.starts_with('\x01') ? std::nullopt : std::optional<std::string>(label);
  check_height(torbelk::val(entry), torbelk::proportion_of(picture));
  check_type_and_path(chosen, picture.path, tail);
  check_quality(label, torbelk::val(entry));
  check_width(chosen, entry, picture);
  check_size(
      torbelk::chosen_width(entry.substr(0, 5).find_first_not_of("0123456789") == std::string::npos
                                ? entry.substr(0, 5)
                                : ""),
      picture);
  return 0;
}
