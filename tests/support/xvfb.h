// Test support: a private X server for GUI tests.
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_support {

class Xvfb {
 public:
  // Starts Xvfb on a free display with one screen of the given size.
  explicit Xvfb(const std::string& screen = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // ":N"
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Presses a window's close box: sends it WM_DELETE_WINDOW, as a window
// manager does.
void send_delete_window(const std::string& display, unsigned long window);

}  // namespace testing_support
