// The conversion run with the window alive.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "conversion/batch.h"

typedef struct _GtkWidget GtkWidget;

namespace torbelk {

// The program's status after a run: 1 when a picture was not converted,
// cancelled or not; else 0.
int run_status(const std::vector<Failure>& failures);

// Converts the planned pictures side by side while the window stays alive:
// every button and entry but Cancel is greyed out, and the window's
// progress bar (over the grid) and its title show how far the run is.
// Cancel (through *on_cancel, which the window runs for Cancel and Escape)
// and the close box stop the run. When it has ended or stopped, the program
// ends with status 0 if no picture failed; otherwise a window lists what
// failed (cancelled or not), and closing it ends the program with status 1.
// `end` ends the program with a status (kit::end when not given: the event
// loop returns it to main).
void convert_live(GtkWidget* window, GtkWidget* cancel_button, std::function<void()>* on_cancel,
                  std::vector<ConversionPlan> plans, std::function<void(int status)> end = {});

// The same for pictures that come as they are measured: `inputs` is every
// picture's path, in order, and the caller hands each one's plan to the
// batch returned (ConversionBatch::add); a picture starts once it is there.
// The arguments passed over before the run (`passed_over`) head the list of
// what failed.
ConversionBatch* convert_fed(GtkWidget* window, GtkWidget* cancel_button,
                             std::function<void()>* on_cancel, std::vector<std::string> inputs,
                             std::vector<Failure> passed_over,
                             std::function<void(int status)> end = {});

}  // namespace torbelk
