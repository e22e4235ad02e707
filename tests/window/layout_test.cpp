// The window as a person sees it at the desktop font size this run was
// started with.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>

#include "kit/busy_window.h"
#include "kit/kit.h"
#include "support/gui.h"
#include "window/window.h"

namespace torbelk {
namespace {

using testing_support::button_labelled;
using testing_support::gui_font_points;
using testing_support::pump_events;
using testing_support::window_children;

// Pixels for layout units at this font size, halves to even.
int px(int units) {
  return static_cast<int>(std::nearbyint(units * gui_font_points() / 10.0));
}

GtkWidget* label_reading(GtkWidget* window, const std::string& text) {
  for (GtkWidget* w : window_children(window)) {
    if (GTK_IS_LABEL(w) && kit::text_of(w) == text) return w;
  }
  return nullptr;
}

MeasuredPicture picture(const char* path, const char* width, const char* height, const char* type) {
  return {path, measured_side(width), measured_side(height), type, ""};
}

bool overlap(const GtkAllocation& a, const GtkAllocation& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

class Layout : public ::testing::Test {
 protected:
  void SetUp() override {
    MeasuredPicture picture{"/p/a.png", measured_side("640"), measured_side("480"), "png", ""};
    win_ = build_window(window_start({picture}, 1), nullptr);
    pump_events(win_->window);
  }
  void TearDown() override { gtk_widget_destroy(win_->window); }
  std::unique_ptr<MainWindow> win_;
};

// The grid reads row by row as the user expects, each button in the window,
// none covering another, and the value line and the bottom buttons below it.
TEST_F(Layout, GridValueLineAndButtonsInPlace) {
  GtkAllocation window = win_->window->allocation;
  std::vector<GtkWidget*> grid;
  for (GtkWidget* w : window_children(win_->window)) {
    // (The line about a wrong width and the progress bar wait hidden.)
    if (!GTK_WIDGET_VISIBLE(w)) continue;
    GtkAllocation a = w->allocation;
    EXPECT_GE(a.x, 0);
    EXPECT_GE(a.y, 0);
    EXPECT_LE(a.x + a.width, window.width);
    EXPECT_LE(a.y + a.height, window.height);
    if (GTK_IS_BUTTON(w) && kit::stock_id_of(w).empty()) grid.push_back(w);
  }
  std::sort(grid.begin(), grid.end(), [](GtkWidget* a, GtkWidget* b) {
    return std::pair(a->allocation.y, a->allocation.x) <
           std::pair(b->allocation.y, b->allocation.x);
  });
  std::string reading;
  for (GtkWidget* b : grid) reading += kit::text_of(b) + " ";
  EXPECT_EQ(reading, "png 16 36 128 jpg 20 48 256 bmp 22 64 1280 ico 24 72 1440 tiff 32 96 1920 ");
  for (size_t i = 0; i < grid.size(); ++i) {
    SCOPED_TRACE(kit::text_of(grid[i]));
    EXPECT_EQ(grid[i]->allocation.y, px(25 * static_cast<int>(i / 4 + 1)));  // under the header
    EXPECT_EQ(grid[i]->allocation.height, px(25));
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(overlap(grid[i]->allocation, grid[j]->allocation));
  }
  // The last column reaches the window's right edge (each value rounded on its own).
  EXPECT_NEAR(grid.back()->allocation.x + grid.back()->allocation.width, window.width, 1);

  const int grid_bottom = px(25 * 6);
  GtkWidget* caption = label_reading(win_->window, "Type      Width    Height");
  ASSERT_NE(caption, nullptr);
  EXPECT_GE(caption->allocation.y, grid_bottom);
  GtkWidget* values[] = {win_->type_label, win_->width_entry, win_->height_label};
  for (GtkWidget* v : values) EXPECT_GT(v->allocation.y, caption->allocation.y);
  for (int i = 1; i < 3; ++i) {
    EXPECT_FALSE(overlap(values[i - 1]->allocation, values[i]->allocation));
    EXPECT_LT(values[i - 1]->allocation.x, values[i]->allocation.x);
  }
  GtkWidget* convert = button_labelled(win_->window, "gtk-convert");
  GtkWidget* cancel = button_labelled(win_->window, "gtk-cancel");
  ASSERT_TRUE(convert && cancel);
  EXPECT_EQ(convert->allocation.y + convert->allocation.height, window.height);
  EXPECT_EQ(cancel->allocation.y, convert->allocation.y);
  EXPECT_LT(convert->allocation.x + convert->allocation.width, cancel->allocation.x);
  EXPECT_NE(label_reading(win_->window, "Type        Width Pixels     "), nullptr);
}

TEST_F(Layout, WindowSizeTitleAndNotResizable) {
  GtkAllocation a = win_->window->allocation;
  EXPECT_EQ(a.width, px(170));
  EXPECT_EQ(a.height, px(240));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(win_->window)), " TorBelk");
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(win_->window)));
}

// The figures a person would measure on the screen at each font size.
TEST_F(Layout, KnownPixelSizes) {
  GtkAllocation win = win_->window->allocation, entry = win_->width_entry->allocation,
                convert = button_labelled(win_->window, "gtk-convert")->allocation,
                cancel = button_labelled(win_->window, "gtk-cancel")->allocation,
                caption = label_reading(win_->window, "Type      Width    Height")->allocation;
  switch (gui_font_points()) {
    case 10:
      EXPECT_EQ(win.width, 170);
      EXPECT_EQ(win.height, 240);
      break;
    case 12:
      EXPECT_EQ(win.width, 204);
      EXPECT_EQ(win.height, 288);
      for (const char* label : {"png", "jpg", "bmp", "ico", "tiff"}) {
        GtkAllocation b = button_labelled(win_->window, label)->allocation;
        EXPECT_EQ(b.y % 30, 0) << label;
        EXPECT_EQ(b.height, 30);
      }
      EXPECT_EQ(entry.x, 72);
      EXPECT_EQ(entry.y, 216);
      EXPECT_EQ(entry.width, 60);
      EXPECT_EQ(entry.height, 30);
      EXPECT_EQ(convert.x, 0);
      EXPECT_EQ(convert.y, 258);
      EXPECT_EQ(convert.width, 102);
      EXPECT_EQ(convert.height, 30);
      break;
    case 16:
      EXPECT_EQ(win.width, 272);
      EXPECT_EQ(win.height, 384);
      EXPECT_EQ(convert.y, 344);
      EXPECT_EQ(convert.width, 136);
      EXPECT_EQ(cancel.x, 144);
      break;
    case 9:
      EXPECT_EQ(convert.height, 22);  // 22.5 goes to the even 22
      EXPECT_EQ(cancel.width, 68);    // 67.5 goes to 68
      EXPECT_EQ(caption.x, 4);        // 4.5 goes to 4
      break;
    default:
      FAIL() << "no figures for " << gui_font_points() << " points";
  }
}

TEST_F(Layout, ValueLineShowsThePicture) {
  EXPECT_EQ(kit::text_of(win_->type_label), "png");
  EXPECT_EQ(kit::text_of(win_->width_entry), "640");
  EXPECT_EQ(kit::text_of(win_->height_label), "480");
}

// Every label of the window, those inside the buttons included.
void collect_labels(GtkWidget* widget, std::vector<GtkWidget*>* labels) {
  if (!GTK_WIDGET_VISIBLE(widget)) return;
  if (GTK_IS_LABEL(widget)) labels->push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collect_labels(GTK_WIDGET(c->data), labels);
    g_list_free(children);
  }
}

// Each text is drawn whole: its laid-out size in the label's own font fits
// the room its widget gives the label, and that font is the one asked for.
TEST_F(Layout, EveryTextFitsItsWidgetInTheWindowsFont) {
  std::vector<GtkWidget*> labels;
  collect_labels(win_->window, &labels);
  ASSERT_EQ(labels.size(), 26u);  // 20 grid labels, 4 labels, convert and cancel
  for (GtkWidget* label : labels) {
    const char* text = gtk_label_get_text(GTK_LABEL(label));
    SCOPED_TRACE(std::string("[") + text + "]");
    PangoLayout* layout = gtk_widget_create_pango_layout(label, text);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    EXPECT_LE(width, label->allocation.width);
    EXPECT_LE(height, label->allocation.height);

    PangoFont* font =
        pango_context_load_font(gtk_widget_get_pango_context(label), label->style->font_desc);
    ASSERT_NE(font, nullptr);
    PangoFontDescription* used = pango_font_describe(font);
    EXPECT_STREQ(pango_font_description_get_family(used), "Liberation Mono");
    EXPECT_EQ(pango_font_description_get_weight(used), PANGO_WEIGHT_BOLD);
    pango_font_description_free(used);
    g_object_unref(font);
    // The size follows the layout's scale: 9 pixels at F = 1.
    EXPECT_TRUE(pango_font_description_get_size_is_absolute(label->style->font_desc));
    EXPECT_NEAR(pango_font_description_get_size(label->style->font_desc) / double(PANGO_SCALE),
                0.9 * gui_font_points(), 0.01);
  }
}

// What tesseract reads in a line of labels cut out of a screenshot: the
// labels' areas side by side with gaps, scaled up tenfold and made black on
// white.
std::string read_back(GdkPixbuf* screenshot, const std::vector<GtkAllocation>& areas,
                      const std::string& file) {
  constexpr int kScale = 10, kGap = 30;
  int width = kGap, height = 0;
  for (const GtkAllocation& a : areas) {
    width += a.width * kScale + kGap;
    height = std::max(height, a.height * kScale + 2 * kGap);
  }
  GdkPixbuf* line = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(line, 0xffffffff);
  int x = kGap;
  for (const GtkAllocation& a : areas) {
    GdkPixbuf* area = gdk_pixbuf_new_subpixbuf(screenshot, a.x, a.y, a.width, a.height);
    gdk_pixbuf_scale(area, line, x, kGap, a.width * kScale, a.height * kScale, x, kGap, kScale,
                     kScale, GDK_INTERP_BILINEAR);
    g_object_unref(area);
    x += a.width * kScale + kGap;
  }
  const int channels = gdk_pixbuf_get_n_channels(line), stride = gdk_pixbuf_get_rowstride(line);
  guchar* pixels = gdk_pixbuf_get_pixels(line);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      guchar* p = pixels + y * stride + x * channels;
      p[0] = p[1] = p[2] = (p[0] + p[1] + p[2]) / 3 < 128 ? 0 : 255;
    }
  }
  gdk_pixbuf_save(line, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(line);
  std::string text;
  if (FILE* out = popen(("tesseract '" + file + "' stdout --psm 7 2>/dev/null").c_str(), "r")) {
    char chunk[256];
    while (size_t n = fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
    pclose(out);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// A screenshot of the real window shows every grid label whole: OCR reads
// each row back as its own texts. Below F = 1.6 the font is too small for
// tesseract (it takes the dotted zero for a 6 or an 8, an "i" for a "1"), so
// there the laid-out sizes above are the check.
TEST_F(Layout, GridLabelsReadBackFromAScreenshot) {
  if (gui_font_points() < 16) GTEST_SKIP() << "labels too small to read back reliably";
  gdk_window_process_all_updates();
  pump_events(win_->window);
  GtkAllocation window = win_->window->allocation;
  GdkPixbuf* screenshot = gdk_pixbuf_get_from_drawable(nullptr, win_->window->window, nullptr, 0, 0,
                                                       0, 0, window.width, window.height);
  ASSERT_NE(screenshot, nullptr);
  const std::vector<std::vector<std::string>> rows = {{"png", "16", "36", "128"},
                                                      {"jpg", "20", "48", "256"},
                                                      {"bmp", "22", "64", "1280"},
                                                      {"ico", "24", "72", "1440"},
                                                      {"tiff", "32", "96", "1920"}};
  for (const auto& row : rows) {
    std::vector<GtkAllocation> areas;
    std::string want;
    for (const std::string& label : row) {
      GtkWidget* button = button_labelled(win_->window, label);
      ASSERT_NE(button, nullptr) << label;
      areas.push_back(gtk_bin_get_child(GTK_BIN(button))->allocation);
      want += (want.empty() ? "" : " ") + label;
    }
    EXPECT_EQ(read_back(screenshot, areas, testing_support::gui_work_dir() + "/row.png"), want);
  }
  g_object_unref(screenshot);
}

// The line about a width the type cannot hold fits the caption's place,
// which it takes, at its longest.
TEST_F(Layout, WidthProblemLineFitsInPlaceOfTheCaption) {
  GtkWidget* caption = label_reading(win_->window, "Type      Width    Height");
  ASSERT_NE(caption, nullptr);
  int width = 0, height = 0;
  gtk_widget_get_size_request(win_->message_label, &width, &height);
  gtk_widget_get_size_request(caption, &width, &height);
  int message_width = 0, message_height = 0;
  gtk_widget_get_size_request(win_->message_label, &message_width, &message_height);
  EXPECT_EQ(message_width, width);
  EXPECT_EQ(message_height, height);
  for (const char* longest : {"width 1 to 65500 for jpeg", "width 1 to 65535 for tiff",
                              "Breite 1 bis 65535 f\xc3\xbcr tiff"}) {
    SCOPED_TRACE(longest);
    PangoLayout* layout = gtk_widget_create_pango_layout(win_->message_label, longest);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    EXPECT_LE(w, width);
    EXPECT_LE(h, height);
  }
}

// The window that lists what failed, at this font size: a line fits it as
// it does at F = 1 (its size scales as the main window's), a longer line
// wraps and no line needs a horizontal scroll, a long list scrolls, and
// Return closes it.
TEST_F(Layout, FailureWindowFitsItsTextScrollsAndReturnCloses) {
  const std::string one_line =
      "/home/someone/photos/IMG_0001.HEIC: not a picture TorBelk can read (morvex: cut short)";
  std::string text = one_line + "\n";
  for (int i = 0; i < 200; ++i)
    text += "/home/someone/photos/2026/holiday/a-rather-long-folder-name-without-spaces/IMG_" +
            std::to_string(i) + ".HEIC: not a picture TorBelk can read (morvex: cut short)\n";
  int closed = 0;
  GtkWidget* d = kit::show_message(win_->window, "TorBelk: pictures not converted",
                                   "These pictures were not converted:", text, [&] { ++closed; });
  pump_events(d);
  EXPECT_EQ(d->allocation.width, px(560));
  EXPECT_EQ(d->allocation.height, px(260));

  GtkWidget* view = nullptr;
  GtkWidget* scroll = nullptr;
  std::vector<GtkWidget*> stack = {d};
  while (!stack.empty()) {
    GtkWidget* w = stack.back();
    stack.pop_back();
    if (GTK_IS_TEXT_VIEW(w)) view = w;
    if (GTK_IS_SCROLLED_WINDOW(w)) scroll = w;
    if (GTK_IS_CONTAINER(w)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* c = children; c; c = c->next) stack.push_back(GTK_WIDGET(c->data));
      g_list_free(children);
    }
  }
  ASSERT_TRUE(view && scroll);
  // Laid out in full, then measured line by line.
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_view_scroll_to_iter(GTK_TEXT_VIEW(view), &end, 0, FALSE, 0, 0);
  pump_events(d);
  auto display_lines = [&](int line) {
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_line(buffer, &at, line);
    int n = 1;
    while (!gtk_text_view_forward_display_line_end(GTK_TEXT_VIEW(view), &at) ||
           !gtk_text_iter_ends_line(&at)) {
      if (++n > 10) break;
      gtk_text_view_forward_display_line(GTK_TEXT_VIEW(view), &at);
    }
    return n;
  };
  EXPECT_EQ(display_lines(0), 1) << "a line that fits at F = 1 fits here";
  EXPECT_GT(display_lines(1), 1) << "a longer line wraps";
  GtkAdjustment* across = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(scroll));
  GtkAdjustment* down = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
  EXPECT_LE(across->upper, across->page_size) << "no line runs past the window's width";
  EXPECT_GT(down->upper, 3 * down->page_size) << "the list scrolls";

  // Return, with the focus where the window put it, closes it.
  gtk_window_present(GTK_WINDOW(d));
  pump_events(d);
  EXPECT_TRUE(gtk_test_widget_send_key(d, GDK_KEY_Return, GdkModifierType(0)));
  for (int i = 0; i < 100 && closed == 0; ++i) pump_events(d);
  EXPECT_EQ(closed, 1);
  gtk_widget_destroy(d);
}

TEST(LayoutValues, SeveralPicturesOrNoneStartEmptyAndMarkupShowsLiterally) {
  struct {
    std::vector<MeasuredPicture> pictures;
    size_t arguments;
    std::string type, width, height;
  } cases[] = {
      {{picture("/p/a.png", "640", "480", "png"), picture("/p/b.png", "48", "48", "png")},
       2,
       "",
       "",
       ""},
      {{}, 1, "", "", ""},  // the one argument named no file
      {{picture("/p/x.a<b&c", "1", "<i>2</i>", "a<b&c")}, 1, "a<b&c", "1", "<i>2</i>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.arguments));
    auto win = build_window(window_start(c.pictures, c.arguments), nullptr);
    EXPECT_EQ(kit::text_of(win->type_label), c.type);
    EXPECT_EQ(kit::text_of(win->width_entry), c.width);
    EXPECT_EQ(kit::text_of(win->height_label), c.height);
    gtk_widget_destroy(win->window);
  }
}

}  // namespace
}  // namespace torbelk
