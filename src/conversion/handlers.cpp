#include "conversion/handlers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conversion/rules.h"
#include "helpers/picture_path.h"
#include "helpers/shell.h"
#include "helpers/state.h"
#include "kit/kit.h"

namespace torbelk {

namespace {

void put_line(const Text& line) {
  std::fwrite(line.c_str(), 1, line.bytes().size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void btnType(GtkWidget* button, void*) {
  state.outExt = GRAB(button);
  TEXT(state.lblType_, markup_escape(state.outExt));
}

void btnSize(GtkWidget* button, void*) {
  state.w = GRAB(button);
  TEXT(state.txtW_, state.w);
  if (state.ArgSz < 3) {
    state.h = height_for_width(val(state.w), state.Ratio);
    TEXT(state.lblH_, state.h);
  }
}

void SizeH(GtkWidget*, void*) {
  if (state.ArgSz < 3) TEXT(state.lblH_, height_for_width(val(GRAB(state.txtW_)), state.Ratio));
}

void convert_all() {
  ProgramState& s = state;
  TextList lines = split(s.Info, '\n');
  // Size lines belong, in order, to the words that the probe measured; a
  // word without one (no such file) is passed over.
  for (size_t k = 0; k < s.measured.size() && k < lines.size(); ++k) {
    const Text& path = s.Arg[static_cast<size_t>(s.measured[k])];
    TextList fields = split(lines[k], '|');
    Text srcW = fields.size() > 0 ? fields[0] : Text("");
    Text srcH = fields.size() > 1 ? fields[1] : Text("");

    size_for(GRAB(s.txtW_), srcW, srcH, &s.W, &s.H, &s.Wnum, &s.szR);
    s.outExt = output_type(GRAB(s.lblType_), path);
    // Not reset between pictures, and absent until a type sets it.
    if (Text q = quality_for(s.outExt, s.Wnum); !q.absent()) s.Q = q;
    s.tail = concat({"_", s.W, "x", s.H, ".", s.outExt});
    s.outPF = output_path(path, s.tail);

    put_line("");
    put_line(concat({">>>  File:  ", s.outPF}));
    put_line(concat({">>>  Info:  ", s.W, " x ", s.H, "   ", s.outExt, "  ", s.Q}));

    std::vector<Text> argv = {"morvex", "-i", path, "-o", s.outPF, s.W, s.H};
    if (!s.Q.absent()) argv.push_back(s.Q);
    if (!run_program(argv)) {
      std::fprintf(stderr, "torbelk: cannot start morvex for %s: %s\n", path.c_str(),
                   std::strerror(errno));
    }
  }
}

void Convert(GtkWidget*, void*) {
  convert_all();
  std::exit(0);
}

}  // namespace torbelk
