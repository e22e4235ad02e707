/*
 * Wraps GTK+ so that callers work in layout units and plain handlers. start has to come first: it
 * opens the display and fixes the font size by which scaled multiplies. The makers of controls
 * only note a size in units on the widget, and put later scales it and places the widget in the
 * fixed area that make_window hung on the window. end records the status and stops the loop that
 * run_event_loop entered, or keeps it from starting.
 */
#include "kit/kit.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace torbelk::kit {

namespace {

// Whole points, set by start; at 10 one layout unit is one pixel.
int font_points = 10;
// Set by end: the program is over, with this status.
bool program_ended = false;
int end_status = 0;

// Keys for data kept on the widgets themselves, so it goes when they go and the kit needs no table
// of its own.
constexpr const char* kWidthKey = "kit-width";
constexpr const char* kHeightKey = "kit-height";
constexpr const char* kFixedKey = "kit-fixed";
constexpr const char* kStockKey = "kit-stock-id";

void remember_size(GtkWidget* widget, int width, int height) {
  g_object_set_data(G_OBJECT(widget), kWidthKey, GINT_TO_POINTER(width));
  g_object_set_data(G_OBJECT(widget), kHeightKey, GINT_TO_POINTER(height));
}

gboolean close_box(GtkWidget*, GdkEvent*, gpointer) {
  // Closing the window is leaving without converting, as Cancel is; the
  // window stays until the program ends.
  end(0);
  // TRUE stops GTK+'s own handling, which would destroy the window.
  return TRUE;
}

// The desktop font's size in whole points; 10 when it names none.
int desktop_font_points() {
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
  int points = 0;
  if (name) {
    PangoFontDescription* desc = pango_font_description_from_string(name);
    // Pango counts in fractions of a point and the division drops the rest, so 10.5 points become
    // 10.
    points = pango_font_description_get_size(desc) / PANGO_SCALE;
    pango_font_description_free(desc);
    g_free(name);
  }
  return points > 0 ? points : 10;
}

}  // namespace

bool start() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // Read only after GTK+ is initialised, since the default settings belong to the opened screen.
  font_points = desktop_font_points();
  return true;
}

void use_font(const std::string& family_and_style, double pixels_at_scale_1) {
  // A Pango description names the family and style first and the size last;
  // "px" makes it a size in pixels, independent of the screen's resolution.
  // to_chars writes "10.8" whatever the locale's decimal separator.
  char size[32];
  // A size of 10.8 with a 15-point font gives about 16.2. to_chars writes no closing null, so the
  // text is bounded by the returned pointer; that local end hides the function end here.
  auto end = std::to_chars(size, size + sizeof size, pixels_at_scale_1 * font_points / 10.0).ptr;
  std::string description = family_and_style + " " + std::string(size, end) + "px";
  std::string rc = "style \"kit-font\" { font_name = \"" + description +
                   "\" }\nwidget \"*\" style \"kit-font\"\n";
  gtk_rc_parse_string(rc.c_str());
  // Drops the styles worked out before, so the new rule is looked up.
  gtk_rc_reset_styles(gtk_settings_get_default());
}

// For example, 25 units at 13 points are 32.5 and become 32, while 35 units are 45.5 and become
// 46.
int scaled_for_points(int units, int points) {
  // units × points is exact, so halves are seen as halves; the default
  // rounding mode takes them to the even neighbour.
  return static_cast<int>(std::nearbyint(static_cast<double>(units) * points / 10.0));
}

int scaled(int units) {
  return scaled_for_points(units, font_points);
}

Widget make_window(const std::string& title, int width, int height) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title.c_str());
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  // With resizing off, GTK+ gives the window the size it requests, so this fixes its size.
  gtk_widget_set_size_request(win, scaled(width), scaled(height));
  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(win), fixed);
  g_object_set_data(G_OBJECT(win), kFixedKey, fixed);
  g_signal_connect(win, "delete-event", G_CALLBACK(close_box), nullptr);
  gtk_widget_show_all(win);
  return win;
}

// Markup that does not parse leaves the new label empty, so literal text must go through
// markup_escape first.
Widget make_label(const std::string& markup, int width, int height) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  remember_size(label, width, height);
  gtk_widget_show(label);
  return label;
}

Widget make_entry(const std::string& text, int width, int height) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  remember_size(entry, width, height);
  gtk_widget_show(entry);
  return entry;
}

Widget make_stock_button(const std::string& stock_id, int width, int height) {
  GtkWidget* button = gtk_button_new_from_stock(stock_id.c_str());
  remember_size(button, width, height);
  gtk_widget_show(button);
  return button;
}

Widget make_icon_button(const std::string& stock_id, const std::string& mnemonic_label, int width,
                        int height) {
  GtkWidget* button = gtk_button_new_with_mnemonic(mnemonic_label.c_str());
  // The icon as a stock button shows it (GTK+ shows button images as the
  // desktop's "gtk-button-images" setting says, for both alike).
  gtk_button_set_image(GTK_BUTTON(button),
                       gtk_image_new_from_stock(stock_id.c_str(), GTK_ICON_SIZE_BUTTON));
  // The button keeps its own copy of the id, which g_free releases along with the button.
  g_object_set_data_full(G_OBJECT(button), kStockKey, g_strdup(stock_id.c_str()), g_free);
  remember_size(button, width, height);
  gtk_widget_show(button);
  return button;
}

std::string stock_id_of(Widget widget) {
  if (!GTK_IS_BUTTON(widget)) return "";
  if (const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kStockKey)))
    return id;
  // A button made from stock holds the stock id itself as its label property; on other buttons
  // that property is the visible wording, hence this test.
  if (!gtk_button_get_use_stock(GTK_BUTTON(widget))) return "";
  const char* label = gtk_button_get_label(GTK_BUTTON(widget));
  return label ? label : "";
}

Widget make_progress_bar(int width, int height) {
  GtkWidget* bar = gtk_progress_bar_new();
  remember_size(bar, width, height);
  return bar;
}

void set_progress(Widget bar, double fraction, const std::string& text) {
  // GTK+ takes 0 to 1 only, so 1.2 is drawn as a full bar.
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), fraction < 0   ? 0
                                                       : fraction > 1 ? 1
                                                                      : fraction);
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(bar), text.c_str());
  gtk_widget_show(bar);
}

Widget make_button(const std::string& label, int width, int height) {
  GtkWidget* button = gtk_button_new_with_mnemonic(label.c_str());
  remember_size(button, width, height);
  gtk_widget_show(button);
  return button;
}

// The window must come from make_window and the widget from a maker above, or the stored values
// read as null and 0. With a 15-point font, an 80 × 24 button put at (10, 200) becomes 120 × 36
// pixels at (15, 300).
void put(Widget window, Widget widget, int x, int y) {
  auto* fixed = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kFixedKey));
  int width = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kWidthKey));
  int height = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kHeightKey));
  gtk_widget_set_size_request(widget, scaled(width), scaled(height));
  gtk_fixed_put(GTK_FIXED(fixed), widget, scaled(x), scaled(y));
}

void move_window(Widget window, int x, int y) {
  gtk_window_move(GTK_WINDOW(window), x, y);
}

void on_activate(Widget widget, Handler handler, void* data) {
  // Both signals pass just the widget and the data, which is the shape of Handler, so it is
  // connected directly. The data is not owned and must live as long as the connection.
  const char* signal = GTK_IS_ENTRY(widget) ? "activate" : "clicked";
  g_signal_connect_data(widget, signal, G_CALLBACK(handler), data, nullptr, GConnectFlags(0));
}

namespace {

// Carries both values through one pointer, because a key signal also passes the event and so
// cannot call a Handler directly. The connection owns it and frees it through free_escape_handler.
struct EscapeHandler {
  Handler handler;
  void* data;
};

gboolean key_pressed(GtkWidget* window, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;  // every other key as GTK+ handles it
  auto* escape = static_cast<EscapeHandler*>(data);
  escape->handler(window, escape->data);
  // The key stops here and does not reach the focused widget.
  return TRUE;
}

void free_escape_handler(gpointer data, GClosure*) {
  delete static_cast<EscapeHandler*>(data);
}

}  // namespace

void on_escape(Widget window, Handler handler, void* data) {
  g_signal_connect_data(window, "key-press-event", G_CALLBACK(key_pressed),
                        new EscapeHandler{handler, data}, free_escape_handler, GConnectFlags(0));
}

void focus(Widget widget) {
  gtk_widget_grab_focus(widget);
}

void select_entry(Widget entry) {
  // Taking the focus selects an entry's whole text (gtk-entry-select-on-focus).
  gtk_widget_grab_focus(entry);
  // Selects even where that setting is off; -1 stands for the end of the text.
  gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
}

void set_shown(Widget widget, bool shown) {
  if (shown)
    gtk_widget_show(widget);
  else
    gtk_widget_hide(widget);
}

bool shown(Widget widget) {
  // The widget's own flag: it stays true while only the window around it is hidden.
  return GTK_WIDGET_VISIBLE(widget);
}

int screen_width() {
  return gdk_screen_get_width(gdk_screen_get_default());
}

int screen_height() {
  return gdk_screen_get_height(gdk_screen_get_default());
}

int run_event_loop() {
  // An end that came before the loop had nothing to quit, so entering gtk_main now would wait for
  // a quit already past.
  if (!program_ended) gtk_main();
  return end_status;
}

void end(int status) {
  // After end(1), a later end(0) leaves the status at 1.
  if (program_ended) return;
  program_ended = true;
  end_status = status;
  // The level is 0 while the caller iterates the main context itself; there is no loop to quit
  // then, and that caller watches ended.
  if (gtk_main_level() > 0) gtk_main_quit();
}

bool ended() {
  return program_ended;
}

std::string text_of(Widget widget) {
  const char* text = nullptr;
  if (GTK_IS_ENTRY(widget)) {
    text = gtk_entry_get_text(GTK_ENTRY(widget));
  } else if (GTK_IS_LABEL(widget)) {
    text = gtk_label_get_text(GTK_LABEL(widget));
  } else if (GTK_IS_BUTTON(widget)) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    // Reads only a label that is the button's direct child, without the mnemonic underscore:
    // "_Start" gives "Start".
    if (child && GTK_IS_LABEL(child)) text = gtk_label_get_text(GTK_LABEL(child));
  }
  return text ? text : "";
}

// Widgets of other kinds, buttons included, are left unchanged.
void set_text(Widget widget, const std::string& text) {
  if (GTK_IS_ENTRY(widget)) {
    gtk_entry_set_text(GTK_ENTRY(widget), text.c_str());
  } else if (GTK_IS_LABEL(widget)) {
    gtk_label_set_markup(GTK_LABEL(widget), text.c_str());
  }
}

std::string markup_escape(const std::string& text) {
  // Repaired first, because the escaping expects valid UTF-8. Both buffers belong to this function
  // and are freed once the result holds its copy.
  gchar* valid = g_utf8_make_valid(text.c_str(), -1);
  gchar* escaped = g_markup_escape_text(valid, -1);
  std::string result(escaped);
  g_free(escaped);
  g_free(valid);
  return result;
}

}  // namespace torbelk::kit
