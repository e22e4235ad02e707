#include "helpers/shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/process.h"

namespace torbelk {
namespace {

using testing_support::TempDir;

TEST(ExecTest, ReturnsAllOutputAndSetsRetval) {
  EXPECT_EQ(exec("true").bytes(), "");
  EXPECT_EQ(chop(exec("true")).bytes(), "");
  EXPECT_EQ(exec("echo hi").bytes(), "hi\n");  // the trailing line feed is kept

  // More than a 512-byte chunk and more than a pipe holds, every byte in order.
  Text big = exec("i=0; while [ $i -lt 20000 ]; do printf '%05d\\n' $i; i=$((i+1)); done");
  ASSERT_EQ(big.bytes().size(), 20000u * 6);
  EXPECT_EQ(big.bytes().substr(0, 12), "00000\n00001\n");
  EXPECT_EQ(big.bytes().substr(big.bytes().size() - 6), "19999\n");

  exec("echo out; exit 3");
  EXPECT_EQ(RETVAL, 3);
  EXPECT_EQ(exec("printf 'a\\000b'").bytes(), "a");  // a text ends at a zero byte
  exec("exit 0");
  EXPECT_EQ(RETVAL, 0);
}

TEST(ExecTest, MissingCommandGivesEmptyOutput) {
  EXPECT_EQ(exec("torbelk-no-such-command-here 2>/dev/null").bytes(), "");
  EXPECT_EQ(RETVAL, 127);
}

TEST(ExecTest, StandardInputIsAtItsEnd) {
  // A command that reads its standard input must not wait forever.
  EXPECT_EQ(exec("cat; echo done").bytes(), "done\n");
}

TEST(ExecTest, ChildrenInheritOnlyTheStandardDescriptors) {
  // None of the runner's pipe ends reaches the command; ls itself opens one
  // descriptor for the listing.
  Text fds = exec("ls /proc/self/fd");
  EXPECT_EQ(split(chop(fds), '\n').size(), 4u) << fds.bytes();
}

TEST(ShellQuoteTest, EveryValueIsOneLiteralWord) {
  TempDir dir;
  const std::string nasty[] = {
      "a b",
      "semi;colon",
      "dollar$HOME",
      "back`id`quote",
      "single'quote",
      "dq\"x",
      "$(id)",
      "star*",
      "tab\tx",
      "new\nline",
      "-n",
      "back\\slash",
      "'",
      "''",
      "",
  };
  for (const std::string& value : nasty) {
    SCOPED_TRACE(value);
    Text got = exec(concat({"printf '[%s]' ", shell_quote(value)}));
    EXPECT_EQ(got.bytes(), "[" + value + "]");
  }
  // Nothing else runs: a would-be command in a name leaves no trace.
  std::string marker = dir / "ran";
  std::string name = "x';touch " + marker + ";'`touch " + marker + "`$(touch " + marker + ")";
  exec(concat({"printf '%s' ", shell_quote(name), " >/dev/null"}));
  EXPECT_FALSE(fileexists(marker));
}

TEST(ShellQuoteTest, OperandsStartingWithADashAreNotOptions) {
  EXPECT_EQ(as_operand("-x.png").bytes(), "./-x.png");
  EXPECT_EQ(as_operand("--help").bytes(), "./--help");
  EXPECT_EQ(as_operand("/p/-x.png").bytes(), "/p/-x.png");
  EXPECT_EQ(as_operand("a-b").bytes(), "a-b");
}

TEST(RunProgramTest, PassesEachArgumentUnchangedWithoutAShell) {
  TempDir dir;
  std::string out = dir / "args";
  std::vector<Text> argv = {"sh",    "-c",   "for a; do printf '<%s>' \"$a\"; done > \"$0\"",
                            out,     "",     "a b",
                            "$HOME", "`id`", "'"};
  ASSERT_TRUE(run_program(argv));
  EXPECT_EQ(RETVAL, 0);
  EXPECT_EQ(testing_support::read_file(out), "<><a b><$HOME><`id`><'>");

  ASSERT_TRUE(run_program({"sh", "-c", "exit 5"}));
  EXPECT_EQ(RETVAL, 5);
  ASSERT_TRUE(run_program({"sh", "-c", "kill -TERM $$"}));
  EXPECT_EQ(RETVAL, 15);  // the whole wait status for a signal
  EXPECT_FALSE(run_program({"torbelk-no-such-program"}));
}

}  // namespace
}  // namespace torbelk
