// The handlers inside the process: clicks and Enter emitted on the real
// widgets, and the conversion run with a recording morvex on PATH.
#include "conversion/handlers.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "helpers/state.h"
#include "kit/kit.h"
#include "support/gui.h"
#include "support/process.h"
#include "window/window.h"

namespace torbelk {
namespace {

using testing_support::button_labelled;
using testing_support::gui_work_dir;

struct Picture {
  std::string path, w, h;
};

class Handlers : public ::testing::Test {
 protected:
  // The state the probe leaves for these pictures (all taken as existing).
  void open_window(const std::vector<Picture>& pictures) {
    reset_state();
    state.Arg = {"torbelk"};
    for (const auto& p : pictures) state.Arg.push_back(Text(p.path));
    state.ArgSz = static_cast<int>(state.Arg.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
      state.Info = concat({state.Info, pictures[i].w, "|", pictures[i].h, "\n"});
      state.measured.push_back(static_cast<int>(i) + 1);
      state.W = pictures[i].w;
      state.H = pictures[i].h;
      state.inExt = "";
    }
    if (pictures.size() == 1) {
      state.Ratio = val(pictures[0].w) / val(pictures[0].h);
    } else {
      state.W = state.H = "";
    }
    build_window();
  }
  void TearDown() override {
    if (state.win_) gtk_widget_destroy(state.win_);
    std::filesystem::remove(log_path());
  }
  void click(const std::string& label) {
    GtkWidget* b = button_labelled(state.win_, label);
    ASSERT_NE(b, nullptr) << label;
    gtk_button_clicked(GTK_BUTTON(b));
  }
  void enter(const std::string& width) {
    TEXT(state.txtW_, width);
    g_signal_emit_by_name(state.txtW_, "activate");
  }
  std::string height() { return GRAB(state.lblH_).bytes(); }
  std::string entry() { return GRAB(state.txtW_).bytes(); }
  static std::string log_path() { return gui_work_dir() + "/morvex.log"; }

  // Runs the conversion; returns what it printed.
  std::string convert() {
    testing::internal::CaptureStdout();
    convert_all();
    return testing::internal::GetCapturedStdout();
  }
  std::string morvex_calls() { return testing_support::read_file(log_path()); }
};

TEST_F(Handlers, TheRoadOfOneDrop) {
  open_window({{"/p/a.png", "640", "480"}});
  click("jpg");
  EXPECT_EQ(GRAB(state.lblType_).bytes(), "jpg");
  click("128");
  EXPECT_EQ(entry(), "128");
  EXPECT_EQ(height(), "96");
  EXPECT_EQ(convert(), "\n>>>  File:  /p/a_128x96.jpg\n>>>  Info:  128 x 96   jpg  60\n");
  EXPECT_EQ(morvex_calls(),
            "[-i][/p/a.png][-o][/p/a_128x96.jpg][128][96][60] OUTPUT_CHARSET=UTF-8\n");
}

TEST_F(Handlers, HeightFollowsTheWidthHalvesToEven) {
  open_window({{"/pics/Photo.JPG", "400", "200"}});
  EXPECT_EQ(height(), "200");
  click("128");
  EXPECT_EQ(height(), "64");
  struct {
    const char* typed;
    const char* shown;
  } cases[] = {{"100", "50"}, {"5", "2"}, {"7", "4"}, {"400", "200"}, {"abc", "0"}, {"", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    enter(c.typed);
    EXPECT_EQ(height(), c.shown);
  }
  // Typing alone changes nothing; Enter does.
  TEXT(state.txtW_, "128");
  EXPECT_EQ(height(), "0");
  click("jpg");
  click("png");
  EXPECT_EQ(GRAB(state.lblType_).bytes(), "png");
}

TEST_F(Handlers, TallAndSquarePictures) {
  open_window({{"/p/t.png", "200", "400"}});
  click("128");
  EXPECT_EQ(height(), "256");
  gtk_widget_destroy(state.win_);
  open_window({{"/p/s.png", "300", "300"}});
  click("1920");
  EXPECT_EQ(height(), "1920");
}

TEST_F(Handlers, PicturesWithoutAUsableProportionShowNoHeight) {
  struct {
    double ratio;
    const char* shown;
  } cases[] = {
      {0, ""},                                         // no size measured
      {std::nan(""), ""},                              // 0 × 0 or empty sizes
      {std::numeric_limits<double>::infinity(), "0"},  // a height of 0
      {1e-9, ""},                                      // past the integer range
  };
  open_window({{"/p/a.png", "", ""}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    state.Ratio = c.ratio;
    click("128");
    EXPECT_EQ(height(), c.shown);
    enter("64");
    EXPECT_EQ(height(), c.shown);
  }
}

TEST_F(Handlers, SeveralPicturesLeaveTheHeightEmpty) {
  open_window({{"/p/a.png", "640", "480"}, {"/p/b.png", "48", "48"}});
  click("128");
  EXPECT_EQ(entry(), "128");
  EXPECT_EQ(height(), "");
  enter("100");
  EXPECT_EQ(height(), "");
}

TEST_F(Handlers, EmptyEntryKeepsEachPicturesSizeAndType) {
  open_window({{"/p/a.jpg", "640", "480"}, {"/p/b.PNG", "48", "48"}, {"/p/c", "5", "5"}});
  EXPECT_EQ(convert(),
            "\n>>>  File:  /p/a_640x480.jpg\n>>>  Info:  640 x 480   jpg  90\n"
            "\n>>>  File:  /p/b_48x48.png\n>>>  Info:  48 x 48   png  7\n"
            // A path without any "." gets png.
            "\n>>>  File:  /p/c_5x5.png\n>>>  Info:  5 x 5   png  7\n");
  EXPECT_EQ(morvex_calls(),
            "[-i][/p/a.jpg][-o][/p/a_640x480.jpg][640][480][90] OUTPUT_CHARSET=UTF-8\n"
            "[-i][/p/b.PNG][-o][/p/b_48x48.png][48][48][7] OUTPUT_CHARSET=UTF-8\n"
            "[-i][/p/c][-o][/p/c_5x5.png][5][5][7] OUTPUT_CHARSET=UTF-8\n");
}

TEST_F(Handlers, JpegQualityThresholdsAreStrict) {
  struct {
    const char* width;
    const char* q;
  } cases[] = {{"20", "30"},  {"21", "40"},  {"60", "40"}, {"61", "60"},
               {"200", "60"}, {"201", "90"}, {"x", "30"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    open_window({{"/p/a.png", "100", "100"}});
    click("jpg");
    TEXT(state.txtW_, c.width);
    std::string out = convert();
    EXPECT_EQ(out.substr(out.rfind("  ") + 2), std::string(c.q) + "\n");
    gtk_widget_destroy(state.win_);
    state.win_ = nullptr;
  }
}

TEST_F(Handlers, RoundingOfTheConvertedHeight) {
  open_window({{"/p/a.png", "2", "5"}, {"/p/b.png", "2", "7"}, {"/p/c.png", "400", "200"}});
  TEXT(state.txtW_, "1");
  convert();
  EXPECT_EQ(morvex_calls(),
            "[-i][/p/a.png][-o][/p/a_1x2.png][1][2][7] OUTPUT_CHARSET=UTF-8\n"
            "[-i][/p/b.png][-o][/p/b_1x4.png][1][4][7] OUTPUT_CHARSET=UTF-8\n"
            "[-i][/p/c.png][-o][/p/c_1x0.png][1][0][7] OUTPUT_CHARSET=UTF-8\n");
}

TEST_F(Handlers, QualityIsCarriedToTypesWithoutOne) {
  open_window({{"/p/a.png", "10", "10"}, {"/p/b.gif", "10", "10"}});
  EXPECT_EQ(convert(),
            "\n>>>  File:  /p/a_10x10.png\n>>>  Info:  10 x 10   png  7\n"
            "\n>>>  File:  /p/b_10x10.gif\n>>>  Info:  10 x 10   gif  7\n");
  std::filesystem::remove(log_path());

  // A first gif has no quality yet: the line ends in two blanks, and morvex
  // gets six arguments.
  open_window({{"/p/b.gif", "10", "10"}});
  EXPECT_EQ(convert(), "\n>>>  File:  /p/b_10x10.gif\n>>>  Info:  10 x 10   gif  \n");
  EXPECT_EQ(morvex_calls(), "[-i][/p/b.gif][-o][/p/b_10x10.gif][10][10] OUTPUT_CHARSET=UTF-8\n");
}

// The type starts at the last "." within the file's own name, so every
// output lands beside its picture.
TEST_F(Handlers, OutputNamesBesideThePicture) {
  struct {
    std::string path, type, out;
  } cases[] = {
      {"/pics/Photo.JPG", "", "/pics/Photo_128x64.jpg"},
      {"/pics/photo.", "", "/pics/photo_128x64.null"},
      {"/pics/photo", "tiff", "/pics/photo_128x64.tiff"},
      {"/a.b/pic", "ico", "/a.b/pic_128x64.ico"},
      {"pics/dir.d/nodot", "", "pics/dir.d/nodot_128x64.png"},
      {"../nodot", "jpg", "../nodot_128x64.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    open_window({{c.path, "400", "200"}});
    if (!c.type.empty()) click(c.type);
    TEXT(state.txtW_, "128");
    std::string out = convert();
    EXPECT_EQ(out.substr(0, out.find('\n', 1) + 1), "\n>>>  File:  " + c.out + "\n");
    gtk_widget_destroy(state.win_);
    state.win_ = nullptr;
  }
}

TEST_F(Handlers, EmptySizesAndOddValuesReachMorvexAsTheyAre) {
  open_window({{"/p/a b;$`'\".png", "", ""}, {"/p/z.png", "0", "50"}});
  EXPECT_EQ(convert(),
            "\n>>>  File:  /p/a b;$`'\"_x.png\n>>>  Info:   x    png  7\n"
            "\n>>>  File:  /p/z_0x50.png\n>>>  Info:  0 x 50   png  7\n");
  std::string calls = morvex_calls();
  EXPECT_EQ(calls.substr(0, calls.find('\n')),
            "[-i][/p/a b;$`'\".png][-o][/p/a b;$`'\"_x.png][][][7] OUTPUT_CHARSET=UTF-8");

  // A typed width for a source width of 0: height 0, which morvex refuses.
  std::filesystem::remove(log_path());
  open_window({{"/p/z.png", "0", "50"}});
  TEXT(state.txtW_, "64");
  EXPECT_EQ(convert(), "\n>>>  File:  /p/z_64x0.png\n>>>  Info:  64 x 0   png  7\n");
}

TEST_F(Handlers, WordsWithoutASizeLineArePassedOver) {
  reset_state();
  state.Arg = {"torbelk", "/p/gone.png", "/p/missing.png", "/p/a.png"};
  state.ArgSz = 4;
  state.Info = "640|480\n";
  state.measured = {3};
  build_window();
  EXPECT_EQ(convert(), "\n>>>  File:  /p/a_640x480.png\n>>>  Info:  640 x 480   png  7\n");

  state.measured.clear();
  state.Info = Text();
  EXPECT_EQ(convert(), "");
}

}  // namespace
}  // namespace torbelk
