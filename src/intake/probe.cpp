#include "intake/probe.h"

#include <cstdio>

#include "helpers/command_pool.h"
#include "helpers/picture_path.h"
#include "helpers/shell.h"
#include "helpers/state.h"

namespace torbelk {

Text report_value(const Text& report, const Text& label) {
  int p = instr(report, label, -1);
  Text ln = mid(report, p + 43, -1);
  int k = instr(ln, " pixels", -1);
  ln = left(ln, k);
  return replace(ln, " ", "");
}

void xpm_size(const Text& values_line, Text* width, Text* height) {
  TextList col = split(values_line, ' ');
  // A line without both values says nothing reliable about either.
  if (col.size() < 2) {
    *width = Text("");
    *height = Text("");
    return;
  }
  *width = col[0];
  *height = col[1];
}

static void put_line(const Text& line) {
  std::fwrite(line.c_str(), 1, line.bytes().size(), stdout);
  std::fputc('\n', stdout);
}

void probe() {
  ProgramState& s = state;
  put_line("");
  std::fflush(stdout);
  // The existing files, in order, and the command that measures each.
  std::vector<int> words;
  std::vector<Text> commands;
  for (int i = 1; i < s.ArgSz; ++i) {
    const Text& path = s.Arg[i];
    if (!fileexists(path)) continue;
    // "exec": the shell becomes the command instead of waiting for it, one
    // process fewer per picture.
    Text operand = shell_quote(as_operand(path));
    words.push_back(i);
    commands.push_back(type_of_path(path) == Text("xpm")
                           ? concat({"exec sed '/^\"/!d;s,^\",,;q' ", operand})
                           : concat({"exec mediainfo ", operand}));
  }
  // Measured side by side, one command per CPU; each picture is reported as
  // soon as it and every one before it are measured.
  exec_side_by_side(commands, usable_cpus(), [&](size_t k, const Text& output) {
    const Text& path = s.Arg[words[k]];
    s.inExt = type_of_path(path);
    s.txt = chop(output);
    if (s.inExt == Text("xpm")) {
      s.col = split(s.txt, ' ');
      xpm_size(s.txt, &s.W, &s.H);
    } else {
      s.W = report_value(s.txt, "Width");
      s.H = report_value(s.txt, "Height");
    }
    if (s.ArgSz == 2) s.Ratio = val(s.W) / val(s.H);
    s.Info = concat({s.Info, s.W, "|", s.H, "\n"});
    s.measured.push_back(words[k]);
    put_line(concat({"<<<  File:  ", path}));
    std::fflush(stdout);
    put_line(concat({"<<<  Info:  ", s.W, " x ", s.H, "   ", str(s.Ratio), "   ", s.inExt}));
    put_line("");
    std::fflush(stdout);
  });
  if (s.ArgSz > 2) {
    s.W = Text("");
    s.H = Text("");
    s.inExt = Text("");
  }
}

}  // namespace torbelk
