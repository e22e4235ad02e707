#include "helpers/command_pool.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "helpers/runner.h"
#include "support/process.h"

namespace torbelk {
namespace {

using testing_support::TempDir;

// A shell script run as a program.
Command script(const std::string& line) {
  Command c;
  c.argv = {"/bin/sh", "-c", line};
  return c;
}

// Runs shell scripts side by side; done(i, output, exit code) in order.
// With may_write, with every right (the scripts write files).
void shell_side_by_side(const std::vector<std::string>& lines, size_t parallel,
                        const std::function<void(size_t, const std::string&, int)>& done,
                        bool may_write = false) {
  CommandPool::Hooks hooks;
  hooks.command_for = [&](size_t i, size_t) {
    Command c = script(lines[i]);
    if (may_write) c.rights = Rights::kAll;
    return c;
  };
  hooks.done = [&](size_t i, CommandResult& r) { done(i, r.out, WEXITSTATUS(r.wait_status)); };
  CommandPool pool(lines.size(), parallel, std::move(hooks));
  pool.start();
  pool.run_until_done();
}

// Commands that finish out of order: the later ones sleep less.
TEST(CommandPoolTest, HandsBackEachOutputInOrder) {
  std::vector<std::string> lines;
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    lines.push_back("sleep 0.0" + std::to_string(9 - i % 10) + "; echo out" + std::to_string(i) +
                    "; exit " + std::to_string(i % 4));
    expected.push_back("out" + std::to_string(i) + "\n");
  }
  // More than a pipe holds, a command that reads its input,
  // and one that is not found (its complaint goes to our standard error).
  lines.push_back("i=0; while [ $i -lt 20000 ]; do printf '%05d\\n' $i; i=$((i+1)); done");
  lines.push_back("cat; echo done");
  lines.push_back("torbelk-no-such-command-here 2>/dev/null");

  std::vector<size_t> order;
  std::vector<std::string> outputs;
  std::vector<int> statuses;
  shell_side_by_side(lines, 5, [&](size_t i, const std::string& out, int status) {
    order.push_back(i);
    outputs.push_back(out);
    statuses.push_back(status);
  });
  ASSERT_EQ(order.size(), lines.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(outputs[i], expected[i]);
    EXPECT_EQ(statuses[i], int(i % 4));
  }
  ASSERT_EQ(outputs[12].size(), 20000u * 6);
  EXPECT_EQ(outputs[12].substr(outputs[12].size() - 6), "19999\n");
  EXPECT_EQ(outputs[13], "done\n");
  EXPECT_EQ(outputs[14], "");
  EXPECT_EQ(statuses[14], 127);
}

// Each command counts the commands running beside it (itself included).
TEST(CommandPoolTest, RunsNoMoreThanAskedAtOnce) {
  TempDir dir;
  for (size_t parallel : {1, 3}) {
    std::vector<std::string> lines;
    for (int i = 0; i < 9; ++i) {
      std::string mark = "'" + dir / std::to_string(i) + "'";
      lines.push_back(": > " + mark + "; sleep 0.05; ls '" + dir.path() + "' | wc -l; rm " + mark);
    }
    size_t most = 0;
    shell_side_by_side(
        lines, parallel,
        [&](size_t, const std::string& out, int) {
          most = std::max<size_t>(most, std::stoul(out));
        },
        true);
    EXPECT_GE(most, 1u);
    EXPECT_LE(most, parallel);
  }
}

struct Recorded {
  std::vector<size_t> order;
  std::vector<CommandResult> results;
  bool all_done = false;
};

CommandPool::Hooks recording(Recorded* r, std::function<Command(size_t, size_t)> command_for) {
  CommandPool::Hooks h;
  h.command_for = std::move(command_for);
  h.done = [r](size_t i, CommandResult& res) {
    r->order.push_back(i);
    r->results.push_back(res);
  };
  h.all_done = [r] { r->all_done = true; };
  return h;
}

Command program(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  Command c;
  c.argv = std::move(argv);
  c.env = std::move(env);
  c.capture_err = true;
  return c;
}

TEST(CommandPoolTest, ProgramsGetTheirArgumentsAndEnvironmentAndAreCaptured) {
  setenv("TORBELK_POOL_TEST", "inherited", 1);
  Recorded r;
  std::vector<size_t> sharing;
  CommandPool pool(4, 2, recording(&r, [&](size_t i, size_t share) {
                     sharing.push_back(share);
                     if (i == 1) return Command{};  // nothing to run
                     if (i == 2) return program({"/no/such/program"});
                     return program(
                         {"/bin/sh", "-c", "echo \"$1|$TORBELK_POOL_TEST\"; echo e$1 >&2; exit $1",
                          "sh", std::to_string(i)},
                         {"TORBELK_POOL_TEST=given"});
                   }));
  pool.start();
  pool.run_until_done();
  ASSERT_TRUE(r.all_done);
  ASSERT_EQ(r.order, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(r.results[0].out, "0|given\n");
  EXPECT_EQ(r.results[0].err, "e0\n");
  EXPECT_TRUE(WIFEXITED(r.results[0].wait_status) && WEXITSTATUS(r.results[0].wait_status) == 0);
  EXPECT_TRUE(r.results[1].skipped);
  EXPECT_EQ(r.results[2].start_error, ENOENT);
  EXPECT_TRUE(r.results[2].program_not_run);
  EXPECT_EQ(r.results[3].out, "3|given\n");
  EXPECT_EQ(WEXITSTATUS(r.results[3].wait_status), 3);
  // Two side by side while two or more are left to end.
  EXPECT_EQ(sharing, (std::vector<size_t>{2, 2, 2, 2}));
  unsetenv("TORBELK_POOL_TEST");
}

// Under a limit each stream keeps its start and its end, and counts the
// bytes between; at the limit nothing is cut. Written in small pieces, so
// that the end is kept across many reads.
TEST(CommandPoolTest, AKeptLimitKeepsTheStartAndTheEnd) {
  const struct {
    int bytes;
    size_t keep;
    uint64_t cut;
  } cases[] = {{100, 100, 0},
               {110, 100, 10},
               {20000, 100, 19900},
               {300000, 65536, 300000 - 65536},
               {50, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " " + std::to_string(c.keep));
    Recorded r;
    CommandPool pool(1, 1, recording(&r, [&](size_t, size_t) {
                       // Bytes numbered by their place, a line of 10 each.
                       Command cmd =
                           program({"/bin/sh", "-c",
                                    "i=0; while [ $i -lt $(($1 / 10)) ]; do printf '%09d\\n' $i; "
                                    "printf '%09d\\n' $i >&2; i=$((i + 1)); done",
                                    "sh", std::to_string(c.bytes)});
                       cmd.keep_bytes = c.keep;
                       return cmd;
                     }));
    pool.start();
    pool.run_until_done();
    ASSERT_EQ(r.results.size(), 1u);
    std::string whole;
    for (int i = 0; i < c.bytes / 10; ++i) {
      char line[16];
      std::snprintf(line, sizeof line, "%09d\n", i);
      whole += line;
    }
    const uint64_t cut = c.cut;
    for (const auto& [text, cut_bytes, cut_at] :
         {std::tuple{r.results[0].out, r.results[0].out_cut, r.results[0].out_cut_at},
          std::tuple{r.results[0].err, r.results[0].err_cut, r.results[0].err_cut_at}}) {
      EXPECT_EQ(cut_bytes, cut);
      if (cut == 0) {
        EXPECT_EQ(text, whole);
        continue;
      }
      const size_t tail = std::min<size_t>(4096, c.keep / 2);
      EXPECT_EQ(cut_at, c.keep - tail);
      EXPECT_EQ(text, whole.substr(0, c.keep - tail) + whole.substr(whole.size() - tail));
    }
  }
}

// A command that sets no limit of its own is bounded all the same: a reader
// that parses its output is given only the start, which is whole.
TEST(CommandPoolTest, EveryCommandsOutputIsBoundedAndItsStartIsWhole) {
  Recorded r;
  CommandPool pool(1, 1, recording(&r, [](size_t, size_t) {
                     return program({"/bin/sh", "-c", "yes 0123456789 | head -c 5000000"});
                   }));
  pool.start();
  pool.run_until_done();
  ASSERT_EQ(r.results.size(), 1u);
  const CommandResult& res = r.results[0];
  EXPECT_EQ(res.out.size(), kKeptCommandOutput);
  EXPECT_EQ(res.out_cut, 5000000 - kKeptCommandOutput);
  const std::string_view start = res.out_start();
  ASSERT_EQ(start.size(), kKeptCommandOutput - 4096);
  std::string lines;
  while (lines.size() < start.size()) lines += "0123456789\n";
  EXPECT_TRUE(start == std::string_view(lines).substr(0, start.size()));
}

// A command that ends but leaves a process behind holding its output open
// holds nothing up past its time limit, nor past stop(): the limit and Cancel
// are on the result, not on the process alone.
TEST(CommandPoolTest, OutputHeldOpenByALeftoverHoldsUpNeitherTheLimitNorStop) {
  // The leftover outlives any wait below; it ends by itself.
  const std::string leaves_one = "sleep 30 2>/dev/null & echo started";
  {
    Recorded r;
    CommandPool pool(1, 1, recording(&r, [&](size_t, size_t) {
                       Command c = program({"/bin/sh", "-c", leaves_one});
                       c.time_limit_ms = 300;
                       return c;
                     }));
    pool.start();
    pool.run_until_done();
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].timed_out);
    EXPECT_EQ(r.results[0].out, "started\n");
  }
  {
    // The first entry's result comes once the second has ended: stop() then
    // must not wait for the second's leftover, and hands the second back as
    // it ended (a failure that happened stays one).
    TempDir dir;
    const std::string mark = dir.path() + "/ended";
    Recorded r;
    CommandPool* stopping = nullptr;
    CommandPool::Hooks h = recording(&r, [&](size_t i, size_t) {
      Command c = program({"/bin/sh", "-c",
                           i == 0 ? "while [ ! -e \"$0\" ]; do sleep 0.05; done; sleep 0.1"
                                  : leaves_one + "; : > \"$0\"; exit 3",
                           mark});
      c.rights = Rights::kAll;  // it marks its end in a file
      return c;
    });
    auto record = h.done;
    h.done = [&, record](size_t i, CommandResult& res) {
      record(i, res);
      if (i == 0) stopping->stop();
    };
    CommandPool pool(2, 2, std::move(h));
    stopping = &pool;
    pool.start();
    pool.run_until_done();
    ASSERT_EQ(r.results.size(), 2u);
    EXPECT_FALSE(r.results[1].stopped);
    EXPECT_TRUE(WIFEXITED(r.results[1].wait_status));
    EXPECT_EQ(WEXITSTATUS(r.results[1].wait_status), 3);
  }
}

// A command followed by another for the same entry: the last result is
// handed back, in its place.
TEST(CommandPoolTest, AFollowUpRunsInTheSamePlace) {
  Recorded r;
  CommandPool::Hooks h = recording(&r, [](size_t i, size_t) {
    return program({"/bin/sh", "-c", "sleep 0.0$1; echo first$1", "sh", std::to_string(5 - i)});
  });
  h.follow_up = [](size_t i, CommandResult& res) -> std::optional<Command> {
    if (res.out.starts_with("second") || i == 1) return std::nullopt;
    if (i == 3) return program({"/no/such/program"});
    return program({"/bin/echo", "second" + std::to_string(i), res.out.substr(0, 6)});
  };
  CommandPool pool(4, 4, std::move(h));
  pool.start();
  pool.run_until_done();
  ASSERT_EQ(r.order, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(r.results[0].out, "second0 first5\n");
  EXPECT_EQ(r.results[1].out, "first4\n");
  EXPECT_EQ(r.results[2].out, "second2 first3\n");
  EXPECT_EQ(r.results[3].start_error, ENOENT);
}

// Stopping ends what runs (also a command that ignores SIGTERM and leaves a
// child holding its pipe) and starts nothing more.
TEST(CommandPoolTest, StopEndsTheRunningAndStartsNoMore) {
  Recorded r;
  CommandPool pool(5, 2, recording(&r, [](size_t i, size_t) {
                     if (i == 0)
                       return program({"/bin/sh", "-c", "trap '' TERM; sleep 1 & exec sleep 30"});
                     return program({"/bin/sleep", "30"});
                   }));
  pool.start();
  // Let both start before stopping them.
  g_usleep(100 * 1000);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  pool.stop(100);
  pool.run_until_done();
  ASSERT_TRUE(r.all_done);
  ASSERT_EQ(r.order, (std::vector<size_t>{0, 1}));
  EXPECT_FALSE(pool.started(2));
  EXPECT_TRUE(r.results[0].stopped);
  EXPECT_EQ(WTERMSIG(r.results[0].wait_status), SIGKILL);
  EXPECT_EQ(WTERMSIG(r.results[1].wait_status), SIGTERM);
}

}  // namespace
}  // namespace torbelk

namespace torbelk {
namespace {

// A command past its time limit is killed and handed back as timed out, also
// one whose child keeps the pipe open; the others are untouched.
TEST(CommandPoolTest, ACommandPastItsTimeLimitIsKilled) {
  const std::vector<std::string> lines = {"echo quick", "exec sleep 30",
                                          "sleep 30 2>/dev/null & echo held; wait", "echo last"};
  std::vector<CommandResult> results(lines.size());
  CommandPool::Hooks hooks;
  hooks.command_for = [&](size_t i, size_t) {
    Command c = script(lines[i]);
    c.time_limit_ms = 300;
    return c;
  };
  hooks.done = [&](size_t i, CommandResult& r) { results[i] = r; };
  CommandPool pool(lines.size(), 4, std::move(hooks));
  pool.start();
  pool.run_until_done();
  EXPECT_FALSE(results[0].timed_out);
  EXPECT_EQ(results[0].out, "quick\n");
  for (size_t i : {1, 2}) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(results[i].timed_out);
    EXPECT_TRUE(WIFSIGNALED(results[i].wait_status));
    EXPECT_EQ(WTERMSIG(results[i].wait_status), SIGKILL);
  }
  EXPECT_EQ(results[2].out, "held\n");
  EXPECT_FALSE(results[3].timed_out);
  EXPECT_EQ(results[3].out, "last\n");
}

// An entry that is not ready holds back itself and every later one; poke()
// starts them once they are.
TEST(CommandPoolTest, WaitsForEntriesThatAreNotReady) {
  size_t ready_up_to = 2;
  std::vector<size_t> handed_back;
  CommandPool::Hooks hooks;
  hooks.command_for = [&](size_t i, size_t) { return program({"echo", std::to_string(i)}); };
  hooks.ready = [&](size_t i) { return i < ready_up_to; };
  hooks.done = [&](size_t i, CommandResult&) { handed_back.push_back(i); };
  CommandPool pool(5, 4, std::move(hooks));
  pool.start();
  while (handed_back.size() < 2) g_main_context_iteration(nullptr, TRUE);
  // Nothing more starts however long the loop runs.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(pool.started(2));
  EXPECT_FALSE(pool.all_done());
  ready_up_to = 5;
  pool.poke();
  pool.run_until_done();
  EXPECT_EQ(handed_back, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace torbelk

namespace torbelk {
namespace {

// What a measuring command gave the probe and the placement: its output up
// to a zero byte; a program that could not be run is told and gave nothing;
// a process or pipe that could not be made ends the program.
TEST(MeasuringOutputTest, TheCommandsOwnMatterGoesOnTheProgramsEnds) {
  Command grep;
  grep.argv = {"grep", "TorBelk", "/h/pin bd"};
  CommandResult r;
  r.out = "a\nb\n";
  EXPECT_EQ(measuring_output(grep, r), "a\nb\n");
  r.out = std::string("a\0b", 3);
  EXPECT_EQ(measuring_output(grep, r), "a");

  // A missing program, as the pool hands it back.
  CommandResult missing = run_and_wait(program({"torbelk-no-such-program", "/p/a.png"}));
  ASSERT_TRUE(missing.program_not_run);
  testing::internal::CaptureStderr();
  EXPECT_EQ(measuring_output(program({"torbelk-no-such-program", "/p/a.png"}), missing), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "torbelk: cannot run \"torbelk-no-such-program /p/a.png\": No such file or "
            "directory\n");

  CommandResult no_fork;
  no_fork.start_error = EAGAIN;
  EXPECT_EXIT(measuring_output(grep, no_fork), testing::ExitedWithCode(kErrFork),
              "^Runtime error: cannot run \"grep TorBelk /h/pin bd\": Unable to fork process: "
              "Resource temporarily unavailable\n$");
  CommandResult unreadable;
  unreadable.read_error = EIO;
  EXPECT_EXIT(measuring_output(grep, unreadable), testing::ExitedWithCode(kErrPipe),
              "^Runtime error: cannot run \"grep TorBelk /h/pin bd\": Cannot read from pipe: "
              "Input/output error\n$");
}

}  // namespace
}  // namespace torbelk
