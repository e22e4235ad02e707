#include "intake/probe.h"

#include <glib.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "helpers/command_pool.h"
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

namespace {

// The shell command that measures a picture: sed on an XPM file's values
// line, mediainfo on any other file. "exec": the shell becomes the command
// instead of waiting for it, one process fewer per picture.
Text measuring_command(const MeasuredPicture& picture) {
  Text operand = shell_quote(as_operand(picture.path));
  if (picture.type == Text("xpm")) return concat({"exec sed '/^\"/!d;s,^\",,;q' ", operand});
  return concat({"exec mediainfo ", operand});
}

// Takes the sizes out of the measuring command's output; true when morvex
// must be asked for the size as shown (below).
bool take_measurement(MeasuredPicture* picture, const Text& output) {
  if (picture->type == Text("xpm")) {
    xpm_size(chop(output), &picture->width, &picture->height);
    return false;
  }
  Text report = chop(output);
  picture->width = report_value(report, "Width");
  picture->height = report_value(report, "Height");
  return report_needs_scaler(report, picture->width, picture->height);
}

// morvex reads the picture itself and gives its size as shown, upright.
// Its own complaint, naming the file and the cause, reaches standard error.
std::vector<Text> size_command(const MeasuredPicture& picture) {
  return {Text(morvex_program()), "--size", picture.path};
}

}  // namespace

std::optional<MeasuredPicture> measure_picture(const Text& path) {
  if (!fileexists(path)) return std::nullopt;
  MeasuredPicture picture{path, Text(""), Text(""), type_of_path(path)};
  if (take_measurement(&picture, exec(measuring_command(picture)))) {
    if (std::optional<Text> size = capture_program(size_command(picture)))
      scaler_size(*size, &picture.width, &picture.height);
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
    if (fileexists(path)) pictures.push_back({path, Text(""), Text(""), type_of_path(path)});
  }
  // Measured side by side, one picture per CPU; each is reported as soon as
  // it and every one before it are measured.
  std::vector<bool> asked_morvex(pictures.size(), false);
  GMainContext* context = g_main_context_new();
  CommandPool::Hooks hooks;
  hooks.command_for = [&](size_t i, size_t) {
    Command c;
    c.kind = Command::Kind::kShell;
    c.command_line = measuring_command(pictures[i]);
    return c;
  };
  hooks.follow_up = [&](size_t i, CommandResult& r) -> std::optional<Command> {
    if (asked_morvex[i]) return std::nullopt;
    if (r.start_error != 0 || r.read_error != 0) return std::nullopt;  // told below
    // A text ends at its first zero byte.
    if (!take_measurement(&pictures[i], Text(r.out.substr(0, r.out.find('\0')))))
      return std::nullopt;
    asked_morvex[i] = true;
    Command c;
    c.kind = Command::Kind::kProgram;
    for (const Text& word : size_command(pictures[i])) c.argv.push_back(word.bytes());
    return c;
  };
  hooks.done = [&](size_t i, CommandResult& r) {
    if (!asked_morvex[i]) {
      // The measuring command itself: a pipe or process that could not be
      // made, or an unreadable pipe, ends the program.
      const Text command = measuring_command(pictures[i]);
      if (r.start_error != 0) errno = r.start_error, fail_command(command, kErrFork);
      if (r.read_error != 0) errno = r.read_error, fail_command(command, kErrPipe);
    } else if (r.start_error == 0 && WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0) {
      scaler_size(Text(std::move(r.out)), &pictures[i].width, &pictures[i].height);
    }
    // The proportion belongs to a single picture; with several it is 0.
    print_report(pictures[i], paths.size() == 1 ? proportion_of(pictures[i]) : 0);
  };
  {
    CommandPool pool(pictures.size(), usable_cpus(), std::move(hooks), context);
    pool.start();
    pool.run_until_done();
  }
  g_main_context_unref(context);
  return pictures;
}

}  // namespace torbelk
