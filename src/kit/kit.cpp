#include "kit/kit.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace torbelk {

namespace {

int font_points = 10;
unsigned last_key_value = 0;

constexpr const char* kWidthKey = "hug-width";
constexpr const char* kHeightKey = "hug-height";
constexpr const char* kFixedKey = "hug-fixed";

void remember_size(GtkWidget* widget, int width, int height) {
  g_object_set_data(G_OBJECT(widget), kWidthKey, GINT_TO_POINTER(width));
  g_object_set_data(G_OBJECT(widget), kHeightKey, GINT_TO_POINTER(height));
}

gboolean close_box(GtkWidget*, GdkEvent*, gpointer) {
  // Closing the window is leaving without converting, as Cancel is.
  std::exit(0);
}

gboolean hug_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  last_key_value = event->keyval;
  return FALSE;
}

// The desktop font's size in whole points; 10 when it names none.
int desktop_font_points() {
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
  int points = 0;
  if (name) {
    PangoFontDescription* desc = pango_font_description_from_string(name);
    points = pango_font_description_get_size(desc) / PANGO_SCALE;
    pango_font_description_free(desc);
    g_free(name);
  }
  return points > 0 ? points : 10;
}

}  // namespace

void INIT() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "torbelk: cannot open the X display%s%s%s\n", display ? " \"" : "",
                 display ? display : " (DISPLAY is not set)", display ? "\"" : "");
    std::exit(1);
  }
  font_points = desktop_font_points();
}

void HUGOPTIONS(const Text& option) {
  if (left(option, 4) == Text("FONT")) {
    std::string font = chop(mid(option, 5, -1)).bytes();
    std::string rc =
        "style \"hugstyle\" { font_name = \"" + font + "\" }\nwidget \"*\" style \"hugstyle\"\n";
    gtk_rc_parse_string(rc.c_str());
    gtk_rc_reset_styles(gtk_settings_get_default());
  }
}

double scale_factor() {
  return font_points / 10.0;
}

int scaled_for_points(int units, int points) {
  int pixels = 0;
  // units × points is exact, so halves are seen as halves.
  round_even_i32(static_cast<double>(units) * points / 10.0, &pixels);
  return pixels;
}

int scaled(int units) {
  return scaled_for_points(units, font_points);
}

Handle WINDOW(const Text& title, int width, int height) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title.c_str());
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_widget_set_size_request(win, scaled(width), scaled(height));
  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(win), fixed);
  g_object_set_data(G_OBJECT(win), kFixedKey, fixed);
  g_signal_connect(win, "delete-event", G_CALLBACK(close_box), nullptr);
  g_signal_connect(win, "key-press-event", G_CALLBACK(hug_key_press), nullptr);
  gtk_widget_show_all(win);
  return win;
}

Handle MARK(const Text& markup, int width, int height) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  remember_size(label, width, height);
  gtk_widget_show(label);
  return label;
}

Handle HUGENTRY(const Text& text, int width, int height) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  remember_size(entry, width, height);
  gtk_widget_show(entry);
  return entry;
}

Handle STOCK(const Text& stock_id, int width, int height) {
  GtkWidget* button = gtk_button_new_from_stock(stock_id.c_str());
  remember_size(button, width, height);
  gtk_widget_show(button);
  return button;
}

Handle BUTTON(const Text& label, int width, int height) {
  GtkWidget* button = gtk_button_new_with_mnemonic(label.c_str());
  remember_size(button, width, height);
  gtk_widget_show(button);
  return button;
}

void ATTACH(Handle parent, Handle widget, int x, int y) {
  if (parent == nullptr) {
    gtk_window_move(GTK_WINDOW(widget), x, y);
    return;
  }
  auto* fixed = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(parent), kFixedKey));
  int width = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kWidthKey));
  int height = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kHeightKey));
  gtk_widget_set_size_request(widget, scaled(width), scaled(height));
  gtk_fixed_put(GTK_FIXED(fixed), widget, scaled(x), scaled(y));
}

void CALLBACK(Handle widget, Handler handler) {
  const char* signal = GTK_IS_ENTRY(widget) ? "activate" : "clicked";
  g_signal_connect_data(widget, signal, G_CALLBACK(handler), nullptr, nullptr, GConnectFlags(0));
}

int SCREENSIZE(int n) {
  GdkScreen* screen = gdk_screen_get_default();
  if (n == 0) return gdk_screen_get_width(screen);
  if (n == 1) return gdk_screen_get_height(screen);
  return 0;
}

void DISPLAY() {
  gtk_main();
}

void QUIT() {
  std::exit(0);
}

Text GRAB(Handle widget) {
  const char* text = nullptr;
  if (GTK_IS_ENTRY(widget)) {
    text = gtk_entry_get_text(GTK_ENTRY(widget));
  } else if (GTK_IS_LABEL(widget)) {
    text = gtk_label_get_text(GTK_LABEL(widget));
  } else if (GTK_IS_BUTTON(widget)) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (child && GTK_IS_LABEL(child)) text = gtk_label_get_text(GTK_LABEL(child));
  }
  return Text(text ? text : "");
}

void TEXT(Handle widget, const Text& text) {
  if (GTK_IS_ENTRY(widget)) {
    gtk_entry_set_text(GTK_ENTRY(widget), text.c_str());
  } else if (GTK_IS_LABEL(widget)) {
    gtk_label_set_markup(GTK_LABEL(widget), text.c_str());
  }
}

Text markup_escape(const Text& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), -1);
  gchar* escaped = g_markup_escape_text(valid, -1);
  Text result(escaped);
  g_free(escaped);
  g_free(valid);
  return result;
}

unsigned last_key() {
  return last_key_value;
}

}  // namespace torbelk
