#include "intake/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/state.h"
#include "support/program_run.h"

namespace torbelk {
namespace {

using testing_support::run;
using testing_support::RunOptions;
using testing_support::TempDir;

struct SplitCase {
  std::vector<const char*> argv;
  std::string joined;
  std::vector<std::string> words;
};

TEST(StartupTest, JoinAndSplitTheArgumentVector) {
  const SplitCase cases[] = {
      {{"torbelk"}, "torbelk", {"torbelk"}},
      {{"torbelk", "/p/a.png"}, "torbelk /p/a.png", {"torbelk", "/p/a.png"}},
      {{"torbelk", "/p/a.png", "/p/b.jpg"},
       "torbelk /p/a.png /p/b.jpg",
       {"torbelk", "/p/a.png", "/p/b.jpg"}},
      {{"torbelk", "/p/My Pic.png"},
       "torbelk \"/p/My Pic.png\"",
       {"torbelk", "\"/p/My", "Pic.png\""}},
      {{"torbelk", ""}, "torbelk ", {"torbelk", ""}},
      {{"torbelk", "a\tb"}, "torbelk \"a\tb\"", {"torbelk", "\"a\tb\""}},
      {{"torbelk", "q\"x\""}, "torbelk q\"x\"", {"torbelk", "q\"x\""}},
      {{"/opt/my apps/torbelk"}, "\"/opt/my apps/torbelk\"", {"\"/opt/my", "apps/torbelk\""}},
      {{"torbelk", "a  b"}, "torbelk \"a  b\"", {"torbelk", "\"a", "", "b\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joined);
    Text joined = join_arguments(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(joined.bytes(), c.joined);
    reset_state();
    split_arguments(joined);
    ASSERT_EQ(state.ArgSz, static_cast<int>(c.words.size()));
    for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(state.Arg[i].bytes(), c.words[i]);
  }
  reset_state();
  split_arguments(join_arguments(0, nullptr));
  EXPECT_EQ(state.ArgSz, 0);
}

using StartupRun = testing_support::ProgramRun;

TEST_F(StartupRun, NoPictureEndsSilentlyWithStatusZero) {
  auto o = options();
  o.gui_steps.clear();
  auto r = run({TORBELK_BIN}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(StartupRun, WithoutADisplayItSaysSoAndFails) {
  RunOptions o;
  o.env["DISPLAY"] = std::nullopt;
  auto r = run({TORBELK_BIN, "/etc/hostname"}, o);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("display"), std::string::npos) << r.err;
}

// A path holding a space falls apart into words; each word is probed as a
// path of its own, and the pieces exist here as files.
TEST_F(StartupRun, WordsOfTheRealCommandLineReachTheProbe) {
  TempDir dir;
  testing_support::write_file(dir / "\"My", "");
  testing_support::write_file(dir / "Pic.png\"", "");
  testing_support::write_file(dir / "\"a\tb\"", "");
  testing_support::write_script(dir / "mediainfo", "exit 0\n");
  auto o = options();
  o.cwd = dir.path();
  o.env["PATH"] = testing_support::path_with(dir.path());
  auto r = run({TORBELK_BIN, "My Pic.png", "a\tb", "My Pic.png"}, o);
  EXPECT_EQ(r.status, 0);
  const std::string pieces =
      "<<<  File:  \"My\n<<<  Info:   x    0   \n\n"
      "<<<  File:  Pic.png\"\n<<<  Info:   x    0   png\"\n\n";
  EXPECT_EQ(r.out, "\n" + pieces + "<<<  File:  \"a\tb\"\n<<<  Info:   x    0   \n\n" + pieces);
}

}  // namespace
}  // namespace torbelk
