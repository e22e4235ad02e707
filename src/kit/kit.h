// The GUI kit: a thin layer over GTK+ 2 that knows nothing of the program.
// Sizes and positions inside a window are layout units, which the kit turns
// into pixels with the scale factor F (the desktop font's size in whole
// points over 10); positions on the screen and the screen's size are pixels.
#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace torbelk::kit {

using Widget = GtkWidget*;
// Called with the widget that sent the signal and the data given with it.
using Handler = void (*)(Widget widget, void* data);

// Initialises GTK+ without the program's arguments and fixes F from the
// desktop's default font. Without a display the program ends with a message
// on standard error and status 1.
void start();
// Every widget made from now on shows its text in this Pango font family
// and style ("Liberation Mono Bold") at pixels_at_scale_1 × F pixels, so the
// text keeps its place in the scaled layout.
void use_font(const std::string& family_and_style, double pixels_at_scale_1);

// A layout value in pixels: value × F, halves to even.
int scaled(int units);
// The same rule for a given font size in whole points.
int scaled_for_points(int units, int points);

// A titled window of width × height units, centred, not resizable, shown at
// once; its close box ends the program with status 0.
Widget make_window(const std::string& title, int width, int height);
// A label showing Pango markup, an entry holding a text, a button made from
// a GTK+ stock item, a button with a text label; each width × height units.
Widget make_label(const std::string& markup, int width, int height);
Widget make_entry(const std::string& text, int width, int height);
Widget make_stock_button(const std::string& stock_id, int width, int height);
Widget make_button(const std::string& label, int width, int height);

// Puts a widget into the window at (x, y) units, at the size it was made with.
void put(Widget window, Widget widget, int x, int y);
// Moves the window to the screen position (x, y) in pixels.
void move_window(Widget window, int x, int y);
// Calls handler when the button is clicked, or Enter is pressed in the entry.
void on_activate(Widget widget, Handler handler, void* data);
// Calls handler (with the window) when Escape is pressed in the window.
void on_escape(Widget window, Handler handler, void* data);
// Gives the widget the keyboard focus.
void focus(Widget widget);

int screen_width();
int screen_height();

// Runs the event loop; only a handler that ends the program leaves it.
void run_event_loop();
[[noreturn]] void quit();

// The text of a button's label, an entry or a label (without its markup).
std::string text_of(Widget widget);
// Sets an entry's text, or a label's text as markup.
void set_text(Widget widget, const std::string& text);

// A text to show literally in a label: "<", "&" and the like escaped, and
// bytes that are no UTF-8 replaced.
std::string markup_escape(const std::string& text);

}  // namespace torbelk::kit
