/*
 * Runs a conversion batch behind a live window and passes the resulting status to end.
 * convert_live serves plans that are all ready: it starts the batch through convert_fed with the
 * input paths alone, then adds the plans in the same order. The finished hook set up by
 * convert_fed either ends at once or shows the failures and ends when their message is closed.
 */
#include "conversion/windowed_run.h"

#include <libintl.h>

#include "helpers/command_pool.h"
#include "helpers/runner.h"
#include "kit/busy_window.h"
#include "kit/kit.h"

namespace torbelk {

int run_status(const std::vector<Failure>& failures) {
  return failures.empty() ? 0 : 1;
}

void convert_live(GtkWidget* window, GtkWidget* cancel_button, std::function<void()>* on_cancel,
                  std::vector<ConversionPlan> plans, std::function<void(int status)> end) {
  // Copied out first, since the plans themselves are moved into the batch below.
  std::vector<std::string> inputs;
  inputs.reserve(plans.size());
  for (const ConversionPlan& p : plans) inputs.push_back(p.input);
  ConversionBatch* batch =
      convert_fed(window, cancel_button, on_cancel, std::move(inputs), {}, std::move(end));
  for (ConversionPlan& p : plans) batch->add(std::move(p));
}

ConversionBatch* convert_fed(GtkWidget* window, GtkWidget* cancel_button,
                             std::function<void()>* on_cancel, std::vector<std::string> inputs,
                             std::vector<Failure> passed_over,
                             std::function<void(int status)> end) {
  // Settled before the finished hook copies it; calling an empty std::function would throw.
  if (!end) end = kit::end;
  for (GtkWidget* control : kit::controls_of(window))
    if (control != cancel_button) kit::set_sensitive(control, false);
  const std::string title = kit::title_of(window);
  GtkWidget* bar = kit::progress_bar_of(window);

  ConversionBatch::Hooks hooks;
  // 3 of 12 done sets the bar to 0.25; a total of 0 sets it to 0 instead of dividing by zero.
  hooks.progress = [window, title, bar](size_t done, size_t total) {
    kit::set_title(window, progress_title(title, done, total));
    // Shown from the start, so a single long picture shows it too.
    if (bar != nullptr)
      kit::set_progress(bar, total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0,
                        progress_count(done, total));
  };
  hooks.finished = [window, on_cancel, end, passed_over = std::move(passed_over)](
                       const std::vector<Failure>& run_failures, bool) {
    std::vector<Failure> failures = passed_over;
    failures.insert(failures.end(), run_failures.begin(), run_failures.end());
    // Pictures that failed before a Cancel are told all the same.
    const int status = run_status(failures);
    // end may return, so leaving the hook here keeps an empty failure list from being shown.
    if (status == 0) return end(0);
    auto leave = [end, status] { end(status); };
    *on_cancel = leave;
    kit::redirect_close_box(window, leave);
    kit::show_message(window, gettext("TorBelk: pictures not converted"),
                      gettext("These pictures were not converted:"), failure_list(failures), leave);
  };
  ConversionBatch::Settings settings{morvex_program(), usable_cpus(), memory_available()};
  // It lives until the program ends, which it decides, or the window goes.
  auto* batch = new ConversionBatch(std::move(inputs), settings, hooks);
  // The window's destruction deletes the batch, so a caller must neither delete the returned
  // pointer nor use it after that.
  kit::on_destroyed(window, [batch] { delete batch; });
  *on_cancel = [batch] { batch->cancel(); };
  kit::redirect_close_box(window, [batch] { batch->cancel(); });
  batch->start();
  return batch;
}

}  // namespace torbelk
