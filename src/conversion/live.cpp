/*
 * Runs a batch of conversions behind an open window and ends the program when the batch is over.
 * The window is wired to the batch before the start; if pictures failed and the run was not
 * cancelled, the finished hook rewires Cancel and the close box to leave the program and lists the
 * failures.
 */
#include "conversion/live.h"

#include <libintl.h>

#include <cstdlib>

#include "helpers/command_pool.h"
#include "helpers/shell.h"
#include "kit/live.h"

namespace torbelk {

ConversionBatch* convert_live(GtkWidget* window, GtkWidget* cancel_button,
                              std::function<void()>* on_cancel, std::vector<Text> inputs,
                              std::vector<Failure> passed_over) {
  for (GtkWidget* control : kit::controls_of(window))
    if (control != cancel_button) kit::set_sensitive(control, false);
  // Read before the first change, so each progress title is built from the original one.
  const std::string title = kit::title_of(window);

  ConversionBatch::Hooks hooks;
  hooks.progress = [window, title](size_t done, size_t total) {
    kit::set_title(window, progress_title(title, done, total));
  };
  hooks.finished = [window, on_cancel, passed_over = std::move(passed_over)](
                       const std::vector<Failure>& run_failures, bool cancelled) {
    std::vector<Failure> failures = passed_over;
    failures.insert(failures.end(), run_failures.begin(), run_failures.end());
    // std::exit does not return, so the lines below are reached only with failures to show.
    if (cancelled || failures.empty()) std::exit(0);
    auto leave = [] { std::exit(1); };
    *on_cancel = leave;
    kit::redirect_close_box(window, leave);
    kit::show_message(window, gettext("TorBelk: pictures not converted"),
                      gettext("These pictures were not converted:"), failure_list(failures), leave);
  };
  ConversionBatch::Settings settings{morvex_program(), usable_cpus(), memory_available()};
  // It lives until the program ends, which it decides.
  auto* batch = new ConversionBatch(std::move(inputs), settings, hooks);
  *on_cancel = [batch] { batch->cancel(); };
  // Set before start(), so that it cannot replace what the finished hook installs.
  kit::redirect_close_box(window, [batch] { batch->cancel(); });
  batch->start();
  return batch;
}

}  // namespace torbelk
