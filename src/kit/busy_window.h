// The kit's operations for a window that stays alive while work runs:
// greying controls out, a title that changes, Cancel and the close box
// handed to new actions, and a message window.
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace torbelk::kit {

// Greys a widget out (false) or brings it back.
void set_sensitive(GtkWidget* widget, bool sensitive);
void set_title(GtkWidget* window, const std::string& title);
std::string title_of(GtkWidget* window);
// The buttons and entries of a kit window, in the order they were put there.
std::vector<GtkWidget*> controls_of(GtkWidget* window);
// Runs `release` when the widget is destroyed (what it owned goes with it).
void on_destroyed(GtkWidget* widget, std::function<void()> release);
// The progress bar put in a kit window; null when it holds none.
GtkWidget* progress_bar_of(GtkWidget* window);
// From now on the window's close box runs only
// `action`: the handlers connected before are held back.
void redirect_close_box(GtkWidget* window, std::function<void()> action);
// A window over `parent` with a headline, a scrollable text shown as it
// stands (its lines wrapped at the window's width), and one Close button,
// which has the focus, so Return closes it as well; the button and the
// close box run `on_close`. It opens at 560 × 260 layout units (scaled as
// the window is, at most nine tenths of the screen).
GtkWidget* show_message(GtkWidget* parent, const std::string& title, const std::string& headline,
                        const std::string& text, std::function<void()> on_close);

}  // namespace torbelk::kit
