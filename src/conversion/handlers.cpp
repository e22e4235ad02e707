/*
 * Turns clicks in the window into a chosen type and width, then plans and runs the conversion of
 * the measured pictures. The handlers write the choice into the window, and plan_all reads it back
 * from there. Planning works through fields of the shared state that are reused from picture to
 * picture, so pictures must be planned one after another. convert_all runs the plans and returns
 * once the batch reports its end.
 */
#include "conversion/handlers.h"

#include <glib.h>
#include <libintl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conversion/batch.h"
#include "conversion/live.h"
#include "conversion/rules.h"
#include "helpers/command_pool.h"
#include "helpers/picture_path.h"
#include "helpers/shell.h"
#include "helpers/state.h"
#include "kit/kit.h"

namespace torbelk {

void btnType(GtkWidget* button, void*) {
  state.outExt = GRAB(button);
  TEXT(state.lblType_, markup_escape(state.outExt));
}

void btnSize(GtkWidget* button, void*) {
  state.w = GRAB(button);
  TEXT(state.txtW_, state.w);
  if (state.ArgSz < 3) {
    // A width of 800 at a Ratio of 1.6 gives a height of 500.
    state.h = height_for_width(val(state.w), state.Ratio);
    TEXT(state.lblH_, state.h);
  }
}

void SizeH(GtkWidget*, void*) {
  if (state.ArgSz < 3) TEXT(state.lblH_, height_for_width(val(GRAB(state.txtW_)), state.Ratio));
}

std::vector<PlannedPicture> plan_all() {
  ProgramState& s = state;
  std::vector<PlannedPicture> plan;
  TextList lines = split(s.Info, '\n');
  // Size lines belong, in order, to the words that the probe measured; a
  // word without one (no such file) is passed over.
  for (size_t k = 0; k < s.measured.size() && k < lines.size(); ++k) {
    // measured holds indexes into Arg: with {0, 2}, the second size line belongs to Arg[2]. Each
    // must be in range, as none is checked here.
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

    PlannedPicture p;
    p.input = path;
    p.output = s.outPF;
    p.report = "\n>>>  File:  " + s.outPF.bytes() + "\n>>>  Info:  " + s.W.bytes() + " x " +
               s.H.bytes() + "   " + s.outExt.bytes() + "  " + s.Q.bytes() + "\n";
    p.args = {"-i", path.bytes(), "-o", s.outPF.bytes(), s.W.bytes(), s.H.bytes()};
    // A gif planned after a png still gets the png's quality, since Q outlives the picture that
    // set it.
    if (!s.Q.absent()) p.args.push_back(s.Q.bytes());
    plan.push_back(std::move(p));
  }
  return plan;
}

void convert_all() {
  // Declared before the batch, so it outlives the hook that writes to it by reference.
  bool done = false;
  ConversionBatch batch(plan_all(), {morvex_program(), usable_cpus(), memory_available()},
                        {nullptr, [&](const std::vector<Failure>&, bool) { done = true; }});
  batch.start();
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

void Convert(GtkWidget*, void*) {
  convert_live(state.win_, state.cancel_, gettext(" TorBelk"), plan_all());
}

}  // namespace torbelk
