// TorBelk: measures the pictures it is given, lets the user pick a type and
// a width, and has morvex convert every picture.
//
// The stages, in the order a picture goes through them, each in its room:
// intake/ sorts the arguments and measures each picture (MeasuredPicture),
// window/ shows the one window and hands over the user's Choice,
// conversion/ plans each picture (ConversionPlan) and runs morvex on it.
// The values they pass on are in values.h; helpers/ and kit/ serve them all.
// The program ends here, with the status the run leaves.
#include <glib.h>
#include <libintl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "conversion/plan.h"
#include "conversion/windowed_run.h"
#include "intake/probe.h"
#include "intake/startup.h"
#include "kit/kit.h"
#include "values.h"
#include "window/window.h"

using namespace torbelk;

namespace {

// Why there is no window: no display, or none named.
void tell_no_display() {
  const char* display = std::getenv("DISPLAY");
  std::fprintf(stderr, "torbelk: cannot open the X display%s%s%s\n", display ? " \"" : "",
               display ? display : " (DISPLAY is not set)", display ? "\"" : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = set_up_locale_and_catalogue(); status != 0) return status;
  const std::vector<std::string> words = argument_words(argc, argv);
  // Answered before the GUI starts, so they work without a display.
  if (InfoRequest request = info_request(words); request != InfoRequest::kNone) {
    std::fputs(info_text(request).c_str(), stdout);
    return 0;
  }
  if (!kit::start()) {
    tell_no_display();
    return 1;
  }
  use_window_font();
  if (words.size() <= 1) return 0;

  const std::vector<std::string> paths(words.begin() + 1, words.end());
  // Only regular files are pictures; nothing else is opened.
  Intake intake = sort_arguments(paths);
  if (intake.pictures.empty()) {
    put_line("");
    std::fprintf(stderr, "torbelk: %s\n", gettext("no picture to convert"));
    return 1;
  }

  const bool single = paths.size() == 1;
  ConversionBatch* batch = nullptr;
  Choice chosen;
  // Hands a measured picture to the run, once there is one.
  auto hand_over = [&](const MeasuredPicture& picture) {
    batch->add(plan_conversion(picture, chosen, batch->last_quality()), picture.unreadable);
  };
  Probe probe(intake.pictures, single, [&](size_t, const MeasuredPicture& picture) {
    if (batch != nullptr) hand_over(picture);
  });
  // A single picture's window shows its size; with several the window
  // shows nothing that depends on theirs, so it opens at once and they are
  // measured behind it.
  if (single) {
    probe.start();
    probe.run_until_done();
  }
  std::unique_ptr<MainWindow> window;
  window = build_window(window_start(probe.pictures(), paths.size()), [&](const Choice& choice) {
    // The run goes on from the event loop and ends the program.
    chosen = choice;
    batch = convert_fed(window->window, window->cancel_button, &window->on_cancel, intake.pictures,
                        intake.passed_over);
    // Its report follows the probe's whole report.
    if (!probe.done()) batch->hold_output();
    for (size_t i = 0; i < probe.reported(); ++i) hand_over(probe.pictures()[i]);
  });
  if (!single) {
    // Once the window is drawn (GTK's drawing comes before idle work), so
    // that the measuring commands do not hold it up.
    g_idle_add(
        [](gpointer p) -> gboolean {
          static_cast<Probe*>(p)->start();
          return G_SOURCE_REMOVE;
        },
        &probe);
  }
  // Cancel or the close box may end the program while pictures are measured.
  while (!probe.done() && !kit::ended()) g_main_context_iteration(nullptr, TRUE);
  if (batch != nullptr) batch->release_output();
  return kit::run_event_loop();
}
