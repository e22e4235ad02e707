#include "conversion/rules.h"

#include <libintl.h>

#include <string>

#include "helpers/picture_path.h"

namespace torbelk {

Text height_for_width(double width, double ratio) {
  int height = 0;
  if (!round_even_i32(width / ratio, &height)) return Text("");
  return str(height);
}

Text output_type(const Text& label, const Text& path) {
  if (!(label == Text(""))) return label;
  Text type = type_of_path(path);
  // A name without a type is written as png.
  if (type == Text("")) return Text("png");
  // A vector picture is read, never written: it becomes a png.
  if (type == Text("svg") || type == Text("svgz")) return Text("png");
  return type;
}

Text quality_for(const Text& type, double width) {
  if (type == Text("png")) return Text("7");
  if (type == Text("tiff")) return Text("6");
  if (type == Text("ico")) return Text("16");
  // The lossy photo types take the quality JPEG takes: a compression level
  // carried over from a png or tiff before them would be a quality of 6 or 7.
  if (type == Text("jpeg") || type == Text("jpg") || type == Text("bmp") || type == Text("webp") ||
      type == Text("heic") || type == Text("heif") || type == Text("avif") || type == Text("jxl")) {
    // Strict thresholds; a width that is not a number fails them all.
    if (width > 200) return Text("90");
    if (width > 60) return Text("60");
    if (width > 20) return Text("40");
    return Text("30");
  }
  return Text();
}

OutputSize size_for(const Text& entry, const Text& source_width, const Text& source_height) {
  if (entry == Text("")) return {source_width, source_height, val(source_width)};
  double width = val(entry);
  double scale = width / val(source_width);
  int height = 0;
  // A source width of 0, or a height past the integer range, gives no
  // usable height: 0, which the scaler refuses without writing anything.
  if (!round_even_i32(val(source_height) * scale, &height)) height = 0;
  return {entry, str(height), width};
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

}  // namespace

int widest_of(const Text& type) {
  for (const TypeLimit& limit : kTypeLimits)
    if (type == Text(limit.type)) return limit.widest;
  return kWidestAny;
}

Text width_problem(const Text& type, const Text& width) {
  const std::string& digits = width.bytes();
  if (digits.empty()) return Text("");
  const int widest = widest_of(type);
  long value = 0;
  bool whole = true;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      whole = false;
      break;
    }
    // Past the widest already: no need to read on, nor to overflow.
    if (value <= widest) value = value * 10 + (c - '0');
  }
  if (whole && value >= 1 && value <= widest) return Text("");
  if (type == Text(""))
    // TRANSLATORS: shown in the window when the typed width cannot be
    // converted; the number is the widest width any type takes.
    return Text(with_values(gettext("width 1 to %s"), std::to_string(widest), ""));
  // TRANSLATORS: shown in the window when the width cannot be converted
  // to the chosen type: the widest width it takes, then the type.
  return Text(with_values(gettext("width 1 to %s for %s"), std::to_string(widest), type.bytes()));
}

}  // namespace torbelk
