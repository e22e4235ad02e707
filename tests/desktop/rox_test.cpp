// TorBelk started by the real ROX-Filer, as its users start it: the installed
// TorBelk application directory is pinned to ROX-Filer's pinboard through
// ROX-Filer's own SOAP call, a picture is dragged from a filer window onto
// the pinboard icon with the mouse, and the window that opens is used to
// convert it. Checks that ROX-Filer started the installed program with the
// picture's path, that the window sits at the icon's position in the
// pinboard file, and that the real morvex wrote the picture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::make_picture;
using testing_support::read_file;
using testing_support::run;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

const std::string kPrefix = DESKTOP_PREFIX;
const std::string kAppDir = kPrefix + "/share/torbelk/TorBelk";

// A program in a session of its own with its output in files; ended with its
// process group. ROX-Filer forks itself into the background, so the process
// started here may be gone before the one that serves.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& out, const std::string& err) {
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      if (!freopen("/dev/null", "r", stdin) || !freopen(out.c_str(), "w", stdout) ||
          !freopen(err.c_str(), "w", stderr)) {
        _exit(126);
      }
      std::vector<char*> args, envp;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      for (auto& e : vars) envp.push_back(e.data());
      envp.push_back(nullptr);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  ~Background() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  pid_t pid_ = -1;
};

// Waits up to `seconds` for `done` to hold.
template <typename F>
bool wait_for(F done, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The value of name="..." in an XML start tag.
std::string attribute(const std::string& tag, const std::string& name) {
  auto at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return tag.substr(at, tag.find('"', at) - at);
}

// The first line of `text` holding `needle`, or "".
std::string line_with(const std::string& text, const std::string& needle) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) != std::string::npos) return line;
  }
  return "";
}

bool process_gone(const std::string& pid) {
  std::string stat = read_file("/proc/" + pid + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

class DesktopRoxFiler : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(pics_);
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env_[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // A plain system PATH, so the morvex that converts is the one AppRun
    // puts first: the one installed beside the program.
    env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env_["DISPLAY"] = x_.display();
    env_["HOME"] = home_;
    env_["GTK2_RC_FILES"] = "/dev/null";
    env_["LANG"] = "C.UTF-8";
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "CHOICESPATH",
                            "LANGUAGE", "LC_ALL", "LC_MESSAGES", "APP_DIR"}) {
      env_.erase(var);
    }
  }
  void TearDown() override {
    if (HasFailure()) {
      // What the screen showed, for whoever reads the failure.
      std::string shot = std::string(DESKTOP_ARTIFACTS) + "/rox_failure.png";
      RunOptions o = options();
      run({"import-im6.q16", "-window", "root", shot}, o);
      std::cerr << "screen saved to " << shot << "\nROX-Filer's messages:\n"
                << read_file(dir_ / "rox.err") << "\n";
    }
    if (!torbelk_pid_.empty() && !process_gone(torbelk_pid_)) {
      kill(std::stoi(torbelk_pid_), SIGKILL);
    }
  }

  RunOptions options(const std::string& input = "") {
    RunOptions o;
    for (const auto& [k, v] : env_) o.env[k] = v;
    o.input = input;
    o.timeout_seconds = 20;
    return o;
  }
  // One xdotool command; its output without the last newline.
  std::string xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::string out = run(args, options()).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  testing_support::Xvfb x_{"1920x1080x24"};
  TempDir dir_;
  std::string home_ = dir_ / "home";
  std::string pics_ = dir_ / "pics";
  std::string settings_ = home_ + "/.config/rox.sourceforge.net/ROX-Filer";
  std::map<std::string, std::string> env_;
  std::string torbelk_pid_;
};

// A picture whose name holds a space, dropped for real. (A longer name makes
// ROX-Filer lay the filer window's icon out where the drag below misses it.)
TEST_F(DesktopRoxFiler, DragAPictureOntoThePinnedIconAndConvertIt) {
  make_picture("640x480", pics_ + "/my a.png");
  Background rox({"rox", "--pinboard=Default"}, env_, dir_ / "rox.out", dir_ / "rox.err");
  ASSERT_FALSE(
      xdo({"search", "--sync", "--onlyvisible", "--limit", "1", "--name", "^rox$"}).empty())
      << "the pinboard did not appear";

  // Pin the application directory with ROX-Filer's SOAP call.
  const std::string call =
      "<?xml version=\"1.0\"?>\n"
      "<env:Envelope xmlns:env=\"http://www.w3.org/2001/12/soap-envelope\">\n"
      " <env:Body xmlns=\"http://rox.sourceforge.net/SOAP/ROX-Filer\">\n"
      "  <PinboardAdd><Path>" +
      kAppDir +
      "</Path><X>1200</X><Y>600</Y><Label>TorBelk</Label></PinboardAdd>\n"
      " </env:Body>\n"
      "</env:Envelope>\n";
  RunResult added = run({"rox", "--RPC"}, options(call));
  ASSERT_EQ(added.status, 0) << added.err;

  // ROX-Filer saves the pinboard, snapping the icon to its grid; the program
  // reads that file as it is, with no link made by hand.
  const std::string pinboard = settings_ + "/pb_Default";
  std::string saved, icon;
  ASSERT_TRUE(wait_for(
      [&] {
        saved = read_file(pinboard);
        icon = line_with(saved, "label=\"TorBelk\"");
        return !icon.empty();
      },
      10))
      << "no TorBelk icon in " << pinboard << ":\n"
      << saved;
  auto path_at = icon.find('>') + 1;
  EXPECT_EQ(icon.substr(path_at, icon.find("</icon>") - path_at), kAppDir) << icon;
  const int icon_x = std::stoi("0" + attribute(icon, "x"));
  const int icon_y = std::stoi("0" + attribute(icon, "y"));
  ASSERT_GT(icon_x, 0) << icon;
  ASSERT_GT(icon_y, 0) << icon;
  ASSERT_FALSE(fs::exists(settings_ + "/pinbd"));

  // A filer window on the folder; its one icon sits in the bottom row.
  ASSERT_EQ(run({"rox", "-d", pics_}, options()).status, 0);
  std::string filer =
      xdo({"search", "--sync", "--onlyvisible", "--limit", "1", "--name", "^" + pics_ + "$"});
  ASSERT_FALSE(filer.empty()) << "no filer window on " << pics_;
  std::map<std::string, int> g;
  std::string shell = xdo({"getwindowgeometry", "--shell", filer});
  std::istringstream lines(shell);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  ASSERT_TRUE(g.count("X") && g.count("Y") && g.count("HEIGHT")) << shell;
  const int file_x = g["X"] + 31;
  const int file_y = g["Y"] + g["HEIGHT"] - 48;

  // Drag: press on the file's icon, move in small steps, release on the
  // pinboard icon.
  xdo({"mousemove", std::to_string(file_x), std::to_string(file_y)});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  xdo({"mousedown", "1"});
  for (int i = 1; i <= 20; ++i) {
    xdo({"mousemove", std::to_string(file_x + (icon_x - file_x) * i / 20),
         std::to_string(file_y + (icon_y - file_y) * i / 20)});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  xdo({"mouseup", "1"});

  std::string window =
      xdo({"search", "--sync", "--onlyvisible", "--limit", "1", "--name", "^ TorBelk$"});
  ASSERT_FALSE(window.empty()) << "no TorBelk window after the drop";
  torbelk_pid_ = xdo({"getwindowpid", window});
  ASSERT_FALSE(torbelk_pid_.empty());

  // ROX-Filer ran AppRun, and AppRun the installed program, with the path.
  std::error_code ec;
  EXPECT_EQ(fs::canonical("/proc/" + torbelk_pid_ + "/exe", ec),
            fs::canonical(kPrefix + "/bin/torbelk"));
  std::string expected_args = "torbelk";
  expected_args += '\0';
  expected_args += pics_ + "/my a.png";
  expected_args += '\0';
  EXPECT_EQ(read_file("/proc/" + torbelk_pid_ + "/cmdline"), expected_args);
  // The window opens at the icon's position from the pinboard file.
  EXPECT_NE(xdo({"getwindowgeometry", window})
                .find("Position: " + std::to_string(icon_x) + "," + std::to_string(icon_y) + " "),
            std::string::npos)
      << xdo({"getwindowgeometry", window});

  // Width 128, then Convert.
  xdo({"mousemove", "--window", window, "147", "37", "click", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  xdo({"mousemove", "--window", window, "42", "227", "click", "1"});
  ASSERT_TRUE(wait_for([&] { return process_gone(torbelk_pid_); }, 20))
      << "TorBelk did not end after Convert";

  RunResult shape =
      run({"identify-im6.q16", "-format", "%m %wx%h", pics_ + "/my a_128x96.png"});
  EXPECT_EQ(shape.out, "PNG 128x96") << shape.err;
}

}  // namespace
