// The conversion run of the real program, driven from its window under a
// private X server: side by side with the report of a run one at a time,
// a window that stays alive and can be cancelled, what failed told, and no
// picture of the drop ever overwritten.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "helpers/command_pool.h"
#include "support/process.h"
#include "support/program_run.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (None, Bool) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using testing_support::click_at;
using testing_support::read_file;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::write_script;

const auto kPng = click_at(20, 37);
const auto kJpg = click_at(20, 62);
const auto kW1920 = click_at(147, 137);
const auto kEntry = click_at(85, 192);
const auto kConvert = click_at(42, 227);
const auto kCancel = click_at(127, 227);

class LiveRun : public testing_support::ProgramRun {
 protected:
  // A few milliseconds of sleep, different each time.
  static std::string random_nap() {
    return "sleep 0.0$(( $(od -An -N1 -tu1 /dev/urandom) % 3 ))$(( $(od -An -N1 -tu1 "
           "/dev/urandom) % 10 ))\n";
  }
  std::string xdotool(const std::vector<std::string>& args) {
    RunOptions o;
    o.env["DISPLAY"] = x_->display();
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::run(argv, o).out;
  }
  void step(const std::string& window, std::vector<std::string> args) {
    for (auto& a : args)
      if (a == "%W") a = window;
    xdotool(args);
    usleep(100 * 1000);
  }
  std::string title(const std::string& window) {
    std::string t = xdotool({"getwindowname", window});
    return t.substr(0, t.find('\n'));
  }
};

// The mixed drop: several types, XPM, a name with spaces, a missing file;
// a mediainfo and a morvex that sleep a few milliseconds, so that they end
// out of order, and report each call on standard output and error.
TEST_F(LiveRun, ReportLinesAreThoseOfARunOneAfterTheOther) {
  TempDir bin, pics;
  write_script(bin / "mediainfo", random_nap() +
                                      "printf '%-41s: %s pixels\\n' Width $((100 + $(wc -c < "
                                      "\"$1\"))) Height 50\n");
  write_script(bin / "morvex", random_nap() + "echo \"made $4\"\necho \"note $4\" >&2\n");
  std::vector<std::string> argv = {"taskset", "-c", "0", TORBELK_ALONE_BIN};
  const char* names[] = {"a.png", "b c.png", "d.xpm", "e.jpg", "f.tif", "g.png",
                         "h.bmp", "i.xpm",   "j.png", "k.gif", "l.png", "m.png"};
  for (size_t i = 0; i < std::size(names); ++i) {
    const std::string path = pics / names[i];
    if (path.ends_with(".xpm"))
      write_file(path,
                 "/* XPM */\nstatic char *x[] = {\n\"" + std::to_string(10 + i) + " 20 1 1\",\n");
    else
      write_file(path, std::string(i + 1, 'x'));
    argv.push_back(path);
    if (i == 4) argv.push_back(pics / "missing.png");
  }
  RunOptions o = options();
  o.env["PATH"] = testing_support::path_with(bin.path());
  // The missing picture is named in the failure window, and the run ends 1.
  o.gui_steps = {kConvert};
  for (auto& s : testing_support::close_failure_window()) o.gui_steps.push_back(s);
  // One CPU for the program: one command at a time.
  RunResult serial = testing_support::run(argv, o);
  argv.erase(argv.begin(), argv.begin() + 3);
  RunResult side_by_side = testing_support::run(argv, o);
  ASSERT_EQ(serial.status, 1) << serial.err;
  ASSERT_EQ(side_by_side.status, 1) << side_by_side.err;
  EXPECT_EQ(side_by_side.out, serial.out);
  EXPECT_EQ(side_by_side.err, serial.err);

  // And that is the order of a serial run: each morvex's line right after
  // its picture's report, in argument order.
  std::string expected = "torbelk: " + pics / "missing.png" + ": no such file; passed over\n";
  for (const char* name : names) {
    std::string out = pics / name;
    out = out.substr(0, out.rfind('.'));
    const std::string type = std::string(name).substr(std::string(name).rfind('.') + 1);
    std::smatch m;
    std::regex info(
        ">>>  File:  " + std::regex_replace(out, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        "_(\\d+)x(\\d+)\\." + type + "\n");
    ASSERT_TRUE(std::regex_search(serial.out, m, info)) << name << "\n" << serial.out;
    const std::string output = out + "_" + m[1].str() + "x" + m[2].str() + "." + type;
    size_t file = serial.out.find(">>>  File:  " + output + "\n");
    size_t made = serial.out.find("made " + output + "\n");
    ASSERT_NE(made, std::string::npos) << output;
    EXPECT_EQ(
        serial.out.find(">>>  ", serial.out.find('\n', serial.out.find(">>>  Info:  ", file)) + 1),
        serial.out.find(">>>  ", made))
        << "nothing of another picture between " << output << " and its morvex";
    expected += "note " + output + "\n";
  }
  EXPECT_EQ(serial.err, expected);
}

// A screenshot of the window's inside.
std::vector<unsigned long> grab(Display* dpy, Window w) {
  XWindowAttributes a;
  std::vector<unsigned long> pixels;
  if (XGetWindowAttributes(dpy, w, &a) == 0) return pixels;
  XImage* image = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (image == nullptr) return pixels;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) pixels.push_back(XGetPixel(image, x, y));
  XDestroyImage(image);
  return pixels;
}

// Covers the window with another one and takes it away again.
void cover_and_uncover(Display* dpy, Window w) {
  int x = 0, y = 0;
  Window child;
  XWindowAttributes a;
  XGetWindowAttributes(dpy, w, &a);
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  XSetWindowAttributes set;
  set.override_redirect = True;
  set.background_pixel = 0x00ff00;
  Window cover =
      XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, a.width, a.height, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &set);
  XMapRaised(dpy, cover);
  XSync(dpy, False);
  usleep(200 * 1000);
  XDestroyWindow(dpy, cover);
  XSync(dpy, False);
  usleep(300 * 1000);
}

// How many pictures a title " TorBelk  k / n" says are done; -1 for none.
int done_of(const std::string& title) {
  std::smatch m;
  if (!std::regex_search(title, m, std::regex("  (\\d+) / \\d+$"))) return -1;
  return std::stoi(m[1].str());
}

bool whole_png(const std::string& path) {
  const std::string bytes = read_file(path);
  static const std::string iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return bytes.size() > 20 && bytes.ends_with(iend);
}

// Two at a time, beside a copy of the program: a morvex that converts the
// first two pictures, the real one writing a large third picture, and one
// that hangs for every later picture. While the run is held there the
// window redraws, takes no choice and shows how far it is; Cancel stops it
// all, leaving the whole outputs only.
TEST_F(LiveRun, TheWindowStaysAliveAndCancelStopsTheRun) {
  TempDir program, pics;
  fs::copy_file(TORBELK_BIN, program / "torbelk");
  fs::permissions(program / "torbelk", fs::perms::owner_all);
  // (The probe's "morvex --size" goes to the real one.)
  write_script(program / "morvex", "[ \"$1\" = --size ] && exec '" MORVEX_BIN
                                   "' \"$@\"\n"
                                   "case \"$2\" in\n"
                                   "  */p[01].png) exec '" MORVEX_BIN
                                   "' \"$@\" ;;\n"
                                   "  */p2.png) exec '" MORVEX_BIN
                                   "' -i \"$2\" -o \"$4\" 12000 8000 ;;\n"
                                   "  *) while :; do sleep 0.05; done ;;\n"
                                   "esac\n");
  std::vector<std::string> argv = {"taskset", "-c", "0,1", program / "torbelk"};
  for (int i = 0; i < 8; ++i) {
    testing_support::make_picture("60x40", pics / ("p" + std::to_string(i) + ".png"));
    argv.push_back(pics / ("p" + std::to_string(i) + ".png"));
  }
  std::vector<std::string> titles;
  bool same_after_cover = false, greyed = false, writing = false;
  RunOptions o = options();
  o.timeout_seconds = 120;
  o.gui_driver = [&](const std::string& window) {
    // A window that went away fails the checks below, not the test program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* dpy = XOpenDisplay(x_->display().c_str());
    const Window w = std::stoul(window);
    usleep(300 * 1000);
    const auto before = grab(dpy, w);
    for (const auto& s : {kPng, kEntry, std::vector<std::string>{"key", "ctrl+a"}}) step(window, s);
    step(window, testing_support::type_text("90"));
    step(window, kConvert);
    for (int i = 0; i < 500; ++i) {
      std::string t = title(window);
      if (titles.empty() || titles.back() != t) titles.push_back(t);
      if (done_of(t) == 2) break;
      usleep(20 * 1000);
    }
    const auto during = grab(dpy, w);
    greyed = during != before;
    // Insensitive: clicking a type and a width changes nothing on the screen.
    step(window, kJpg);
    step(window, kW1920);
    cover_and_uncover(dpy, w);
    same_after_cover = grab(dpy, w) == during;
    for (int i = 0; i < 500 && !testing_support::writing_in(pics.path()); ++i) usleep(20 * 1000);
    writing = testing_support::writing_in(pics.path());
    step(window, kCancel);
    XCloseDisplay(dpy);
  };
  RunResult r = testing_support::run(argv, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(greyed) << "the controls look the same during the run";
  EXPECT_TRUE(same_after_cover) << "the window did not redraw, or took a choice";
  EXPECT_TRUE(writing) << "the third picture was not being written when Cancel came";
  std::string seen;
  for (const auto& t : titles) seen += "[" + t + "]";
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles.front().substr(0, 9), " TorBelk ") << seen;
  EXPECT_EQ(done_of(titles.back()), 2) << seen;
  EXPECT_TRUE(titles.back().ends_with(" / 8")) << seen;

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(pics.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) expected.push_back("p" + std::to_string(i) + ".png");
  expected.insert(expected.begin() + 1, "p0_90x60.png");
  expected.insert(expected.begin() + 3, "p1_90x60.png");
  EXPECT_EQ(names, expected) << "only the two whole outputs, no temporary file";
  EXPECT_TRUE(whole_png(pics / "p0_90x60.png"));
  EXPECT_TRUE(whole_png(pics / "p1_90x60.png"));
}

// The close box during a run is Cancel: every morvex, hanging here, is
// stopped, and the program ends with status 0.
TEST_F(LiveRun, TheCloseBoxDuringARunStopsIt) {
  TempDir program, pics;
  fs::copy_file(TORBELK_BIN, program / "torbelk");
  fs::permissions(program / "torbelk", fs::perms::owner_all);
  // (The probe's "morvex --size" goes to the real one.)
  write_script(program / "morvex", "[ \"$1\" = --size ] && exec '" MORVEX_BIN
                                   "' \"$@\"\necho $$ >> '" +
                                       program / "pids" + "'\nexec sleep 60\n");
  std::vector<std::string> argv = {program / "torbelk"};
  for (int i = 0; i < 3; ++i) {
    testing_support::make_picture("60x40", pics / ("p" + std::to_string(i) + ".png"));
    argv.push_back(pics / ("p" + std::to_string(i) + ".png"));
  }
  // One morvex a CPU at most: three on most machines, two on a two-core one.
  const long side_by_side = std::min<long>(3, static_cast<long>(torbelk::usable_cpus()));
  RunOptions o = options();
  o.gui_steps = {
      kConvert, {"wait-lines", program / "pids", std::to_string(side_by_side)}, {"close", "%W"}};
  RunResult r = testing_support::run(argv, o);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string pids = read_file(program / "pids");
  EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), side_by_side) << pids;
  for (size_t at = 0, end; (end = pids.find('\n', at)) != std::string::npos; at = end + 1)
    EXPECT_NE(kill(std::stoi(pids.substr(at, end - at)), 0), 0) << "a morvex still runs";
}

// A picture fails, then Cancel (or the close box) while the others run:
// the failure is told in its window all the same, and the status is 1.
TEST_F(LiveRun, FailuresBeforeCancelAreTold) {
  for (const char* how : {"cancel", "close"}) {
    SCOPED_TRACE(how);
    TempDir program, pics;
    fs::copy_file(TORBELK_BIN, program / "torbelk");
    fs::permissions(program / "torbelk", fs::perms::owner_all);
    write_script(program / "morvex", "[ \"$1\" = --size ] && exec '" MORVEX_BIN
                                     "' \"$@\"\n"
                                     "case \"$2\" in\n"
                                     "  */p0.png) echo \"morvex: $2: cut short\" >&2; exit 1 ;;\n"
                                     "  *) while :; do sleep 0.05; done ;;\n"
                                     "esac\n");
    std::vector<std::string> argv = {"taskset", "-c", "0,1", program / "torbelk"};
    for (int i = 0; i < 4; ++i) {
      testing_support::make_picture("60x40", pics / ("p" + std::to_string(i) + ".png"));
      argv.push_back(pics / ("p" + std::to_string(i) + ".png"));
    }
    std::string last_title;
    RunOptions o = options();
    o.gui_driver = [&](const std::string& window) {
      // A click that comes before the window takes input is lost: click
      // again until the run has started (once started, Convert is greyed out).
      for (int tries = 0; tries < 20 && done_of(title(window)) < 0; ++tries) {
        step(window, kConvert);
        for (int i = 0; i < 20 && done_of(title(window)) < 0; ++i) usleep(50 * 1000);
      }
      for (int i = 0; i < 500 && done_of(last_title = title(window)) != 1; ++i) usleep(20 * 1000);
      if (std::string(how) == "cancel") {
        step(window, kCancel);
      } else {
        testing_support::send_delete_window(x_->display(), std::stoul(window));
      }
      xdotool({"search", "--sync", "--onlyvisible", "--name", "pictures not converted"});
      testing_support::send_delete_window(x_->display(), std::stoul(window));
    };
    RunResult r = testing_support::run(argv, o);
    EXPECT_EQ(done_of(last_title), 1) << last_title;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("morvex: " + pics / "p0.png" + ": cut short"), std::string::npos) << r.err;
  }
}

// Pictures that would be overwritten are passed over, one morvex fails, and
// the window that lists them is closed: status 1, every original unchanged.
// The morvex beside the program is the one that runs, not one on PATH.
TEST_F(LiveRun, FailuresAreToldAndNoPictureOfTheDropIsOverwritten) {
  TempDir bin, pics;
  write_script(bin / "morvex", "echo ran >> '" + bin / "ran" + "'\nexit 1\n");
  auto picture = [&](const std::string& size, const std::string& name) {
    testing_support::make_picture(size, pics / name);
    return pics / name;
  };
  std::vector<std::string> drop = {
      picture("40x30", "a.png"),
      picture("50x20", "a_40x30.jpg"),  // another photo, named as a.png's output
      picture("40x30", "b.png"),
      picture("40x30", "b.gif"),  // the same output as b.png
      picture("40x30", "c.png"),
      pics / "c.png",  // the same picture twice
      picture("40x30", "d.png"),
      picture("30x30", "e.jpg"),  // d.png's output is a hard link to it
      picture("40x30", "f.png"),
      picture("30x30", "g.jpg"),  // f.png's output is a symbolic link to it
      pics / "broken.png",        // morvex cannot read it
  };
  fs::create_hard_link(pics / "e.jpg", pics / "d_40x30.jpg");
  fs::create_symlink(pics / "g.jpg", pics / "f_40x30.jpg");
  write_file(pics / "broken.png", "not a picture at all");
  std::map<std::string, std::string> originals;
  for (const auto& p : drop) originals[p] = read_file(p);

  RunOptions o = options();
  o.env["PATH"] = testing_support::path_with(bin.path());
  o.gui_steps = {kJpg, kConvert};
  for (auto& s : testing_support::close_failure_window()) o.gui_steps.push_back(s);
  std::vector<std::string> argv = {TORBELK_BIN};
  argv.insert(argv.end(), drop.begin(), drop.end());
  RunResult r = testing_support::run(argv, o);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(fs::exists(bin / "ran"));

  for (const auto& [path, bytes] : originals) EXPECT_EQ(read_file(path), bytes) << path;
  for (const char* name :
       {"a_40x30_50x20.jpg", "b_40x30.jpg", "c_40x30.jpg", "e_30x30.jpg", "g_30x30.jpg"})
    EXPECT_TRUE(fs::exists(pics / name)) << name;
  // Each one passed over is named with the reason, and morvex's own line.
  for (const std::string& line :
       {"torbelk: " + drop[0] + ": its output would replace the dropped picture " + drop[1],
        "torbelk: " + drop[3] + ": its output is the one made from " + drop[2],
        "torbelk: " + drop[5] + ": the same picture as " + drop[4] + ", converted once",
        "torbelk: " + drop[6] + ": its output would replace the dropped picture " + drop[7],
        "torbelk: " + drop[8] + ": its output would replace the dropped picture " + drop[9],
        std::string("morvex: ")})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
}

}  // namespace
