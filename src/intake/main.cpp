// TorBelk: measures the pictures it is given, lets the user pick a type and
// a width, and has morvex convert every picture.
#include <glib.h>
#include <libintl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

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
  // Only regular files are pictures; nothing else is opened.
  Intake intake = sort_arguments(paths);
  if (intake.pictures.empty()) {
    put_line("");
    std::fprintf(stderr, "torbelk: %s\n", gettext("no picture to convert"));
    return 1;
  }
  std::vector<Failure> passed_over;
  for (PassedOver& p : intake.passed_over) passed_over.push_back({p.path, p.reason});

  const bool single = paths.size() == 1;
  ConversionBatch* batch = nullptr;
  Choice chosen;
  // Hands a measured picture to the run, once there is one.
  auto hand_over = [&](const MeasuredPicture& picture) {
    const Text previous = batch->last_quality();
    batch->add(plan_conversion(picture, chosen, previous), picture.unreadable);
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
                        passed_over);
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
  while (!probe.done()) g_main_context_iteration(nullptr, TRUE);
  if (batch != nullptr) batch->release_output();
  kit::run_event_loop();
  return 0;
}
