// Test support: running a real program and capturing what it does.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_common.h"

namespace testing_support {

using test_common::RunResult;

struct RunOptions {
  // Variables to set (a value) or unset (nullopt) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;
  std::string input;
  int timeout_seconds = 60;
  // For a program that opens a window: once its window is mapped on
  // `display`, these steps run one after the other. Each step is an xdotool
  // command in which "%W" stands for the window's id; the step {"close"}
  // presses the window's close box (a WM_DELETE_WINDOW message), and
  // {"wait-lines", FILE, N} waits until FILE holds N lines.
  std::string display;
  std::vector<std::vector<std::string>> gui_steps;
  // In place of the steps: called with the window's id once it is mapped.
  std::function<void(const std::string& window)> gui_driver;
  // The steps wait, besides the window, until the program's standard output holds this
  // many report blocks ("<<<  Info:  " lines): with several pictures the window opens
  // before they are measured, and a Cancel at once would cut the report short.
  int steps_after_reports = 0;
};

// Steps that click a point of the window, relative to its top-left corner.
std::vector<std::string> click_at(int x, int y);
// Steps that type a text and press Enter into the focused entry.
std::vector<std::string> type_text(const std::string& text);
// The cancel button at the default font size.
std::vector<std::vector<std::string>> press_cancel();
// Steps that wait for the window that lists the pictures not converted,
// then close the program's window, which ends the program with status 1.
std::vector<std::vector<std::string>> close_failure_window();

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir : public test_common::TempDir {
 public:
  TempDir() : test_common::TempDir(std::filesystem::temp_directory_path(), "torbelk-test-") {}
};

void write_file(const std::string& path, const std::string& bytes, bool executable = false);
std::string read_file(const std::string& path);

// Writes an executable shell script.
void write_script(const std::string& path, const std::string& body);

// PATH with the given folder in front.
std::string path_with(const std::string& dir);

// A picture made by ImageMagick, e.g. make_picture("640x480", "/tmp/a.png").
void make_picture(const std::string& size, const std::string& path);

using test_common::writing_in;

}  // namespace testing_support
