#include "intake/probe.h"

#include "helpers/picture_path.h"
#include "helpers/shell.h"

namespace torbelk {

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
