// TorBelk: measures the pictures it is given, lets the user pick a type and
// a width, and has morvex convert every picture.
#include "helpers/state.h"
#include "intake/probe.h"
#include "intake/startup.h"
#include "kit/kit.h"
#include "window/window.h"

using namespace torbelk;

int main(int argc, char** argv) {
  Text ARGUMENT = join_arguments(argc, argv);
  set_up_locale_and_catalogue();
  INIT();
  HUGOPTIONS("FONT Liberation Mono 12 bold");
  state.Wnum = 0;
  state.szR = 0;
  state.Ratio = 0;
  split_arguments(ARGUMENT);
  if (state.ArgSz <= 1) return 0;
  probe();
  build_window();
  DISPLAY();
  return 0;
}
