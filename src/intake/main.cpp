// TorBelk: measures the pictures it is given, lets the user pick a type and
// a width, and has morvex convert every picture.
#include <cstdio>

#include "helpers/state.h"
#include "intake/probe.h"
#include "intake/startup.h"
#include "kit/kit.h"
#include "window/window.h"

using namespace torbelk;

int main(int argc, char** argv) {
  set_up_locale_and_catalogue();
  // Answered before the GUI starts, so they work without a display.
  if (InfoRequest request = info_request(argument_words(argc, argv));
      request != InfoRequest::kNone) {
    Text text = info_text(request);
    std::fwrite(text.c_str(), 1, text.bytes().size(), stdout);
    return 0;
  }
  INIT();
  HUGOPTIONS("FONT Liberation Mono 12 bold");
  state.Wnum = 0;
  state.szR = 0;
  state.Ratio = 0;
  state.Arg = argument_words(argc, argv);
  state.ArgSz = static_cast<int>(state.Arg.size());
  if (state.ArgSz <= 1) return 0;
  probe();
  build_window();
  DISPLAY();
  return 0;
}
