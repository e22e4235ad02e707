// The handlers inside the process: clicks and Enter emitted on the real
// widgets, and the conversion run with a recording morvex on PATH.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "conversion/batch.h"
#include "conversion/plan.h"
#include "conversion/windowed_run.h"
#include "helpers/picture_path.h"
#include "helpers/runner.h"
#include "kit/busy_window.h"
#include "kit/kit.h"
#include "support/gui.h"
#include "support/process.h"
#include "window/window.h"

namespace torbelk {
namespace {

using testing_support::button_labelled;
using testing_support::gui_work_dir;
using testing_support::pump_events;
using testing_support::window_children;

class Handlers : public ::testing::Test {
 protected:
  struct Picture {
    std::string path, width, height;
  };
  // The window for these pictures as the probe measures them (all taken as
  // existing), the type from each name.
  void open_window(const std::vector<Picture>& pictures) {
    close_window();
    pictures_.clear();
    for (const auto& p : pictures)
      pictures_.push_back(
          {p.path, measured_side(p.width), measured_side(p.height), type_of_path(p.path), ""});
    win_ = build_window(window_start(pictures_, pictures_.size()),
                        [this](const Choice& choice) { handed_.push_back(choice); });
  }
  void close_window() {
    if (win_) gtk_widget_destroy(win_->window);
    win_.reset();
  }
  void TearDown() override {
    close_window();
    std::filesystem::remove(log_path());
  }
  void click(const std::string& label) {
    GtkWidget* b = button_labelled(win_->window, label);
    ASSERT_NE(b, nullptr) << label;
    gtk_button_clicked(GTK_BUTTON(b));
  }
  void type_width(const std::string& width) { kit::set_text(win_->width_entry, width); }
  void enter(const std::string& width) {
    type_width(width);
    g_signal_emit_by_name(win_->width_entry, "activate");
  }
  std::string type() { return kit::text_of(win_->type_label); }
  std::string height() { return kit::text_of(win_->height_label); }
  std::string entry() { return kit::text_of(win_->width_entry); }
  static std::string log_path() { return gui_work_dir() + "/morvex.log"; }

  // Runs the conversion with what the window holds; returns what it printed.
  std::string convert() {
    testing::internal::CaptureStdout();
    // One morvex at a time, so the recorded calls keep the pictures' order.
    convert_and_wait(plan_all(pictures_, choice_of(*win_)), {morvex_program(), 1, 0});
    return testing::internal::GetCapturedStdout();
  }
  std::string morvex_calls() { return testing_support::read_file(log_path()); }

  std::vector<MeasuredPicture> pictures_;
  std::unique_ptr<MainWindow> win_;
  std::vector<Choice> handed_;
};

TEST_F(Handlers, TheRoadOfOneDrop) {
  open_window({{"/p/a.png", "640", "480"}});
  click("jpg");
  EXPECT_EQ(type(), "jpg");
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
  } cases[] = {{"100", "50"},
               {"5", "2"},
               {"7", "4"},
               {"400", "200"},
               // No height for a width that cannot be converted.
               {"abc", ""},
               {"-5", ""},
               {"", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    enter(c.typed);
    EXPECT_EQ(height(), c.shown);
  }
  // Typing alone changes nothing; Enter does.
  type_width("128");
  EXPECT_EQ(height(), "0");
  click("jpg");
  click("png");
  EXPECT_EQ(type(), "png");
}

TEST_F(Handlers, TallAndSquarePictures) {
  open_window({{"/p/t.png", "200", "400"}});
  click("128");
  EXPECT_EQ(height(), "256");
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
    win_->start.proportion = c.ratio;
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
    type_width(c.width);
    std::string out = convert();
    EXPECT_EQ(out.substr(out.rfind("  ") + 2), std::string(c.q) + "\n");
  }
}

TEST_F(Handlers, RoundingOfTheConvertedHeight) {
  open_window({{"/p/a.png", "2", "5"}, {"/p/b.png", "2", "7"}, {"/p/c.png", "400", "200"}});
  type_width("1");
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
    type_width("128");
    std::string out = convert();
    EXPECT_EQ(out.substr(0, out.find('\n', 1) + 1), "\n>>>  File:  " + c.out + "\n");
  }
}

// Sizes that are no numbers are 0 to the plan (the run refuses such a
// picture before planning it; morvex refuses a size of 0 without writing).
TEST_F(Handlers, EmptySizesAndOddValuesReachMorvexAsTheyAre) {
  open_window({{"/p/a b;$`'\".png", "", ""}, {"/p/z.png", "0", "50"}});
  EXPECT_EQ(convert(),
            "\n>>>  File:  /p/a b;$`'\"_0x0.png\n>>>  Info:  0 x 0   png  7\n"
            "\n>>>  File:  /p/z_0x50.png\n>>>  Info:  0 x 50   png  7\n");
  std::string calls = morvex_calls();
  EXPECT_EQ(calls.substr(0, calls.find('\n')),
            "[-i][/p/a b;$`'\".png][-o][/p/a b;$`'\"_0x0.png][0][0][7] OUTPUT_CHARSET=UTF-8");

  // A typed width for a source width of 0: height 0, which morvex refuses.
  std::filesystem::remove(log_path());
  open_window({{"/p/z.png", "0", "50"}});
  type_width("64");
  EXPECT_EQ(convert(), "\n>>>  File:  /p/z_64x0.png\n>>>  Info:  64 x 0   png  7\n");
}

// Convert hands over what the value line holds; a run without pictures
// prints nothing and runs nothing.
TEST_F(Handlers, ConvertHandsOverTheChoice) {
  open_window({{"/p/a.png", "640", "480"}});
  click("bmp");
  type_width("77");
  click("gtk-convert");
  ASSERT_EQ(handed_.size(), 1u);
  EXPECT_EQ(handed_[0].type, "bmp");
  EXPECT_EQ(handed_[0].width, 77);
  pictures_.clear();
  EXPECT_EQ(convert(), "");
  EXPECT_FALSE(std::filesystem::exists(log_path()));
}

// A width the chosen type cannot hold runs nothing: the window keeps its
// choices, selects the entry and says what is wrong in the caption's place;
// once the width is mended, Convert hands the choice over.
TEST_F(Handlers, ConvertRefusesAWidthTheTypeCannotHold) {
  struct {
    std::vector<Picture> pictures;
    const char* type;  // clicked first, unless empty
    const char* width;
    const char* problem;
  } cases[] = {
      {{{"/p/a.jpg", "640", "480"}, {"/p/b.jpg", "640", "480"}},
       "jpg",
       "192O",
       "width 1 to 65500 for jpg"},
      {{{"/p/a.png", "640", "480"}}, "", "abc", "width 1 to 65535 for png"},
      {{{"/p/a.png", "640", "480"}}, "png", "0", "width 1 to 65535 for png"},
      {{{"/p/a.png", "640", "480"}}, "bmp", "-5", "width 1 to 65535 for bmp"},
      {{{"/p/a.png", "640", "480"}}, "tiff", "12.5", "width 1 to 65535 for tiff"},
      {{{"/p/a.png", "640", "480"}}, "png", "65536", "width 1 to 65535 for png"},
      {{{"/p/a.png", "1", "1"}, {"/p/b.gif", "1", "1"}}, "", "70000", "width 1 to 65535"},
      {{{"/p/a.png", "640", "480"}}, "ico", "1280", "width 1 to 256 for ico"},
      {{{"/p/a.ico", "48", "48"}}, "", "300", "width 1 to 256 for ico"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " [" + c.width + "]");
    open_window(c.pictures);
    handed_.clear();
    if (*c.type) click(c.type);
    type_width(c.width);
    GtkWidget* caption = win_->caption_label;
    EXPECT_TRUE(GTK_WIDGET_VISIBLE(caption));
    EXPECT_FALSE(GTK_WIDGET_VISIBLE(win_->message_label));
    click("gtk-convert");
    EXPECT_TRUE(handed_.empty());
    EXPECT_TRUE(GTK_WIDGET_VISIBLE(win_->message_label));
    EXPECT_FALSE(GTK_WIDGET_VISIBLE(caption));
    EXPECT_EQ(kit::text_of(win_->message_label), c.problem);
    // The choices stay, the entry's whole text selected for typing over.
    EXPECT_EQ(entry(), c.width);
    EXPECT_EQ(type(), *c.type ? c.type : win_->start.type);
    int start = -1, end = -1;
    EXPECT_TRUE(gtk_editable_get_selection_bounds(GTK_EDITABLE(win_->width_entry), &start, &end));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, static_cast<int>(std::string(c.width).size()));
    EXPECT_TRUE(gtk_widget_is_focus(win_->width_entry));

    // Enter says the same and shows no height.
    enter(c.width);
    EXPECT_EQ(kit::text_of(win_->message_label), c.problem);
    if (c.pictures.size() == 1) {
      EXPECT_EQ(height(), "");
    }
    EXPECT_TRUE(handed_.empty());

    type_width("64");
    click("gtk-convert");
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0].width, 64);
    EXPECT_FALSE(GTK_WIDGET_VISIBLE(win_->message_label));
    EXPECT_TRUE(GTK_WIDGET_VISIBLE(caption));
  }
}

// An empty width is no wrong width: each picture keeps its own size, with a
// type chosen or without.
TEST_F(Handlers, AnEmptyWidthConvertsEachAtItsOwnSize) {
  for (const char* chosen : {"", "jpg"}) {
    SCOPED_TRACE(chosen);
    open_window({{"/p/a.png", "640", "480"}, {"/p/b.gif", "30", "20"}});
    handed_.clear();
    if (*chosen) click(chosen);
    type_width("");
    click("gtk-convert");
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0].width, std::nullopt);
    EXPECT_EQ(handed_[0].type.value_or(""), chosen);
    EXPECT_FALSE(GTK_WIDGET_VISIBLE(win_->message_label));
  }
}

// A choice made while the line shows says at once whether it is mended: a
// preset the type cannot hold is told, another type or width takes it away.
TEST_F(Handlers, ALaterChoiceMendsOrKeepsTheLine) {
  open_window({{"/p/a.png", "640", "480"}});
  click("ico");
  click("1280");
  click("gtk-convert");
  EXPECT_TRUE(handed_.empty());
  EXPECT_EQ(kit::text_of(win_->message_label), "width 1 to 256 for ico");
  click("1440");
  EXPECT_EQ(kit::text_of(win_->message_label), "width 1 to 256 for ico");
  click("png");
  EXPECT_FALSE(GTK_WIDGET_VISIBLE(win_->message_label));
  click("ico");  // not told again until Convert or Enter
  EXPECT_FALSE(GTK_WIDGET_VISIBLE(win_->message_label));
  click("gtk-convert");
  EXPECT_TRUE(GTK_WIDGET_VISIBLE(win_->message_label));
  click("256");
  EXPECT_FALSE(GTK_WIDGET_VISIBLE(win_->message_label));
  click("gtk-convert");
  ASSERT_EQ(handed_.size(), 1u);
  EXPECT_EQ(handed_[0].type, "ico");
  EXPECT_EQ(handed_[0].width, 256);
}

// The run from the window, with a morvex on PATH that converts a.png, fails
// b.png and holds every other picture until Cancel.
class LiveHandlers : public Handlers {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH");
    testing_support::write_script(bin_ / "morvex",
                                  "case \"$2\" in\n"
                                  "  */a.png) exit 0 ;;\n"
                                  "  */b.png) echo \"morvex: $2 is broken\" >&2; exit 1 ;;\n"
                                  "  *) touch '" +
                                      bin_ / "held" +
                                      "'; while :; do sleep 0.05; done ;;\n"
                                      "esac\n");
    setenv("PATH", testing_support::path_with(bin_.path()).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    Handlers::TearDown();
  }
  // Runs the main loop until `done` holds (or a minute, should it hang).
  static bool pump_until(const std::function<bool()>& done) {
    for (int i = 0; i < 60000 && !done(); ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (!done()) g_usleep(1000);
    }
    return done();
  }
  void convert_live_now(std::vector<Picture> pictures) {
    open_window(pictures);
    convert_live(win_->window, win_->cancel_button, &win_->on_cancel,
                 plan_all(pictures_, choice_of(*win_)), [this](int status) { status_ = status; });
  }
  static GtkWidget* failure_window() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_WIDGET_VISIBLE(l->data) &&
          kit::title_of(GTK_WIDGET(l->data)) == "TorBelk: pictures not converted")
        found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
  }
  static std::string all_text(GtkWidget* widget) {
    std::string text;
    if (GTK_IS_TEXT_VIEW(widget)) {
      GtkTextIter a, b;
      gtk_text_buffer_get_bounds(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), &a, &b);
      gchar* t = gtk_text_iter_get_text(&a, &b);
      text.assign(t);
      g_free(t);
    }
    if (GTK_IS_CONTAINER(widget)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
      for (GList* c = children; c; c = c->next) text += all_text(GTK_WIDGET(c->data));
      g_list_free(children);
    }
    return text;
  }

  std::string bar_text() const {
    const char* text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(win_->progress_bar));
    return text ? text : "";
  }

  std::string old_path_;
  testing_support::TempDir bin_;
  int status_ = -1;
};

// The progress bar lies over the grid, which is greyed out, and says how
// far the run is; the title still says it too. A picture that failed
// before Cancel is told in the failure window, and the status is 1.
TEST_F(LiveHandlers, ProgressOverTheGridAndFailuresToldAfterCancel) {
  testing::internal::CaptureStdout();
  convert_live_now({{"/p/a.png", "40", "30"}, {"/p/b.png", "40", "30"}, {"/p/c.png", "40", "30"}});
  pump_events(win_->window);
  GtkWidget* bar = win_->progress_bar;
  ASSERT_TRUE(pump_until([&] { return GTK_WIDGET_VISIBLE(bar) && bar_text() == "2 / 3"; }));
  pump_events(win_->window);
  EXPECT_NEAR(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)), 2.0 / 3, 1e-9);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(win_->window)), " TorBelk  2 / 3");
  // Over the grid's rows, the window's width.
  const GtkAllocation at = bar->allocation, png = button_labelled(win_->window, "png")->allocation,
                      tiff = button_labelled(win_->window, "tiff")->allocation;
  EXPECT_EQ(at.x, 0);
  EXPECT_EQ(at.width, win_->window->allocation.width);
  EXPECT_GT(at.y, png.y);
  EXPECT_LT(at.y + at.height, tiff.y + tiff.height);
  EXPECT_FALSE(GTK_WIDGET_IS_SENSITIVE(button_labelled(win_->window, "bmp")));
  EXPECT_TRUE(GTK_WIDGET_IS_SENSITIVE(win_->cancel_button));
  EXPECT_EQ(status_, -1);

  win_->on_cancel();
  GtkWidget* failed = nullptr;
  ASSERT_TRUE(pump_until([&] { return (failed = failure_window()) != nullptr; }))
      << "status " << status_;
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status_, -1);
  EXPECT_EQ(all_text(failed), "/p/b.png: morvex: /p/b.png is broken\n");
  gtk_dialog_response(GTK_DIALOG(failed), GTK_RESPONSE_CLOSE);
  EXPECT_EQ(status_, 1);
  gtk_widget_destroy(failed);
}

// One picture that takes long shows the bar as well; Cancel then ends with 0.
TEST_F(LiveHandlers, OneLongPictureShowsTheBar) {
  testing::internal::CaptureStdout();
  convert_live_now({{"/p/c.png", "40", "30"}});
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(bin_ / "held"); }));
  pump_events(win_->window);
  EXPECT_TRUE(GTK_WIDGET_VISIBLE(win_->progress_bar));
  EXPECT_STREQ(gtk_progress_bar_get_text(GTK_PROGRESS_BAR(win_->progress_bar)), "0 / 1");
  win_->on_cancel();
  ASSERT_TRUE(pump_until([&] { return status_ != -1; }));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(failure_window(), nullptr);
}

}  // namespace
}  // namespace torbelk
