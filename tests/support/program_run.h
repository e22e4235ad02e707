// Test support: a fixture for running the real program under a private X
// server shared by the tests of one suite.
#pragma once

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/xvfb.h"

namespace testing_support {

class ProgramRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = new Xvfb(); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }

  // The private display, the default desktop font, an empty home folder and
  // a UTF-8 locale; once the window opens after the report, Cancel.
  RunOptions options() {
    RunOptions o;
    o.env["DISPLAY"] = x_->display();
    o.env["GTK2_RC_FILES"] = "/dev/null";
    o.env["HOME"] = home_.path();
    o.env["LC_ALL"] = "C.UTF-8";
    o.display = x_->display();
    o.gui_steps = press_cancel();
    return o;
  }

  inline static Xvfb* x_ = nullptr;
  TempDir home_;
};

}  // namespace testing_support
