// The window's layout at the desktop font size this run was started with.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <string>

#include "helpers/state.h"
#include "kit/kit.h"
#include "support/gui.h"
#include "window/window.h"

namespace torbelk {
namespace {

using testing_support::gui_font_points;
using testing_support::pump_events;
using testing_support::window_children;

struct Placed {
  std::string text;  // label, entry text, stock id or button label
  int x, y, w, h;    // layout units
};

// Every widget, in the order it is put into the window.
const Placed kLayout[] = {
    {"Type      Width    Height", 5, 160, 165, 25},
    {"png", 5, 180, 40, 25},
    {"640", 60, 180, 50, 25},
    {"480", 110, 180, 50, 25},
    {"gtk-convert", 0, 215, 85, 25},
    {"gtk-cancel", 90, 215, 75, 25},
    {"Type        Width Pixels     ", 0, 0, 170, 25},
    {"png", 0, 25, 40, 25},
    {"16", 45, 25, 40, 25},
    {"36", 85, 25, 40, 25},
    {"128", 125, 25, 45, 25},
    {"jpg", 0, 50, 40, 25},
    {"20", 45, 50, 40, 25},
    {"48", 85, 50, 40, 25},
    {"256", 125, 50, 45, 25},
    {"bmp", 0, 75, 40, 25},
    {"22", 45, 75, 40, 25},
    {"64", 85, 75, 40, 25},
    {"1280", 125, 75, 45, 25},
    {"ico", 0, 100, 40, 25},
    {"24", 45, 100, 40, 25},
    {"72", 85, 100, 40, 25},
    {"1440", 125, 100, 45, 25},
    {"tiff", 0, 125, 40, 25},
    {"32", 45, 125, 40, 25},
    {"96", 85, 125, 40, 25},
    {"1920", 125, 125, 45, 25},
};

// Pixels for layout units at this font size, halves to even.
int px(int units) {
  double exact = units * gui_font_points() / 10.0;
  double r = std::nearbyint(exact);
  return static_cast<int>(r);
}

std::string text_of(GtkWidget* w) {
  if (GTK_IS_BUTTON(w) && gtk_button_get_use_stock(GTK_BUTTON(w))) {
    return gtk_button_get_label(GTK_BUTTON(w));
  }
  return GRAB(w).bytes();
}

class Layout : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    state.Arg = {"torbelk", "/p/a.png"};
    state.ArgSz = 2;
    state.inExt = "png";
    state.W = "640";
    state.H = "480";
    state.Ratio = 640.0 / 480.0;
    build_window();
    pump_events(state.win_);
  }
  void TearDown() override { gtk_widget_destroy(state.win_); }
};

TEST_F(Layout, EveryWidgetAtItsScaledPlaceAndSize) {
  auto children = window_children(state.win_);
  ASSERT_EQ(children.size(), std::size(kLayout));
  for (size_t i = 0; i < children.size(); ++i) {
    const Placed& want = kLayout[i];
    SCOPED_TRACE("widget " + std::to_string(i + 1) + " " + want.text);
    GtkAllocation a = children[i]->allocation;
    EXPECT_EQ(text_of(children[i]), want.text);
    EXPECT_EQ(a.x, px(want.x));
    EXPECT_EQ(a.y, px(want.y));
    EXPECT_EQ(a.width, px(want.w));
    EXPECT_EQ(a.height, px(want.h));
  }
  EXPECT_TRUE(GTK_IS_LABEL(children[0]));
  EXPECT_TRUE(GTK_IS_ENTRY(children[2]));
}

TEST_F(Layout, WindowSizeTitleAndNotResizable) {
  GtkAllocation a = state.win_->allocation;
  EXPECT_EQ(a.width, px(170));
  EXPECT_EQ(a.height, px(240));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(state.win_)), " TorBelk");
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(state.win_)));
}

// The figures a person would measure on the screen at each font size.
TEST_F(Layout, KnownPixelSizes) {
  auto c = window_children(state.win_);
  GtkAllocation win = state.win_->allocation, entry = c[2]->allocation, convert = c[4]->allocation,
                cancel = c[5]->allocation, cap = c[0]->allocation;
  switch (gui_font_points()) {
    case 10:
      EXPECT_EQ(win.width, 170);
      EXPECT_EQ(win.height, 240);
      break;
    case 12:
      EXPECT_EQ(win.width, 204);
      EXPECT_EQ(win.height, 288);
      for (int row = 0; row < 5; ++row) {
        GtkAllocation b = c[7 + 4 * row]->allocation;
        EXPECT_EQ(b.y, 30 * (row + 1));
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
    case 9:
      EXPECT_EQ(convert.height, 22);  // 22.5 goes to the even 22
      EXPECT_EQ(cancel.width, 68);    // 67.5 goes to 68
      EXPECT_EQ(cap.x, 4);            // 4.5 goes to 4
      break;
    default:
      FAIL() << "no figures for " << gui_font_points() << " points";
  }
}

TEST_F(Layout, ValueLineShowsThePicture) {
  EXPECT_EQ(GRAB(state.lblType_).bytes(), "png");
  EXPECT_EQ(GRAB(state.txtW_).bytes(), "640");
  EXPECT_EQ(GRAB(state.lblH_).bytes(), "480");
}

TEST(LayoutValues, SeveralPicturesOrNoneStartEmptyAndMarkupShowsLiterally) {
  reset_state();
  state.Arg = {"torbelk", "/p/a.png", "/p/b.png"};
  state.ArgSz = 3;
  state.inExt = "";
  state.W = "";
  state.H = "";
  build_window();
  EXPECT_EQ(GRAB(state.lblType_).bytes(), "");
  EXPECT_EQ(GRAB(state.txtW_).bytes(), "");
  EXPECT_EQ(GRAB(state.lblH_).bytes(), "");
  gtk_widget_destroy(state.win_);

  reset_state();  // texts never set count as empty
  state.Arg = {"torbelk", "/nope"};
  state.ArgSz = 2;
  build_window();
  EXPECT_EQ(GRAB(state.lblType_).bytes(), "");
  EXPECT_EQ(GRAB(state.txtW_).bytes(), "");
  gtk_widget_destroy(state.win_);

  reset_state();
  state.Arg = {"torbelk", "/p/x.a<b&c"};
  state.ArgSz = 2;
  state.inExt = "a<b&c";
  state.W = "1";
  state.H = "<i>2</i>";
  build_window();
  EXPECT_EQ(GRAB(state.lblType_).bytes(), "a<b&c");
  EXPECT_EQ(GRAB(state.lblH_).bytes(), "<i>2</i>");
  gtk_widget_destroy(state.win_);
}

}  // namespace
}  // namespace torbelk
