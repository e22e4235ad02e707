#include "window/window.h"

#include <libintl.h>

#include <cstdlib>

#include "rules.h"
#include "helpers/text.h"
#include "kit/kit.h"
#include "window/placement.h"

// Marks a text for the message catalogue without translating it here.
#define N_(text) text

namespace torbelk {

namespace {

// The layout, in layout units (the kit scales them with the desktop font).
constexpr int kButtonWidth = 40;  // a grid button; the last column is 5 wider
constexpr int kRowHeight = 25;    // every button, label and the entry; the grid's pitch
constexpr int kColumnGap = 5;     // between the type column and the widths
constexpr int kWindowWidth = kButtonWidth * 4 + 10;
constexpr int kWindowHeight = 240;
constexpr int kGridRows = 5;
constexpr int kCaptionY = 160;
// The value line overlaps the caption's lower part by 5 units.
constexpr int kValueLineY = 180;
constexpr int kValueWidth = 50;  // the width entry and the height label
constexpr int kBottomY = kWindowHeight - kRowHeight;
constexpr int kConvertWidth = 85;
constexpr int kCancelX = 90;
constexpr int kCancelWidth = 75;
// The progress bar lies over the grid's middle row.
constexpr int kProgressY = 3 * kRowHeight;

// Every text in a monospaced bold font, sized with the layout: the largest
// whole pixel size at which the header, the caption and each grid label
// stay whole inside their widgets at every desktop font size (the header's
// 29 characters in the window's width are the narrowest fit).
constexpr const char* kFont = "Liberation Mono Bold";
constexpr double kFontPixels = 9;

// The grid's columns, one text each, split at its spaces into the labels.

// TRANSLATORS: grid labels, one per word. A clicked label is taken as the
// chosen output type, so keep each word as it is.
constexpr const char* kTypeLabels = N_("png jpg bmp ico tiff");
// TRANSLATORS: grid labels, one per word. A clicked label is taken as the
// chosen width in pixels, so keep each word as it is.
constexpr const char* kWidthLabels1 = N_("16 20 22 24 32");
// TRANSLATORS: grid labels, one per word; keep each as it is (a width).
constexpr const char* kWidthLabels2 = N_("36 48 64 72 96");
// TRANSLATORS: grid labels, one per word; keep each as it is (a width).
constexpr const char* kWidthLabels3 = N_("128 256 1280 1440 1920");
// TRANSLATORS: the window title; keep its leading space.
constexpr const char* kTitle = N_(" TorBelk");
// TRANSLATORS: the cancel button; the underscore marks the letter of its
// key (Alt and the letter), which must not be the convert button's.
constexpr const char* kCancelLabel = N_("Ca_ncel");

std::string translated(const std::string& text) {
  return gettext(text.c_str());
}

// The height label for the width now chosen; only one picture has a height
// to show.
void show_height(MainWindow& w, const std::string& width) {
  if (!w.start.single_picture) return;
  std::optional<int> height = height_for_width(val(width), w.start.proportion);
  kit::set_text(w.height_label, height ? std::to_string(*height) : "");
}

// What is wrong with the width in the entry for the chosen type; empty when
// nothing.
std::string width_problem_now(const MainWindow& w) {
  return width_problem(w.chosen_type, kit::text_of(w.width_entry));
}

// Shows the problem in the caption's place, or the caption again.
void show_problem(MainWindow& w, const std::string& problem) {
  const bool wrong = !problem.empty();
  if (wrong)
    kit::set_text(w.message_label,
                  "<span foreground=\"#c00000\">" + kit::markup_escape(problem) + "</span>");
  kit::set_shown(w.message_label, wrong);
  kit::set_shown(w.caption_label, !wrong);
}

// A choice made while the problem is shown says at once whether it is mended.
void recheck(MainWindow& w) {
  if (kit::shown(w.message_label)) show_problem(w, width_problem_now(w));
}

// Whether the width can be converted; if not, the window says why and the
// entry is selected, so that typing replaces the width.
bool width_usable(MainWindow& w) {
  std::string problem = width_problem_now(w);
  show_problem(w, problem);
  if (problem.empty()) return true;
  kit::select_entry(w.width_entry);
  return false;
}

// A type button: its type is chosen, and the value line shows its label.
void type_clicked(GtkWidget* button, void* data) {
  auto& w = *static_cast<MainWindow*>(data);
  for (const auto& [type_button, type] : w.type_buttons)
    if (type_button == button) w.chosen_type = type;
  kit::set_text(w.type_label, kit::markup_escape(kit::text_of(button)));
  recheck(w);
}

// A width button: its label goes into the width entry.
void width_clicked(GtkWidget* button, void* data) {
  auto& w = *static_cast<MainWindow*>(data);
  std::string width = kit::text_of(button);
  kit::set_text(w.width_entry, width);
  show_height(w, width);
  recheck(w);
}

// Enter in the width entry shows the height for the typed width, or what is
// wrong with it (then no height); typing alone changes nothing.
void width_entered(GtkWidget*, void* data) {
  auto& w = *static_cast<MainWindow*>(data);
  if (width_usable(w))
    show_height(w, kit::text_of(w.width_entry));
  else if (w.start.single_picture)
    kit::set_text(w.height_label, "");
}

// Nothing runs for a width the chosen type cannot hold: the choices stay.
void convert_clicked(GtkWidget*, void* data) {
  auto& w = *static_cast<MainWindow*>(data);
  if (!width_usable(w)) return;
  w.on_convert(choice_of(w));
}

void cancel_clicked(GtkWidget*, void* data) {
  auto& w = *static_cast<MainWindow*>(data);
  if (w.on_cancel) return w.on_cancel();
  kit::end(0);
}

}  // namespace

void use_window_font() {
  kit::use_font(kFont, kFontPixels);
}

WindowStart window_start(const std::vector<MeasuredPicture>& pictures, size_t picture_arguments) {
  WindowStart start;
  start.single_picture = picture_arguments == 1;
  if (start.single_picture && pictures.size() == 1) {
    const MeasuredPicture& picture = pictures.front();
    // The type it is written in when none is chosen: an SVG's is png.
    start.type = output_type(std::nullopt, picture.path);
    start.width = picture.width.text;
    start.height = picture.height.text;
    start.proportion = proportion_of(picture);
  }
  return start;
}

Choice choice_of(const MainWindow& window) {
  return {window.chosen_type, chosen_width(kit::text_of(window.width_entry))};
}

std::unique_ptr<MainWindow> build_window(const WindowStart& start, ConvertHandler on_convert) {
  auto w = std::make_unique<MainWindow>();
  w->start = start;
  if (!start.type.empty()) w->chosen_type = start.type;
  w->on_convert = std::move(on_convert);

  const char* home = std::getenv("HOME");
  ScreenPoint corner = position_from_line(pinboard_line(home != nullptr ? home : ""));
  // The window on the screen is the layout scaled.
  corner = keep_on_screen(corner, kit::scaled(kWindowWidth), kit::scaled(kWindowHeight),
                          kit::screen_width(), kit::screen_height());
  w->window = kit::make_window(translated(kTitle), kWindowWidth, kWindowHeight);
  kit::move_window(w->window, corner.x, corner.y);

  auto put = [&](GtkWidget* widget, int x, int y, kit::Handler handler) {
    kit::put(w->window, widget, x, y);
    if (handler) kit::on_activate(widget, handler, w.get());
    return widget;
  };

  w->caption_label = put(kit::make_label("Type      Width    Height", kWindowWidth - 5, kRowHeight),
                         5, kCaptionY, nullptr);
  w->message_label = put(kit::make_label("", kWindowWidth - 5, kRowHeight), 5, kCaptionY, nullptr);
  kit::set_shown(w->message_label, false);
  // The value texts come from file names and commands: shown literally.
  w->type_label = put(kit::make_label(kit::markup_escape(start.type), kButtonWidth, kRowHeight), 5,
                      kValueLineY, nullptr);
  w->width_entry = put(kit::make_entry(start.width, kValueWidth, kRowHeight),
                       kWindowWidth - 2 * kValueWidth - 10, kValueLineY, width_entered);
  w->height_label = put(kit::make_label(kit::markup_escape(start.height), kValueWidth, kRowHeight),
                        kWindowWidth - kValueWidth - 10, kValueLineY, nullptr);
  put(kit::make_stock_button("gtk-convert", kConvertWidth, kRowHeight), 0, kBottomY,
      convert_clicked);
  // Its own letter: the stock item's would be the convert button's too.
  w->cancel_button =
      put(kit::make_icon_button("gtk-cancel", gettext(kCancelLabel), kCancelWidth, kRowHeight),
          kCancelX, kBottomY, cancel_clicked);
  put(kit::make_label("Type        Width Pixels     ", kWindowWidth, kRowHeight), 0, 0, nullptr);

  const std::vector<std::string> columns[] = {split(kTypeLabels, ' '), split(kWidthLabels1, ' '),
                                              split(kWidthLabels2, ' '), split(kWidthLabels3, ' ')};
  for (int row = 0; row < kGridRows; ++row) {
    int y = (row + 1) * kRowHeight;
    for (int column = 0; column < 4; ++column) {
      // The type column, a gap, then three width columns side by side; the
      // last reaches the window's right edge.
      int x = column == 0 ? 0 : kColumnGap + column * kButtonWidth;
      int width = column == 3 ? kButtonWidth + kColumnGap : kButtonWidth;
      const std::string& label = columns[column][static_cast<size_t>(row)];
      GtkWidget* button = put(kit::make_button(translated(label), width, kRowHeight), x, y,
                              column == 0 ? type_clicked : width_clicked);
      if (column == 0) w->type_buttons.emplace_back(button, label);
    }
  }
  // Put last, so that it is drawn over the grid's buttons.
  w->progress_bar = put(kit::make_progress_bar(kWindowWidth, kRowHeight), 0, kProgressY, nullptr);
  // Typing a width is what a user does first; Escape leaves, as Cancel does.
  kit::focus(w->width_entry);
  kit::on_escape(w->window, cancel_clicked, w.get());
  return w;
}

}  // namespace torbelk
