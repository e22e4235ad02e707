#include "intake/probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "helpers/picture_path.h"
#include "helpers/shell.h"

namespace torbelk {

namespace {

bool positive_number(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  return s.find_first_not_of('0') != std::string::npos;
}

// The value of the first report line "LABEL   : value", or "".
std::string report_field(const std::string& report, std::string_view label) {
  size_t at = 0;
  while (at < report.size()) {
    size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    std::string_view line(report.data() + at, end - at);
    at = end + 1;
    if (!line.starts_with(label) || line.size() <= label.size() || line[label.size()] != ' ')
      continue;
    size_t colon = line.find(": ", label.size());
    if (colon == std::string_view::npos ||
        line.substr(label.size(), colon - label.size()).find_first_not_of(' ') !=
            std::string_view::npos)
      continue;
    return std::string(line.substr(colon + 2));
  }
  return "";
}

// The morvex beside this program's own executable, where there is one (a
// build folder, an installed tree), else the one on PATH.
Text scaler_program() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string beside(exe, static_cast<size_t>(n));
    beside = beside.substr(0, beside.rfind('/') + 1) + "morvex";
    struct stat st;
    if (stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(beside.c_str(), X_OK) == 0)
      return Text(beside);
  }
  return Text("morvex");
}

}  // namespace

bool report_needs_scaler(const Text& report, const Text& width, const Text& height) {
  if (!positive_number(width.bytes()) || !positive_number(height.bytes())) return true;
  const std::string& r = report.bytes();
  if (r.starts_with("Image #") || r.find("\nImage #") != std::string::npos) return true;
  if (!report_field(r, "Rotation").empty()) return true;
  const std::string format = report_field(r, "Format");
  // The types whose orientation mediainfo does not report: EXIF in JPEG and
  // PNG (eXIf), the TIFF tag. A picture turned by a quarter would otherwise
  // be given its stored size, and the width chosen would be the wrong side.
  return format == "JPEG" || format == "TIFF" || format == "PNG";
}

bool scaler_size(const Text& output, Text* width, Text* height) {
  const std::string& o = output.bytes();
  if (!o.ends_with('\n')) return false;
  size_t space = o.find(' ');
  if (space == std::string::npos) return false;
  std::string w = o.substr(0, space), h = o.substr(space + 1, o.size() - space - 2);
  if (!positive_number(w) || !positive_number(h)) return false;
  *width = Text(w);
  *height = Text(h);
  return true;
}

Text report_value(const Text& report, const Text& label) {
  int label_at = instr(report, label, -1);
  Text value = mid(report, label_at + 43, -1);
  int unit_at = instr(value, " pixels", -1);
  value = left(value, unit_at);
  return replace(value, " ", "");
}

void xpm_size(const Text& values_line, Text* width, Text* height) {
  TextList fields = split(values_line, ' ');
  // A line without both values says nothing reliable about either.
  if (fields.size() < 2) {
    *width = Text("");
    *height = Text("");
    return;
  }
  *width = fields[0];
  *height = fields[1];
}

std::optional<MeasuredPicture> measure_picture(const Text& path) {
  if (!fileexists(path)) return std::nullopt;
  MeasuredPicture picture{path, Text(""), Text(""), type_of_path(path)};
  // "exec": the shell becomes the command instead of waiting for it, one
  // process fewer per picture.
  Text operand = shell_quote(as_operand(path));
  if (picture.type == Text("xpm")) {
    Text values_line = chop(exec(concat({"exec sed '/^\"/!d;s,^\",,;q' ", operand})));
    xpm_size(values_line, &picture.width, &picture.height);
  } else {
    Text report = chop(exec(concat({"exec mediainfo ", operand})));
    picture.width = report_value(report, "Width");
    picture.height = report_value(report, "Height");
    // morvex reads the picture itself and gives its size as shown, upright.
    // Its own complaint, naming the file and the cause, reaches standard error.
    if (report_needs_scaler(report, picture.width, picture.height)) {
      if (std::optional<Text> size = capture_program({scaler_program(), "--size", path}))
        scaler_size(*size, &picture.width, &picture.height);
    }
  }
  return picture;
}

double proportion_of(const MeasuredPicture& picture) {
  return val(picture.width) / val(picture.height);
}

void print_report(const MeasuredPicture& picture, double proportion) {
  put_line(concat({"<<<  File:  ", picture.path}));
  put_line(concat({"<<<  Info:  ", picture.width, " x ", picture.height, "   ", str(proportion),
                   "   ", picture.type}));
  put_line("");
}

std::vector<MeasuredPicture> probe_pictures(const TextList& paths) {
  std::vector<MeasuredPicture> pictures;
  put_line("");
  for (const Text& path : paths) {
    std::optional<MeasuredPicture> picture = measure_picture(path);
    if (!picture) continue;
    // The proportion belongs to a single picture; with several it is 0.
    print_report(*picture, paths.size() == 1 ? proportion_of(*picture) : 0);
    pictures.push_back(std::move(*picture));
  }
  return pictures;
}

}  // namespace torbelk
