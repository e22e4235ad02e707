// The program's one window: header, the grid of type and width buttons,
// caption, value line, and the convert and cancel buttons.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "values.h"

typedef struct _GtkWidget GtkWidget;

namespace torbelk {

// What the window's value line starts with, and how it follows the width.
struct WindowStart {
  // The single picture's type, width and height as the value line shows
  // them; empty for several.
  std::string type, width, height;
  // One picture was given: the height label follows the chosen width.
  bool single_picture = false;
  // Width ÷ height of that picture; 0 when it was not measured.
  double proportion = 0;
};

// The start values for the measured pictures out of picture_arguments
// arguments (a single argument that names no file starts empty too).
WindowStart window_start(const std::vector<MeasuredPicture>& pictures, size_t picture_arguments);

using ConvertHandler = std::function<void(const Choice&)>;

// The window and the widgets its handlers read and write.
struct MainWindow {
  GtkWidget* window = nullptr;
  GtkWidget* type_label = nullptr;
  GtkWidget* width_entry = nullptr;
  GtkWidget* height_label = nullptr;
  GtkWidget* cancel_button = nullptr;
  // The caption, and the line shown in its place when the width cannot be
  // converted ("width 1 to 256 for ico").
  GtkWidget* caption_label = nullptr;
  GtkWidget* message_label = nullptr;
  // Over the grid during a run: how many pictures are done ("151 / 300").
  GtkWidget* progress_bar = nullptr;
  WindowStart start;
  // The type chosen: the one of the type button clicked last (not its
  // label, which a translation may change), else the single picture's own;
  // none for several pictures until a type is clicked.
  std::optional<std::string> chosen_type;
  // Each type button and the type it chooses.
  std::vector<std::pair<GtkWidget*, std::string>> type_buttons;
  ConvertHandler on_convert;
  // What Cancel and Escape do when set; otherwise they end the program.
  std::function<void()> on_cancel;
};

// Sets the font every widget of the window uses; call it once after the kit
// starts, before the window is built.
void use_window_font();

// Builds and shows the window, placed at the pinboard icon, with every
// button connected: the type and width buttons fill the value line, Convert
// hands the choice to on_convert when the width can be converted to the
// chosen type (else the window says why and selects the entry), Cancel and
// Escape end the program. The width entry has the focus. The event loop is
// left to the caller; the window must live as long as it runs.
std::unique_ptr<MainWindow> build_window(const WindowStart& start, ConvertHandler on_convert);

// What the user has chosen now: the type, and the width in the entry (none
// when it is empty). Read only once the width passed the check (width_problem).
Choice choice_of(const MainWindow& window);

}  // namespace torbelk
