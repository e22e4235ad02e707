#include "window/placement.h"

#include <cmath>

#include "helpers/shell.h"
#include "helpers/state.h"
#include "kit/kit.h"

namespace torbelk {

namespace {

// ROX-Filer's own settings folder under ~/.config.
constexpr const char* kSettingsDir = "rox.sourceforge.net";

// Truncated toward zero; a value past the integer range stops at its end,
// and one that is not a number gives 0.
int truncate_to_int(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return -2147483647 - 1;
  if (v >= 2147483647.0) return 2147483647;
  return static_cast<int>(v);
}

}  // namespace

Text pinboard_pPF(const Text& home) {
  return concat({home, "/Choices/ROX-Filer/ZovivPin"});
}

Text pinboard_dPF(const Text& home) {
  return concat({home, "/.config/", kSettingsDir, "/ROX-Filer/pinbd"});
}

void position_from_line(const Text& ln, int* winX, int* winY) {
  if (ln == Text("") || ln.absent()) {
    *winX = 400;
    *winY = 400;
    return;
  }
  int x = instr(ln, "x=", -1) + 3;
  int y = instr(ln, "y=", -1);
  int z = instr(ln, "label=", -1);
  state.x = x;
  state.y = y;
  state.z = z;
  *winX = truncate_to_int(val(mid(ln, x, y - x)));
  *winY = truncate_to_int(val(mid(ln, y + 3, z - y - 2)));
}

void keep_on_screen(int winW, int winH, int scrW, int scrH, int* winX, int* winY) {
  // Wide arithmetic: a position read from the file may be near the integer limits.
  if (static_cast<long long>(*winX) + winW - 30 > scrW) *winX = scrW - winW - 30;
  if (static_cast<long long>(*winY) + winH > static_cast<long long>(scrH) - 70) {
    *winY = scrH - winH - 70;
  }
}

void find_window_position() {
  ProgramState& s = state;
  s.HOME = getenv("HOME");
  s.pPF = pinboard_pPF(s.HOME);
  s.dPF = pinboard_dPF(s.HOME);
  s.ln = Text("");
  const Text* file = nullptr;
  if (fileexists(s.dPF)) {
    file = &s.dPF;
  } else if (fileexists(s.pPF)) {
    file = &s.pPF;
  }
  if (file) s.ln = chop(exec(concat({"exec grep TorBelk ", shell_quote(as_operand(*file))})));
  position_from_line(s.ln, &s.winX, &s.winY);
}

void keep_window_on_screen(int winW, int winH) {
  state.scrW = SCREENSIZE(0);
  state.scrH = SCREENSIZE(1);
  keep_on_screen(winW, winH, state.scrW, state.scrH, &state.winX, &state.winY);
}

void move_window() {
  ATTACH(nullptr, state.win_, state.winX, state.winY);
}

}  // namespace torbelk
