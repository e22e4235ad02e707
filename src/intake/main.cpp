// TorBelk: measures the pictures it is given, lets the user pick a type and
// a width, and has morvex convert every picture.
#include <cstdio>
#include <cstdlib>

#include "conversion/live.h"
#include "conversion/run.h"
#include "intake/probe.h"
#include "intake/startup.h"
#include "kit/kit.h"
#include "window/window.h"

using namespace torbelk;

int main(int argc, char** argv) {
  set_up_locale_and_catalogue();
  TextList words = argument_words(argc, argv);
  // Answered before the GUI starts, so they work without a display.
  if (InfoRequest request = info_request(words); request != InfoRequest::kNone) {
    Text text = info_text(request);
    std::fwrite(text.c_str(), 1, text.bytes().size(), stdout);
    return 0;
  }
  kit::start();
  use_window_font();
  if (words.size() <= 1) return 0;

  const TextList paths(words.begin() + 1, words.end());
  const std::vector<MeasuredPicture> pictures = probe_pictures(paths);
  std::unique_ptr<MainWindow> window;
  window = build_window(window_start(pictures, paths.size()), [&](const Choice& choice) {
    // The run goes on from the event loop and ends the program.
    convert_live(window->window, window->cancel_button, &window->on_cancel,
                 plan_all(pictures, choice));
  });
  kit::run_event_loop();
  return 0;
}
