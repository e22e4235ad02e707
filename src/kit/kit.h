// The GUI kit: a thin layer of operations over GTK+ 2. Sizes and positions
// inside a window are layout units, scaled by F; positions on the screen and
// the screen's size are pixels.
#pragma once

#include "helpers/text.h"

typedef struct _GtkWidget GtkWidget;

namespace torbelk {

using Handle = GtkWidget*;
using Handler = void (*)(GtkWidget* widget, void* data);

// Initialises GTK+ without the program's arguments and fixes F from the
// desktop's default font. Without a display the program ends with a message
// on standard error and status 1.
void INIT();
// "FONT <font name>" binds a style with that font to every widget.
void HUGOPTIONS(const Text& option);

// The scale factor: the desktop font's size in whole points over 10.
double scale_factor();
// A layout value in pixels: value × F, halves to even.
int scaled(int units);
// The same rule for a given font size in whole points.
int scaled_for_points(int units, int points);

Handle WINDOW(const Text& title, int width, int height);
Handle MARK(const Text& markup, int width, int height);
Handle HUGENTRY(const Text& text, int width, int height);
Handle STOCK(const Text& stock_id, int width, int height);
Handle BUTTON(const Text& label, int width, int height);
// With a window as parent: put the widget at (x, y) in the window, both
// scaled, at its scaled size. With no parent: move the window to the screen
// position (x, y), unscaled.
void ATTACH(Handle parent, Handle widget, int x, int y);
// "clicked" for buttons, "activate" for entries.
void CALLBACK(Handle widget, Handler handler);
// n = 0: screen width, n = 1: screen height, in pixels; 0 otherwise.
int SCREENSIZE(int n);
void DISPLAY();
[[noreturn]] void QUIT();
// The text of a button's label, an entry or a label (never absent).
Text GRAB(Handle widget);
// Sets an entry's text, or a label's text as markup.
void TEXT(Handle widget, const Text& text);

// A text to show literally in a markup label: "<", "&" and the like
// escaped, and bytes that are no UTF-8 replaced.
Text markup_escape(const Text& text);

// The key value of the last key pressed in a kit window.
unsigned last_key();

}  // namespace torbelk
