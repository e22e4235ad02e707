#include "kit/busy_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <utility>

#include "kit/kit.h"

namespace torbelk::kit {

namespace {

using Action = std::function<void()>;

// The message window's size and its lines' hanging indent, in layout units.
constexpr int kMessageWidth = 560;
constexpr int kMessageHeight = 260;
constexpr int kHangingIndent = 20;

void free_action(gpointer data, GClosure*) {
  delete static_cast<Action*>(data);
}

// Holds back every handler of the signal connected so far, then connects
// the action; returning TRUE from a close box keeps GTK+ from destroying
// the window.
void redirect(GtkWidget* widget, const char* signal, Action action, bool is_event) {
  guint id = g_signal_lookup(signal, G_OBJECT_TYPE(widget));
  for (gulong h; (h = g_signal_handler_find(
                      widget, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), id, 0,
                      nullptr, nullptr, nullptr)) != 0;)
    g_signal_handler_block(widget, h);
  auto* held = new Action(std::move(action));
  GCallback callback =
      is_event ? G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        (*static_cast<Action*>(data))();
        return TRUE;
      })
               : G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<Action*>(data))(); });
  g_signal_connect_data(widget, signal, callback, held, free_action, GConnectFlags(0));
}

}  // namespace

void set_sensitive(GtkWidget* widget, bool sensitive) {
  gtk_widget_set_sensitive(widget, sensitive);
}

void set_title(GtkWidget* window, const std::string& title) {
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
}

std::string title_of(GtkWidget* window) {
  const gchar* title = gtk_window_get_title(GTK_WINDOW(window));
  return title != nullptr ? title : "";
}

std::vector<GtkWidget*> controls_of(GtkWidget* window) {
  std::vector<GtkWidget*> controls;
  GtkWidget* area = gtk_bin_get_child(GTK_BIN(window));
  if (area == nullptr || !GTK_IS_CONTAINER(area)) return controls;
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  // GtkFixed lists its children in the order they were put.
  for (GList* c = children; c != nullptr; c = c->next) {
    GtkWidget* w = GTK_WIDGET(c->data);
    if (GTK_IS_BUTTON(w) || GTK_IS_ENTRY(w)) controls.push_back(w);
  }
  g_list_free(children);
  return controls;
}

void on_destroyed(GtkWidget* widget, std::function<void()> release) {
  // A key of its own for each, so that none replaces another.
  static unsigned count = 0;
  const std::string key = "kit-owned-" + std::to_string(count++);
  g_object_set_data_full(
      G_OBJECT(widget), key.c_str(), new Action(std::move(release)), +[](gpointer data) {
        auto* action = static_cast<Action*>(data);
        (*action)();
        delete action;
      });
}

GtkWidget* progress_bar_of(GtkWidget* window) {
  GtkWidget* area = gtk_bin_get_child(GTK_BIN(window));
  if (area == nullptr || !GTK_IS_CONTAINER(area)) return nullptr;
  GtkWidget* bar = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* c = children; c != nullptr && bar == nullptr; c = c->next)
    if (GTK_IS_PROGRESS_BAR(c->data)) bar = GTK_WIDGET(c->data);
  g_list_free(children);
  return bar;
}

void redirect_close_box(GtkWidget* window, std::function<void()> action) {
  redirect(window, "delete-event", std::move(action), true);
}

GtkWidget* show_message(GtkWidget* parent, const std::string& title, const std::string& headline,
                        const std::string& text, std::function<void()> on_close) {
  GtkWidget* dialog =
      gtk_dialog_new_with_buttons(title.c_str(), GTK_WINDOW(parent), GTK_DIALOG_DESTROY_WITH_PARENT,
                                  GTK_STOCK_CLOSE, GTK_RESPONSE_CLOSE, nullptr);
  // Its size follows the desktop font as the main window's does, so that a
  // line fits as it does at 560 × 260 with a 10-point font; never past the
  // screen.
  GdkScreen* screen = gtk_widget_get_screen(dialog);
  gtk_window_set_default_size(
      GTK_WINDOW(dialog), std::min(scaled(kMessageWidth), gdk_screen_get_width(screen) * 9 / 10),
      std::min(scaled(kMessageHeight), gdk_screen_get_height(screen) * 9 / 10));
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gchar* head = g_utf8_make_valid(headline.c_str(), static_cast<gssize>(headline.size()));
  GtkWidget* label = gtk_label_new(head);
  g_free(head);
  gtk_misc_set_alignment(GTK_MISC(label), 0, 0.5);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 6);
  // A text view, so a long list scrolls and can be selected and copied.
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  // A wrapped line goes on indented, so each picture's line stands out.
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), scaled(kHangingIndent));
  gtk_text_view_set_indent(GTK_TEXT_VIEW(view), -scaled(kHangingIndent));
  // File names need not be UTF-8; GTK+ shows only UTF-8.
  gchar* shown = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), shown, -1);
  g_free(shown);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
  // "response" comes for the button and, as GTK_RESPONSE_DELETE_EVENT, for
  // the close box.
  auto* held = new Action(std::move(on_close));
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer data) {
                          (*static_cast<Action*>(data))();
                        }),
                        held, free_action, GConnectFlags(0));
  gtk_widget_show_all(dialog);
  // Return closes it: the Close button has the focus and is the default.
  if (GtkWidget* close =
          gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE)) {
    GTK_WIDGET_SET_FLAGS(close, GTK_CAN_DEFAULT);
    gtk_widget_grab_default(close);
    gtk_widget_grab_focus(close);
  }
  return dialog;
}

}  // namespace torbelk::kit
