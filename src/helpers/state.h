// The program-wide state: every variable that one phase of the run leaves
// for a later one, under the names the rest of the code uses.
#pragma once

#include <vector>

#include "helpers/text.h"

typedef struct _GtkWidget GtkWidget;

namespace torbelk {

struct ProgramState {
  // Start-up: the argument words and their count.
  TextList Arg;
  int ArgSz = 0;

  // Probe: one size line "W|H\n" per probed picture; the proportion of a
  // single picture; the window's first values.
  Text Info;
  double Ratio = 0;
  Text W, H, inExt;
  // The indexes in Arg of the measured words, in the order of their size lines.
  std::vector<int> measured;
  // Probe scratch.
  Text txt, ln;
  TextList col;

  // Window: the handles the handlers read.
  GtkWidget* win_ = nullptr;
  GtkWidget* lblType_ = nullptr;
  GtkWidget* txtW_ = nullptr;
  GtkWidget* lblH_ = nullptr;
  GtkWidget* cancel_ = nullptr;

  // Placement.
  Text HOME, pPF, dPF;
  int x = 0, y = 0, z = 0;
  int winX = 0, winY = 0, scrW = 0, scrH = 0;

  // Selection and conversion. The numeric width is kept beside the text W.
  Text outExt, w, h;
  double Wnum = 0;
  double szR = 0;
  Text Q, tail, outPF;
};

extern ProgramState state;

// Puts the state back as it is when the program starts (texts absent).
void reset_state();

}  // namespace torbelk
