// The real program under a private X server, driven as a person would with
// xdotool, with the real mediainfo and a recording morvex first on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/heif_grid.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace {

using testing_support::click_at;
using testing_support::make_picture;
using testing_support::read_file;
using testing_support::run;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::write_script;

// Points of the window at the default font size, relative to its corner.
const auto kJpg = click_at(20, 62);
const auto k128 = click_at(147, 37);
const auto kConvert = click_at(42, 227);
const auto kCancel = click_at(127, 227);
const auto kEntry = click_at(85, 192);
const std::vector<std::string> kOverTheHeader = {"mousemove", "--window", "%W", "85",
                                                 "5",         "sleep",    "0.2"};
const std::vector<std::string> kGeometry = {"getwindowgeometry", "%W"};

class GuiRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = new testing_support::Xvfb("1920x1080x24"); }
  static void TearDownTestSuite() { delete x_; }

  void SetUp() override {
    std::filesystem::create_directory(dir_ / "bin");
    // The whole line in one write: morvex runs side by side.
    write_script(dir_ / "bin/morvex",
                 "line=; for a; do line=\"$line[$a]\"; done\n"
                 "printf '%s\\n' \"$line\" >> '" +
                     dir_ / "morvex.log" + "'\n");
  }
  RunOptions options(const testing_support::Xvfb& x, std::vector<std::vector<std::string>> steps) {
    RunOptions o;
    o.env["DISPLAY"] = x.display();
    o.env["GTK2_RC_FILES"] = "/dev/null";
    o.env["HOME"] = home_.path();
    o.env["PATH"] = testing_support::path_with(dir_ / "bin");
    o.display = x.display();
    o.gui_steps = std::move(steps);
    return o;
  }
  RunResult start(const std::vector<std::string>& argv,
                  std::vector<std::vector<std::string>> steps) {
    return run(argv, options(*x_, std::move(steps)));
  }
  std::string calls() {
    return std::filesystem::exists(dir_ / "morvex.log") ? read_file(dir_ / "morvex.log") : "";
  }
  void pinboard(const std::string& file, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(home_ / file).parent_path());
    write_file(home_ / file, content);
  }
  static std::string position_of(const RunResult& r) {
    auto at = r.gui_out.find("Position: ");
    if (at == std::string::npos) return "none";
    return r.gui_out.substr(at + 10, r.gui_out.find(' ', at + 10) - at - 10);
  }

  static testing_support::Xvfb* x_;
  TempDir dir_, home_;
};
testing_support::Xvfb* GuiRun::x_ = nullptr;

std::string probe_lines(const std::string& path, const std::string& info) {
  return "\n<<<  File:  " + path + "\n<<<  Info:  " + info + "\n\n";
}

TEST_F(GuiRun, ClickJpgThen128ThenConvert) {
  make_picture("640x480", dir_ / "a.png");
  auto r = start({TORBELK_ALONE_BIN, dir_ / "a.png"}, {kJpg, k128, kConvert});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, probe_lines(dir_ / "a.png", "640 x 480   1.33333   png") + "\n>>>  File:  " +
                       dir_ / "a_128x96.jpg" + "\n>>>  Info:  128 x 96   jpg  60\n");
  EXPECT_EQ(calls(),
            "[-i][" + dir_ / "a.png" + "][-o][" + dir_ / "a_128x96.jpg" + "][128][96][60]\n");
}

TEST_F(GuiRun, TypedWidthAndEnter) {
  make_picture("400x300", dir_ / "b.png");
  auto r = start({TORBELK_ALONE_BIN, dir_ / "b.png"},
                 {kEntry, {"key", "ctrl+a"}, testing_support::type_text("100"), kConvert});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(calls(),
            "[-i][" + dir_ / "b.png" + "][-o][" + dir_ / "b_100x75.png" + "][100][75][7]\n");
}

TEST_F(GuiRun, CancelAndTheCloseBoxConvertNothing) {
  make_picture("64x64", dir_ / "a.png");
  for (const auto& step : {kCancel, std::vector<std::string>{"close", "%W"}}) {
    SCOPED_TRACE(step[0]);
    auto r = start({TORBELK_ALONE_BIN, dir_ / "a.png"}, {k128, step});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, probe_lines(dir_ / "a.png", "64 x 64   1   png"));
    EXPECT_EQ(calls(), "");
  }
}

// The processes whose environment holds `mark` (a variable only the
// measuring commands of one test are given).
std::vector<pid_t> marked_processes(const std::string& mark) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ");
    for (std::string variable; std::getline(environ, variable, '\0');)
      if (variable == mark) found.push_back(std::stoi(name));
  }
  return found;
}

// Cancel, the close box, or Convert and Cancel while several pictures are
// still being measured: the program ends, and no measuring command it
// started is left running after it.
TEST_F(GuiRun, EndingWhileMeasuringLeavesNoCommandRunning) {
  const std::string mark = "TORBELK_TEST_MEASURING=" + dir_.path();
  write_script(dir_ / "bin/mediainfo", "exec env '" + mark + "' sleep 60 2>/dev/null\n");
  make_picture("64x64", dir_ / "a.png");
  make_picture("64x64", dir_ / "b.png");
  const std::vector<std::vector<std::string>> endings = {
      {"cancel"}, {"close"}, {"convert", "cancel"}};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.front() + " (" + std::to_string(ending.size()) + " steps)");
    RunOptions o = options(*x_, {});
    bool measuring = false;
    o.gui_driver = [&](const std::string& window) {
      for (int i = 0; i < 400 && !measuring; ++i) {
        measuring = !marked_processes(mark).empty();
        if (!measuring) usleep(50 * 1000);
      }
      RunOptions quiet;
      quiet.env["DISPLAY"] = x_->display();
      for (const std::string& step : ending) {
        if (step == "close") {
          testing_support::send_delete_window(x_->display(), std::stoul(window));
          continue;
        }
        std::vector<std::string> click = step == "cancel" ? kCancel : kConvert;
        click.insert(click.begin(), "xdotool");
        for (auto& arg : click)
          if (arg == "%W") arg = window;
        run(click, quiet);
      }
    };
    auto r = run({TORBELK_ALONE_BIN, dir_ / "a.png", dir_ / "b.png"}, o);
    EXPECT_TRUE(measuring) << "no measuring command was seen";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls(), "");
    for (pid_t pid : marked_processes(mark)) {
      ADD_FAILURE() << "a measuring command still runs: " << pid;
      kill(pid, SIGKILL);
    }
  }
}

// The processes that `parent` started and that run now, with their
// names (as /proc/PID/stat gives them).
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent)
      found.emplace_back(std::stoi(name), stat.substr(open + 1, close - open - 1));
  }
  return found;
}

// Convert while the second picture is measured, and Cancel after the first
// was converted, with a failure to tell: the run's report still comes after
// the probe's whole report, which goes on behind the failure window.
TEST_F(GuiRun, ACancelledRunsReportFollowsTheWholeProbeReport) {
  write_script(dir_ / "bin/mediainfo", "case \"$1\" in *b.gif) while [ ! -e '" + dir_ / "go" +
                                           "' ]; do sleep 0.05; done ;; esac\n"
                                           "exec /usr/bin/mediainfo \"$@\"\n");
  // Both measured by mediainfo alone: once it ends for b.gif, no command is
  // left (a PNG would be measured by morvex after it, and in between none
  // would be running).
  make_picture("64x64", dir_ / "a.gif");
  make_picture("64x64", dir_ / "b.gif");
  RunOptions o = options(*x_, {});
  o.steps_after_reports = 1;
  o.gui_driver = [&](const std::string& window) {
    RunOptions quiet;
    quiet.env["DISPLAY"] = x_->display();
    auto xdotool = [&](std::vector<std::string> step) {
      usleep(150 * 1000);  // as between the steps of a run
      for (auto& arg : step)
        if (arg == "%W") arg = window;
      step.insert(step.begin(), "xdotool");
      run(step, quiet);
    };
    xdotool(kConvert);
    for (int i = 0; i < 400 && calls().empty(); ++i) usleep(50 * 1000);
    xdotool(kCancel);
    xdotool({"search", "--sync", "--onlyvisible", "--name", "pictures not converted"});
    write_file(dir_ / "go", "");
    // The probe is done once the program has no command left running.
    std::vector<std::pair<pid_t, std::string>> program;
    for (int i = 0; i < 400 && program.empty(); ++i) {
      for (const auto& child : children_of(getpid()))
        if (child.second == "torbelk") program.push_back(child);
      if (program.empty()) usleep(50 * 1000);
    }
    for (int i = 0; i < 400 && !program.empty() && !children_of(program[0].first).empty(); ++i)
      usleep(50 * 1000);
    testing_support::send_delete_window(x_->display(), std::stoul(window));
  };
  auto r = run({TORBELK_ALONE_BIN, dir_ / "a.gif", dir_ / "b.gif", dir_ / "missing.png"}, o);
  EXPECT_EQ(r.status, 1) << r.err;
  const size_t probe_end = r.out.find("<<<  File:  " + dir_ / "b.gif");
  const size_t run_start = r.out.find(">>>  File:  ");
  ASSERT_NE(probe_end, std::string::npos) << r.out;
  ASSERT_NE(run_start, std::string::npos) << r.out;
  EXPECT_LT(probe_end, run_start) << r.out;
}

TEST_F(GuiRun, HostileNameGoesThroughProbeAndConversionAsOneArgument) {
  std::string name = dir_ / "a;b$HOME`>x`'q'\"$(>y).png";
  make_picture("40x20", name);
  auto r = start({TORBELK_ALONE_BIN, name}, {kJpg, k128, kConvert});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = dir_ / "a;b$HOME`>x`'q'\"$(>y)_128x64.jpg";
  EXPECT_EQ(r.out, probe_lines(name, "40 x 20   2   png") + "\n>>>  File:  " + out +
                       "\n>>>  Info:  128 x 64   jpg  60\n");
  EXPECT_EQ(calls(), "[-i][" + name + "][-o][" + out + "][128][64][60]\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "y"));
}

// Each argument is one picture, whatever its name holds; a piece of such a
// name that names another file converts nothing.
TEST_F(GuiRun, NamesWithSpacesConvertAsOnePicture) {
  make_picture("40x20", dir_ / "b.png");
  const struct {
    std::string name, type;
  } cases[] = {
      {"Screenshot from 2026-12-23 14-00-00.png", "png"},
      {"two  spaces.png", "png"},
      {" leading.png", "png"},
      {"trailing.png ", "png "},  // the type runs to the name's end
      {"tab\there.png", "png"},
      {"new\nline.png", "png"},
      {"\"quoted\" \"name\".png", "png"},
      {"keep b.png here.png", "png"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove(dir_ / "morvex.log");
    const std::string path = dir_ / name;
    std::filesystem::copy_file(dir_ / "b.png", path);
    auto r = start({TORBELK_ALONE_BIN, path}, {kJpg, k128, kConvert});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string out = path.substr(0, path.rfind('.')) + "_128x64.jpg";
    EXPECT_EQ(r.out, probe_lines(path, "40 x 20   2   " + type) + "\n>>>  File:  " + out +
                         "\n>>>  Info:  128 x 64   jpg  60\n");
    EXPECT_EQ(calls(), "[-i][" + path + "][-o][" + out + "][128][64][60]\n");
  }
}

// Pictures stored on their side are shown turned upright: a JPEG and a WebP stored
// 160 x 100 with an EXIF orientation of 6, and a HEIC of 700 x 500 tiles with a quarter
// turn, are shown 100 x 160 and 500 x 700; a HEIC of tiles shows its whole size, not a
// tile's. The window offers that size, and width 128 gives an upright picture 128 wide
// and as high as the name says. The real morvex measures and converts.
TEST_F(GuiRun, PicturesStoredOnTheirSideConvertAsShown) {
  const std::string morvex = MORVEX_BIN;
  write_script(dir_ / "bin/morvex", "exec '" + morvex + "' \"$@\"\n");
  const std::string tiff =
      std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06", 20) + std::string(6, '\0');
  make_picture("160x100", dir_ / "plain.jpg");
  const std::string jpeg = read_file(dir_ / "plain.jpg");
  const std::string app1 = std::string("Exif\0\0", 6) + tiff;
  write_file(dir_ / "photo.jpg", jpeg.substr(0, 2) + "\xFF\xE1" + char(0) + char(app1.size() + 2) +
                                     app1 + jpeg.substr(2));
  make_picture("160x100", dir_ / "plain.webp");
  write_file(dir_ / "exif", tiff);
  ASSERT_EQ(
      run({"webpmux", "-set", "exif", dir_ / "exif", dir_ / "plain.webp", "-o", dir_ / "side.webp"})
          .status,
      0);
  ASSERT_EQ(
      run({"convert-im6.q16", "-size", "768x512", "gradient:red-blue", dir_ / "src.png"}).status,
      0);
  testing_support::make_grid_heic(dir_ / "src.png", dir_ / "turned.heic", dir_.path(),
                                  {3, 2, 256, 700, 500, 1});
  testing_support::make_grid_heic(dir_ / "src.png", dir_ / "grid.heic", dir_.path(),
                                  {3, 2, 256, 700, 500, 0});
  const struct {
    std::string name, info, out;
    int w, h;
  } cases[] = {
      {"photo.jpg", "100 x 160   0.625   jpg", "photo_128x205.jpg", 128, 205},
      {"side.webp", "100 x 160   0.625   webp", "side_128x205.jpg", 128, 205},
      {"turned.heic", "500 x 700   0.714286   heic", "turned_128x179.jpg", 128, 179},
      {"grid.heic", "700 x 500   1.4   heic", "grid_128x91.jpg", 128, 91},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = start({TORBELK_ALONE_BIN, dir_ / c.name}, {kJpg, k128, kConvert});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string out = dir_ / c.out;
    const std::string size = std::to_string(c.w) + " x " + std::to_string(c.h);
    EXPECT_EQ(r.out, probe_lines(dir_ / c.name, c.info) + "\n>>>  File:  " + out +
                         "\n>>>  Info:  " + size + "   jpg  60\n");
    // Upright: no orientation tag, or the carried EXIF's, which says 1.
    const RunResult shown = run({"identify-im6.q16", "-format", "%w %h %[EXIF:Orientation]", out});
    const std::string upright = std::to_string(c.w) + " " + std::to_string(c.h) + " ";
    EXPECT_TRUE(shown.out == upright || shown.out == upright + "1") << shown.out;
  }
}

const std::string kDPF = ".config/rox.sourceforge.net/ROX-Filer/pinbd";
const std::string kPPF = "Choices/ROX-Filer/ZovivPin";
const std::string kDefault = ".config/rox.sourceforge.net/ROX-Filer/pb_Default";

std::string icon_line(const std::string& x, const std::string& y) {
  return "<icon x=\"" + x + "\" y=\"" + y + "\" label=\"TorBelk\">/apps/TorBelk</icon>\n";
}

TEST_F(GuiRun, OpensAtThePinboardIcon) {
  make_picture("64x64", dir_ / "a.png");
  struct {
    std::string dpf, ppf, where, pb_default = "";
  } cases[] = {
      {"", "", "400,400"},
      {"<icon x=\"5\" y=\"5\" label=\"Other\">/x</icon>\n" + icon_line("1210", "48"), "",
       "1210,48"},
      {"", icon_line("300", "200"), "300,200"},
      // The settings folder's file wins even without a line for us.
      {"<pinboard/>\n", icon_line("300", "200"), "400,400"},
      {icon_line("12.9", "33.7"), "", "12,33"},
      {icon_line("1900", "900"), "", "1720,770"},
      {icon_line("1760", "770"), "", "1760,770"},
      // ROX-Filer's own file, when pinbd does not exist, before the older one.
      {"", icon_line("300", "200"), "640,64", icon_line("640", "64")},
      {icon_line("10", "20"), "", "10,20", icon_line("640", "64")},
      {"", "", "400,400", "<pinboard/>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    std::filesystem::remove_all(home_ / ".config");
    std::filesystem::remove_all(home_ / "Choices");
    if (!c.dpf.empty()) pinboard(kDPF, c.dpf);
    if (!c.ppf.empty()) pinboard(kPPF, c.ppf);
    if (!c.pb_default.empty()) pinboard(kDefault, c.pb_default);
    auto r = start({TORBELK_ALONE_BIN, dir_ / "a.png"}, {kGeometry, kCancel});
    EXPECT_EQ(position_of(r), c.where) << r.gui_out << r.err;
  }
}

// A pinboard file that is a named pipe (grep would wait for a writer), a link
// to /dev/zero (grep would read for ever) or far larger than any pinboard is
// not read: the window opens at the default place.
TEST_F(GuiRun, APinboardThatIsNoPlainFileIsNotRead) {
  make_picture("64x64", dir_ / "a.png");
  const std::string file = home_ / kDPF;
  for (const char* kind : {"pipe", "link to /dev/zero", "2 MiB"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove_all(home_ / ".config");
    pinboard(kDPF, "");
    std::filesystem::remove(file);
    if (kind == std::string("pipe")) {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    }
    if (kind == std::string("link to /dev/zero"))
      std::filesystem::create_symlink("/dev/zero", file);
    if (kind == std::string("2 MiB"))
      write_file(file, icon_line("300", "200") + std::string(2 << 20, ' '));
    auto r = start({TORBELK_ALONE_BIN, dir_ / "a.png"}, {kGeometry, kCancel});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(position_of(r), "400,400") << r.gui_out << r.err;
  }
}

TEST_F(GuiRun, HomeUnsetGivesTheDefaultPosition) {
  make_picture("64x64", dir_ / "a.png");
  auto o = options(*x_, {kGeometry, kCancel});
  o.env["HOME"] = std::nullopt;
  auto r = run({TORBELK_ALONE_BIN, dir_ / "a.png"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(position_of(r), "400,400");
}

TEST_F(GuiRun, SmallScreenKeepsTheWindowClearOfTheEdges) {
  testing_support::Xvfb small("640x480x24");
  make_picture("64x64", dir_ / "a.png");
  auto r = run({TORBELK_ALONE_BIN, dir_ / "a.png"}, options(small, {kGeometry, kCancel}));
  EXPECT_EQ(position_of(r), "400,170");
}

// A larger desktop font makes a larger window, but its place stays unscaled.
TEST_F(GuiRun, LargerFontScalesTheWindowNotItsPlace) {
  write_file(dir_ / "gtkrc", "gtk-font-name = \"Sans 12\"\n");
  pinboard(kDPF, icon_line("100", "100"));
  make_picture("64x64", dir_ / "a.png");
  auto o = options(*x_, {kGeometry, {"close", "%W"}});
  o.env["GTK2_RC_FILES"] = dir_ / "gtkrc";
  auto r = run({TORBELK_ALONE_BIN, dir_ / "a.png"}, o);
  EXPECT_EQ(position_of(r), "100,100");
  EXPECT_NE(r.gui_out.find("Geometry: 204x288"), std::string::npos) << r.gui_out;
}

// With a large desktop font and the icon in the bottom right corner, the
// whole scaled window stays on the screen and Convert can be clicked.
TEST_F(GuiRun, LargeFontNearTheCornerKeepsTheButtonsOnTheScreen) {
  write_file(dir_ / "gtkrc", "gtk-font-name = \"Sans 16\"\n");
  pinboard(kDPF, icon_line("1900", "1000"));
  make_picture("64x64", dir_ / "a.png");
  // 272 × 384 pixels: 30 inside the right edge, 70 above the bottom.
  auto o = options(*x_, {kGeometry, click_at(60, 364)});
  o.env["GTK2_RC_FILES"] = dir_ / "gtkrc";
  auto r = run({TORBELK_ALONE_BIN, dir_ / "a.png"}, o);
  EXPECT_EQ(position_of(r), "1618,626");
  EXPECT_EQ(calls(), "[-i][" + dir_ / "a.png" + "][-o][" + dir_ / "a_64x64.png" + "][64][64][7]\n");
}

// The width entry has the focus from the start: keys typed with the pointer
// resting on the header (no click anywhere) reach it. Escape leaves as Cancel does.
TEST_F(GuiRun, KeyboardStartsInTheWidthEntryAndEscapeCancels) {
  make_picture("400x300", dir_ / "b.png");
  auto r = start({TORBELK_ALONE_BIN, dir_ / "b.png"},
                 {kOverTheHeader, {"key", "ctrl+a"}, testing_support::type_text("100"), kConvert});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(calls(),
            "[-i][" + dir_ / "b.png" + "][-o][" + dir_ / "b_100x75.png" + "][100][75][7]\n");

  std::filesystem::remove(dir_ / "morvex.log");
  r = start({TORBELK_ALONE_BIN, dir_ / "b.png"}, {k128, {"key", "Escape"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, probe_lines(dir_ / "b.png", "400 x 300   1.33333   png"));
  EXPECT_EQ(calls(), "");
}

// A width the type cannot hold (the letter O for a zero, ico at 1280) runs
// nothing and keeps the window and its choices; mended, it converts.
TEST_F(GuiRun, AWidthTheTypeCannotHoldRunsNothingUntilMended) {
  make_picture("640x480", dir_ / "a.png");
  make_picture("640x480", dir_ / "b.png");
  const auto kIco = click_at(20, 112);
  const auto k1280 = click_at(147, 87);
  const auto k256 = click_at(147, 62);
  auto r =
      start({TORBELK_ALONE_BIN, dir_ / "a.png", dir_ / "b.png"}, {kJpg,
                                                                  kEntry,
                                                                  {"key", "ctrl+a"},
                                                                  {"type", "--delay", "20", "192O"},
                                                                  kConvert,
                                                                  {"sleep", "0.5"},
                                                                  kIco,
                                                                  k1280,
                                                                  kConvert,
                                                                  {"sleep", "0.5"},
                                                                  k256,
                                                                  kConvert});
  EXPECT_EQ(r.status, 0) << r.err;
  // The two pictures convert side by side, so their calls come in either order.
  std::vector<std::string> made;
  std::istringstream lines(calls());
  for (std::string line; std::getline(lines, line);) made.push_back(line);
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made,
            (std::vector<std::string>{
                "[-i][" + dir_ / "a.png" + "][-o][" + dir_ / "a_256x192.ico" + "][256][192][16]",
                "[-i][" + dir_ / "b.png" + "][-o][" + dir_ / "b_256x192.ico" + "][256][192][16]"}));
  EXPECT_EQ(r.out.find("192O"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("1280"), std::string::npos) << r.out;
}

// Alt+C converts (the convert button's letter alone), Alt+N cancels.
TEST_F(GuiRun, AltCConvertsAndAltNCancels) {
  make_picture("400x300", dir_ / "b.png");
  auto r = start({TORBELK_ALONE_BIN, dir_ / "b.png"}, {k128, {"key", "alt+c"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(calls(),
            "[-i][" + dir_ / "b.png" + "][-o][" + dir_ / "b_128x96.png" + "][128][96][7]\n");

  std::filesystem::remove(dir_ / "morvex.log");
  r = start({TORBELK_ALONE_BIN, dir_ / "b.png"}, {k128, {"key", "alt+n"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, probe_lines(dir_ / "b.png", "400 x 300   1.33333   png"));
  EXPECT_EQ(calls(), "");
}

}  // namespace
