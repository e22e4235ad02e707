// The conversion run with the window alive.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "conversion/batch.h"

typedef struct _GtkWidget GtkWidget;

namespace torbelk {

// Converts the planned pictures side by side while the window stays alive:
// every button and entry but Cancel is greyed out and the title shows how
// far the run is. Cancel (through *on_cancel, which the window runs for
// Cancel and Escape) and the close box stop the run and end the program
// with status 0. At the end the program ends with status 0 when every
// picture was converted; otherwise a window lists what failed, and closing
// it ends the program with status 1. The pictures come as they are
// measured: `inputs` is every picture's path, in order, and the caller hands
// each one's plan to the batch returned (ConversionBatch::add). The
// arguments passed over before the run (`passed_over`) head the list of
// what failed.
ConversionBatch* convert_live(GtkWidget* window, GtkWidget* cancel_button,
                              std::function<void()>* on_cancel, std::vector<Text> inputs,
                              std::vector<Failure> passed_over);

}  // namespace torbelk
