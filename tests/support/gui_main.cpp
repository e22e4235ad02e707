/*
 * Runs window tests inside the test process, and gives them the helpers that wait for a window and
 * find its widgets. main first fills a temporary folder with a font setting, a home and a
 * recording morvex script, and points the environment at them. Then it starts the private X
 * server, and after that the kit. The helpers read the folder and font size that main stored
 * before the tests ran.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "intake/startup.h"
#include "kit/kit.h"
#include "support/gui.h"
#include "support/process.h"
#include "support/xvfb.h"
#include "window/window.h"

namespace testing_support {

namespace {
std::string work_dir;
int font_points = 10;
}  // namespace

const std::string& gui_work_dir() {
  return work_dir;
}
int gui_font_points() {
  return font_points;
}

void pump_events(GtkWidget* window) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // GTK gives a widget a width of 1 until it is laid out, so being mapped is not enough. After
    // five seconds the wait ends without an error.
    if (GTK_WIDGET_MAPPED(window) && window->allocation.width > 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

std::vector<GtkWidget*> window_children(GtkWidget* window) {
  GtkWidget* fixed = gtk_bin_get_child(GTK_BIN(window));
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(fixed));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  // Frees just the list cells; the widgets still belong to the container.
  g_list_free(list);
  return out;
}

GtkWidget* button_labelled(GtkWidget* window, const std::string& label) {
  for (GtkWidget* w : window_children(window)) {
    if (!GTK_IS_BUTTON(w)) continue;
    // A button with a stock item's icon is known by its stock id.
    const std::string stock = torbelk::kit::stock_id_of(w);
    if (!stock.empty() ? stock == label : torbelk::kit::text_of(w) == label) {
      return w;
    }
  }
  return nullptr;
}

}  // namespace testing_support

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display, so it ends before a folder or a server is made.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  using namespace testing_support;

  auto dir = std::make_unique<TempDir>();
  work_dir = dir->path();
  const char* font = std::getenv("TORBELK_TEST_FONT");
  std::string font_name = font ? font : "Sans 10";
  // The size follows the last space: "Sans 10" gives "10" and so 10. Without a space, rfind's npos
  // plus 1 wraps to 0 and the whole name goes to atoi.
  font_points = std::atoi(font_name.substr(font_name.rfind(' ') + 1).c_str());
  write_file(*dir / "gtkrc", "gtk-font-name = \"" + font_name + "\"\n");
  setenv("GTK2_RC_FILES", (*dir / "gtkrc").c_str(), 1);
  setenv("HOME", work_dir.c_str(), 1);
  mkdir((*dir / "bin").c_str(), 0755);
  write_script(*dir / "bin/morvex", "log='" + *dir / "morvex.log" +
                                        "'\nfor a; do printf '[%s]' \"$a\"; done >> \"$log\"\n"
                                        "printf ' OUTPUT_CHARSET=%s\\n' \"$OUTPUT_CHARSET\" >> "
                                        "\"$log\"\n");
  setenv("PATH", path_with(*dir / "bin").c_str(), 1);

  // Declared after dir, so it is destroyed first: the server stops before the folder is removed.
  Xvfb x;
  setenv("DISPLAY", x.display().c_str(), 1);
  torbelk::set_up_locale_and_catalogue();
  torbelk::kit::start();
  torbelk::use_window_font();
  int rc = RUN_ALL_TESTS();
  return rc;
}
