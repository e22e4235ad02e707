#include "rules.h"

#include <libintl.h>

#include <string>

#include "helpers/picture_path.h"
#include "helpers/text.h"

namespace torbelk {

std::optional<int> height_for_width(double width, double ratio) {
  int height = 0;
  if (!round_even_i32(width / ratio, &height)) return std::nullopt;
  return height;
}

std::string output_type(const std::optional<std::string>& chosen, std::string_view path) {
  if (chosen && !chosen->empty()) return *chosen;
  std::string type = type_of_path(path);
  // A name without a type is written as png.
  if (type.empty()) return "png";
  // A vector picture is read, never written: it becomes a png.
  if (type == "svg" || type == "svgz") return "png";
  return type;
}

std::optional<int> quality_for(std::string_view type, double width) {
  if (type == "png") return 7;
  if (type == "tiff") return 6;
  if (type == "ico") return 16;
  // The lossy photo types take the quality JPEG takes: a compression level
  // carried over from a png or tiff before them would be a quality of 6 or 7.
  if (type == "jpeg" || type == "jpg" || type == "bmp" || type == "webp" || type == "heic" ||
      type == "heif" || type == "avif" || type == "jxl") {
    // Strict thresholds; a width that is not a number fails them all.
    if (width > 200) return 90;
    if (width > 60) return 60;
    if (width > 20) return 40;
    return 30;
  }
  return std::nullopt;
}

OutputSize size_for(std::optional<int> width, const MeasuredPicture& picture) {
  const uint64_t source_width = picture.width.pixels.value_or(0);
  const uint64_t source_height = picture.height.pixels.value_or(0);
  if (!width) return {source_width, source_height};
  double scale = static_cast<double>(*width) / static_cast<double>(source_width);
  int height = 0;
  // A source width of 0, or a height past the integer range, gives no
  // usable height: 0, which the scaler refuses without writing anything.
  if (!round_even_i32(static_cast<double>(source_height) * scale, &height) || height < 0)
    height = 0;
  return {static_cast<uint64_t>(*width), static_cast<uint64_t>(height)};
}

namespace {

// The types whose widest side is not the scaler's general limit.
struct TypeLimit {
  const char* type;
  int widest;
};
constexpr int kWidestAny = 65535;
constexpr TypeLimit kTypeLimits[] = {
    {"ico", 256},                      // a directory entry's size is one byte, 0 standing for 256
    {"jpg", 65500},                    // libjpeg's largest dimension
    {"jpeg", 65500}, {"webp", 16383},  // fourteen bits a side
    {"heic", 65528},  // HEVC codes whole blocks of 8: a wider side could not be read back
    {"heif", 65528},
};

std::string with_values(const char* pattern, const std::string& a, const std::string& b) {
  std::string out(pattern);
  size_t at = out.find("%s");
  if (at == std::string::npos) return out;
  out.replace(at, 2, a);
  at = out.find("%s", at + a.size());
  if (at != std::string::npos) out.replace(at, 2, b);
  return out;
}

// The value of a text of decimal digits only, read no further once past
// `most` (so that no text overflows it); none for any other text.
std::optional<long> digits_value(std::string_view digits, long most) {
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value <= most) value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

int widest_of(const std::optional<std::string>& type) {
  if (type)
    for (const TypeLimit& limit : kTypeLimits)
      if (*type == limit.type) return limit.widest;
  return kWidestAny;
}

std::string width_problem(const std::optional<std::string>& type, std::string_view width) {
  if (width.empty()) return "";
  const int widest = widest_of(type);
  const std::optional<long> value = digits_value(width, widest);
  if (value && *value >= 1 && *value <= widest) return "";
  if (!type || type->empty())
    // TRANSLATORS: shown in the window when the typed width cannot be
    // converted; the number is the widest width any type takes.
    return with_values(gettext("width 1 to %s"), std::to_string(widest), "");
  // TRANSLATORS: shown in the window when the width cannot be converted
  // to the chosen type: the widest width it takes, then the type.
  return with_values(gettext("width 1 to %s for %s"), std::to_string(widest), *type);
}

std::optional<int> chosen_width(std::string_view width) {
  if (width.empty()) return std::nullopt;
  return static_cast<int>(digits_value(width, kWidestAny).value_or(0));
}

}  // namespace torbelk
