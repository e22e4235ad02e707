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
// desktop's default font; false when there is no display to open.
bool start();
// Every widget made from now on shows its text in this Pango font family
// and style ("Liberation Mono Bold") at pixels_at_scale_1 × F pixels, so the
// text keeps its place in the scaled layout.
void use_font(const std::string& family_and_style, double pixels_at_scale_1);

// A layout value in pixels: value × F, halves to even.
int scaled(int units);
// The same rule for a given font size in whole points.
int scaled_for_points(int units, int points);

// A titled window of width × height units, centred, not resizable, shown at
// once; its close box ends the program with status 0 (end).
Widget make_window(const std::string& title, int width, int height);
// A label showing Pango markup, an entry holding a text, a button made from
// a GTK+ stock item, a button with a text label; each width × height units.
Widget make_label(const std::string& markup, int width, int height);
Widget make_entry(const std::string& text, int width, int height);
Widget make_stock_button(const std::string& stock_id, int width, int height);
Widget make_button(const std::string& label, int width, int height);
// A button with a GTK+ stock item's icon and an own label, in which an
// underscore marks the mnemonic letter (so that two buttons need not share
// their stock items' letters). It is known by the stock id, as a stock
// button is (stock_id_of).
Widget make_icon_button(const std::string& stock_id, const std::string& mnemonic_label, int width,
                        int height);
// The stock id a button was made from; empty for any other widget.
std::string stock_id_of(Widget widget);
// A progress bar of width × height units, hidden until set_progress.
Widget make_progress_bar(int width, int height);
// Shows the bar filled to `fraction` (0 to 1) with the text on it.
void set_progress(Widget bar, double fraction, const std::string& text);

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
// Gives an entry the focus with its whole text selected, so typing replaces it.
void select_entry(Widget entry);
// Shows or hides a widget put in a window.
void set_shown(Widget widget, bool shown);
bool shown(Widget widget);

int screen_width();
int screen_height();

// Runs the event loop until something ends the program (end), and gives
// back the status it ends with; at once when it has ended already.
int run_event_loop();
// Ends the program with this status: the event loop returns it. The first
// end counts; a later one changes nothing.
void end(int status);
// Whether the program has been ended (a loop of its own stops then).
bool ended();

// The text of a button's label, an entry or a label (without its markup).
std::string text_of(Widget widget);
// Sets an entry's text, or a label's text as markup.
void set_text(Widget widget, const std::string& text);

// A text to show literally in a label: "<", "&" and the like escaped, and
// bytes that are no UTF-8 replaced.
std::string markup_escape(const std::string& text);

}  // namespace torbelk::kit
