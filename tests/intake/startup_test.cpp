/*
 * Checks how the program's start treats its arguments and a missing display. The first test calls
 * argument_words and info_request inside the test process; the others start the built binary
 * through run and compare its exit status and output. Tests that may have a display take options()
 * from the fixture, while those that must do without one fill a bare RunOptions and unset DISPLAY.
 */
#include "intake/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.h"

namespace torbelk {
namespace {

using testing_support::run;
using testing_support::RunOptions;
using testing_support::TempDir;

TEST(StartupTest, ALoneHelpOrVersionNamingNoFileIsAnswered) {
  TempDir dir;
  // This file lies in the fresh folder, not in the current one, so the table's "--version" case
  // names no file until current_path moves there.
  testing_support::write_file(dir / "--version", "");
  const struct {
    std::vector<const char*> argv;
    InfoRequest want;
  } cases[] = {
      {{"torbelk", "--help"}, InfoRequest::kHelp},
      {{"torbelk", "--version"}, InfoRequest::kVersion},
      {{"torbelk"}, InfoRequest::kNone},
      {{"torbelk", "--help", "--version"}, InfoRequest::kNone},
      {{"torbelk", "-h"}, InfoRequest::kNone},
      {{"torbelk", "--HELP"}, InfoRequest::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(info_request(argument_words(static_cast<int>(c.argv.size()), c.argv.data())), c.want);
  }
  // A picture that happens to bear the name is a picture.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const char* here[] = {"torbelk", "--version"};
  // EXPECT, unlike ASSERT, goes on after a mismatch, so the old working folder is restored for
  // later tests either way.
  EXPECT_EQ(info_request(argument_words(2, here)), InfoRequest::kNone);
  std::filesystem::current_path(cwd);
}

using StartupRun = testing_support::ProgramRun;

TEST_F(StartupRun, NoPictureEndsSilentlyWithStatusZero) {
  auto o = options();
  // options() brings the steps that press Cancel. Left in, they would make run look for a window
  // and add "[no window appeared]" to err, which must be empty here.
  o.gui_steps.clear();
  auto r = run({TORBELK_BIN}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Answered without a display and without a window.
TEST_F(StartupRun, HelpAndVersionPrintAndEnd) {
  RunOptions o;
  o.env["DISPLAY"] = std::nullopt;
  o.env["LC_ALL"] = "C.UTF-8";
  auto help = run({TORBELK_BIN, "--help"}, o);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: torbelk PICTURE...\n", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  auto version = run({TORBELK_BIN, "--version"}, o);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "torbelk " TORBELK_VERSION "\n");
}

// Argument 0 is one word too: a start without pictures from a folder with a
// space in its name still ends at once.
TEST_F(StartupRun, ProgramPathWithASpaceAddsNoWord) {
  TempDir dir;
  std::filesystem::create_directory(dir / "my apps");
  std::filesystem::create_symlink(TORBELK_BIN, dir / "my apps/torbelk");
  testing_support::write_file(dir / "apps", "");
  auto o = options();
  o.gui_steps.clear();
  o.cwd = dir.path();
  auto r = run({dir / "my apps/torbelk"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(StartupRun, WithoutADisplayItSaysSoAndFails) {
  RunOptions o;
  // A null value makes run drop the variable, so a DISPLAY inherited from the tester's session
  // does not reach the program.
  o.env["DISPLAY"] = std::nullopt;
  auto r = run({TORBELK_BIN, "/etc/hostname"}, o);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("display"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace torbelk
