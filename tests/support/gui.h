// Test support for tests that build the window inside the test process: the
// process gets a private X server, a desktop font, an empty home folder and
// a recording morvex first on PATH before the kit starts.
#pragma once

#include <string>
#include <vector>

#include "helpers/text.h"

typedef struct _GtkWidget GtkWidget;

namespace testing_support {

// The folder of this run; "morvex.log" in it holds one line per morvex run:
// each argument in brackets, then " OUTPUT_CHARSET=" and its value.
const std::string& gui_work_dir();
// The desktop font size this run was started with, in points.
int gui_font_points();

// Runs the event loop until nothing is pending and the window is shown.
void pump_events(GtkWidget* window);
// The widgets of the window's fixed area, in the order they were put there.
std::vector<GtkWidget*> window_children(GtkWidget* window);
// The button with this label, or with this stock id ("gtk-convert").
GtkWidget* button_labelled(GtkWidget* window, const std::string& label);

}  // namespace testing_support
