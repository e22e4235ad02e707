#include "conversion/batch.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "helpers/command_pool.h"
#include "helpers/shell.h"
#include "support/process.h"

namespace torbelk {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::write_script;

constexpr uint64_t MiB = 1ull << 20;

TEST(BatchSizeTest, SideBySideFromCpusMemoryAndPictures) {
  struct {
    size_t cpus;
    uint64_t memory;
    size_t pictures;
    size_t want;
  } cases[] = {
      {15, 16384 * MiB, 300, 15},  // the CPUs decide
      {15, 1024 * MiB, 300, 4},    // the memory decides: 256 MiB each
      {15, 100 * MiB, 300, 1},     // too little for one still runs one
      {15, 0, 300, 15},            // unknown memory does not limit
      {15, 16384 * MiB, 3, 3},     // no more than there are pictures
      {1, 16384 * MiB, 300, 1},   {15, 16384 * MiB, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpus) + " " + std::to_string(c.memory) + " " +
                 std::to_string(c.pictures));
    EXPECT_EQ(morvex_side_by_side(c.cpus, c.memory, c.pictures), c.want);
  }
  // Every CPU for a single picture, the CPUs shared out otherwise.
  EXPECT_EQ(threads_each(15, 1), 15u);
  EXPECT_EQ(threads_each(15, 4), 3u);
  EXPECT_EQ(threads_each(15, 15), 1u);
  EXPECT_EQ(threads_each(2, 4), 1u);

  EXPECT_EQ(memory_available_in("MemTotal:       32000000 kB\nMemFree: 100 kB\n"
                                "MemAvailable:   2048 kB\nBuffers: 1 kB\n"),
            2048u * 1024);
  EXPECT_EQ(memory_available_in("MemTotal: 1 kB\n"), 0u);
  EXPECT_GT(memory_available(), 0u);
}

TEST(BatchMorvexTest, TheOneBesideTheExecutableFirst) {
  TempDir dir;
  write_file(dir / "torbelk", "", true);
  EXPECT_EQ(morvex_beside(dir / "torbelk"), "");
  write_file(dir / "morvex", "", false);  // not a program
  EXPECT_EQ(morvex_beside(dir / "torbelk"), "");
  fs::remove(dir / "morvex");
  fs::create_directory(dir / "morvex");  // nor is a folder
  EXPECT_EQ(morvex_beside(dir / "torbelk"), "");
  fs::remove(dir / "morvex");
  write_file(dir / "morvex", "", true);
  EXPECT_EQ(morvex_beside(dir / "torbelk"), dir / "morvex");
  // The test program has no morvex beside it.
  EXPECT_EQ(morvex_program(), "morvex");
}

TEST(PassOverTest, FirstInArgumentOrderWins) {
  auto id = [](ino_t n) { return std::optional<FileId>(FileId{1, n}); };
  using P = PassOver;
  struct {
    const char* what;
    std::vector<OutputCheck> pictures;
    std::vector<PassOverDecision> want;
  } cases[] = {
      {"distinct outputs, one replacing a file outside the drop",
       {{id(1), std::nullopt, std::nullopt, "d/a_1x1.jpg"},
        {id(2), id(9), std::nullopt, "d/b_1x1.jpg"}},
       {{P::kNone, 0}, {P::kNone, 0}}},
      {"the output of the first is the second picture",
       {{id(1), id(2), std::nullopt, "d/a_1x1.jpg"},
        {id(2), std::nullopt, std::nullopt, "d/a_1x1_1x1.jpg"}},
       {{P::kReplacesPicture, 1}, {P::kNone, 0}}},
      {"the output of the second is the first picture",
       {{id(1), std::nullopt, std::nullopt, "d/x.jpg"}, {id(2), id(1), std::nullopt, "d/y.jpg"}},
       {{P::kNone, 0}, {P::kReplacesPicture, 0}}},
      {"two pictures, one output",
       {{id(1), std::nullopt, std::nullopt, "d/a_1x1.jpg"},
        {id(2), std::nullopt, std::nullopt, "d/a_1x1.jpg"},
        {id(3), std::nullopt, std::nullopt, "d/a_1x1.jpg"}},
       {{P::kNone, 0}, {P::kSameOutput, 0}, {P::kSameOutput, 0}}},
      {"the same picture twice",
       {{id(1), std::nullopt, std::nullopt, "d/a_1x1.jpg"},
        {id(1), std::nullopt, std::nullopt, "d/a_1x1.jpg"}},
       {{P::kNone, 0}, {P::kSamePicture, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PassOverDecision> got = pass_overs(c.pictures);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].why, c.want[i].why) << i;
      if (c.want[i].why != P::kNone) {
        EXPECT_EQ(got[i].other, c.want[i].other) << i;
      }
    }
  }
}

// The files as the file system names them: links, hard links, "./".
TEST(PassOverTest, OutputCheckSeesThroughLinks) {
  TempDir dir;
  write_file(dir / "a.png", "a");
  write_file(dir / "other.jpg", "o");
  fs::create_symlink(dir / "other.jpg", dir / "link.jpg");
  fs::create_hard_link(dir / "other.jpg", dir / "hard.jpg");
  // A check refers to its output path, which must outlive it.
  const Text link(dir / "link.jpg"), x(dir / "x.jpg"), dot_x(dir / "./x.jpg");
  OutputCheck a = output_check(Text(dir / "a.png"), link);
  OutputCheck other = output_check(Text(dir / "other.jpg"), x);
  OutputCheck hard = output_check(Text(dir / "hard.jpg"), dot_x);
  EXPECT_EQ(a.existing, other.picture);
  EXPECT_EQ(hard.picture, other.picture);
  EXPECT_TRUE(hard.same_output(other));
  EXPECT_FALSE(output_check(Text(dir / "a.png"), Text(dir / "new.jpg")).existing);  // NOLINT
  auto d = pass_overs({a, other, hard});
  EXPECT_EQ(d[0].why, PassOver::kReplacesPicture);
  EXPECT_EQ(d[1].why, PassOver::kNone);
  EXPECT_EQ(d[2].why, PassOver::kSamePicture);
}

TEST(FailureTextTest, MorvexsOwnLineOrWhatEndedIt) {
  EXPECT_EQ(last_line("morvex: a.png: not a picture\n"), "morvex: a.png: not a picture");
  EXPECT_EQ(last_line("first\nsecond\n\n  \n"), "second");
  EXPECT_EQ(last_line(" \n"), "");

  CommandResult r;
  r.wait_status = 0;
  EXPECT_EQ(morvex_failure(r).bytes(), "");
  r.wait_status = 1 << 8;
  r.err = "warning\nmorvex: /p/a.png: cannot read: truncated\n";
  EXPECT_EQ(morvex_failure(r).bytes(), "morvex: /p/a.png: cannot read: truncated");
  r.err = "";
  EXPECT_EQ(morvex_failure(r).bytes(), "morvex ended with status 1");
  r.wait_status = SIGSEGV;
  EXPECT_EQ(morvex_failure(r).bytes(), "morvex was ended by signal 11");
  r = CommandResult{};
  r.start_error = ENOENT;
  EXPECT_EQ(morvex_failure(r).bytes(),
            std::string("morvex could not be started: ") + std::strerror(ENOENT));
}

// What the program writes to its standard output meanwhile.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) {
    std::fflush(stdout);
    saved_ = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

struct Outcome {
  std::vector<Failure> failures;
  bool cancelled = false;
  std::vector<size_t> progress;
};

void run_batch(ConversionBatch* batch, Outcome* o, bool* done) {
  while (!*done) g_main_context_iteration(nullptr, TRUE);
  (void)batch;
  (void)o;
}

ConversionPlan picture(const std::string& in, const std::string& out, const std::string& w,
                       const std::string& h) {
  ConversionPlan p{.input = Text(in),
                   .output = Text(out),
                   .width = Text(w),
                   .height = Text(h),
                   .type = Text("jpg"),
                   .quality = Text("90")};
  return p;
}

// The lines a plan's picture is reported with.
std::string report_of(const ConversionPlan& p) {
  std::string text;
  for (const Text& line : p.report()) text += line.bytes() + "\n";
  return text;
}

// The real morvex: every output in order after its lines, what failed and
// what was passed over named, the originals untouched.
TEST(ConversionBatchTest, ConvertsSideBySideAndTellsWhatFailed) {
  TempDir dir;
  std::vector<ConversionPlan> plan;
  std::string expected;
  for (int i = 0; i < 6; ++i) {
    std::string in = dir / ("p" + std::to_string(i) + ".png");
    testing_support::make_picture(std::to_string(40 + i) + "x30", in);
    plan.push_back(picture(in, dir / ("p" + std::to_string(i) + "_20x15.jpg"), "20", "15"));
  }
  write_file(dir / "broken.png", "not a picture");
  plan.insert(plan.begin() + 2, picture(dir / "broken.png", dir / "broken_20x15.jpg", "20", "15"));
  // Its output would replace p0.png.
  plan.push_back(picture(dir / "p5.png", dir / "p0.png", "20", "15"));
  std::string before = read_file(dir / "p0.png");
  for (const ConversionPlan& p : plan) expected += report_of(p);

  Outcome o;
  bool done = false;
  ConversionBatch::Hooks hooks;
  hooks.progress = [&](size_t n, size_t total) {
    o.progress.push_back(n);
    EXPECT_EQ(total, plan.size());
  };
  hooks.finished = [&](const std::vector<Failure>& f, bool cancelled) {
    o.failures = f;
    o.cancelled = cancelled;
    done = true;
  };
  ConversionBatch batch(plan, {MORVEX_BIN, 4, 0}, hooks);
  {
    StdoutCapture capture(dir / "stdout");
    batch.start();
    run_batch(&batch, &o, &done);
  }
  EXPECT_EQ(read_file(dir / "stdout"), expected);
  EXPECT_FALSE(o.cancelled);
  ASSERT_EQ(o.failures.size(), 2u) << failure_list(o.failures);
  EXPECT_EQ(o.failures[0].picture.bytes(), dir / "broken.png");
  EXPECT_NE(o.failures[0].reason.bytes().find("broken.png"), std::string::npos)
      << o.failures[0].reason.bytes();
  EXPECT_EQ(o.failures[1].picture.bytes(), dir / "p5.png");
  EXPECT_EQ(o.failures[1].reason.bytes(),
            "its output would replace the dropped picture " + dir / "p0.png");
  EXPECT_EQ(read_file(dir / "p0.png"), before);
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(fs::exists(dir / ("p" + std::to_string(i) + "_20x15.jpg")));
  EXPECT_EQ(o.progress.front(), 0u);
  EXPECT_EQ(o.progress.back(), plan.size());
}

// A run fed as its pictures are measured: nothing starts before a picture
// is added, a picture's output that names a later picture of the drop is
// still refused, a refusal is told with its reason and no report lines, and
// the output held comes out whole, in order, at its release.
TEST(ConversionBatchTest, AFedRunStartsEachPictureAsItComes) {
  TempDir dir;
  std::vector<ConversionPlan> plan;
  for (int i = 0; i < 3; ++i) {
    std::string in = dir / ("p" + std::to_string(i) + ".png");
    testing_support::make_picture("40x30", in);
    plan.push_back(picture(in, dir / ("p" + std::to_string(i) + "_20x15.jpg"), "20", "15"));
  }
  // The first picture's output would replace the last picture, not yet added.
  plan[0].output = Text(dir / "p2.png");
  const std::string p2 = read_file(dir / "p2.png");
  std::vector<Text> inputs;
  for (const ConversionPlan& p : plan) inputs.push_back(p.input);

  Outcome o;
  bool done = false;
  ConversionBatch::Hooks hooks;
  hooks.progress = [&](size_t n, size_t total) {
    o.progress.push_back(n);
    EXPECT_EQ(total, 3u);
  };
  hooks.finished = [&](const std::vector<Failure>& f, bool) {
    o.failures = f;
    done = true;
  };
  ConversionBatch batch(inputs, {MORVEX_BIN, 2, 0}, hooks);
  {
    StdoutCapture capture(dir / "stdout");
    batch.hold_output();
    batch.start();
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(o.progress, std::vector<size_t>{0});
    batch.add(plan[0]);
    batch.add(plan[1], Text("not a picture TorBelk can read: broken"));
    while (o.progress.size() < 3) g_main_context_iteration(nullptr, TRUE);
    EXPECT_FALSE(done);
    batch.add(plan[2]);
    run_batch(&batch, &o, &done);
    std::fflush(stdout);
    EXPECT_EQ(read_file(dir / "stdout"), "");  // held
    batch.release_output();
  }
  EXPECT_EQ(read_file(dir / "stdout"), report_of(plan[0]) + report_of(plan[2]));
  ASSERT_EQ(o.failures.size(), 2u) << failure_list(o.failures);
  EXPECT_EQ(o.failures[0].reason.bytes(),
            "its output would replace the dropped picture " + dir / "p2.png");
  EXPECT_EQ(o.failures[1].picture.bytes(), dir / "p1.png");
  EXPECT_EQ(o.failures[1].reason.bytes(), "not a picture TorBelk can read: broken");
  EXPECT_EQ(read_file(dir / "p2.png"), p2);
  EXPECT_FALSE(fs::exists(dir / "p1_20x15.jpg"));
  EXPECT_TRUE(fs::exists(dir / "p2_20x15.jpg"));
}

// Each morvex is told how many threads it may use: the CPUs shared out
// among those side by side, every CPU for a picture alone.
TEST(ConversionBatchTest, EachMorvexGetsItsShareOfTheCpus) {
  TempDir dir;
  write_script(dir / "morvex", "echo \"$MORVEX_THREADS\" >> '" + dir / "threads" + "'\n");
  for (auto [pictures, cpus, want] : {std::tuple{1, 6, "6\n"}, {3, 6, "2\n2\n2\n"}}) {
    std::vector<ConversionPlan> plan;
    for (int i = 0; i < pictures; ++i)
      plan.push_back(picture(dir / (std::to_string(i) + ".png"), dir / (std::to_string(i) + ".jpg"),
                             "1", "1"));
    fs::remove(dir / "threads");
    StdoutCapture capture(dir / "stdout");
    EXPECT_TRUE(convert_and_wait(plan, {dir / "morvex", size_t(cpus), 0}).empty());
    EXPECT_EQ(read_file(dir / "threads"), want) << pictures << " pictures";
  }
}

// A morvex that hangs: Cancel stops it and starts no other; nothing failed.
TEST(ConversionBatchTest, CancelStopsTheRun) {
  TempDir dir;
  write_script(dir / "morvex", "echo started >> '" + dir / "log" + "'\nexec sleep 30\n");
  std::vector<ConversionPlan> plan;
  for (int i = 0; i < 5; ++i) {
    write_file(dir / (std::to_string(i) + ".png"), "x");
    plan.push_back(
        picture(dir / (std::to_string(i) + ".png"), dir / (std::to_string(i) + ".jpg"), "1", "1"));
  }
  Outcome o;
  bool done = false;
  ConversionBatch::Hooks hooks;
  hooks.finished = [&](const std::vector<Failure>& f, bool cancelled) {
    o.failures = f;
    o.cancelled = cancelled;
    done = true;
  };
  ConversionBatch batch(plan, {dir / "morvex", 2, 0}, hooks);
  {
    StdoutCapture capture(dir / "stdout");
    batch.start();
    while (!fs::exists(dir / "log") || read_file(dir / "log") != "started\nstarted\n")
      g_main_context_iteration(nullptr, FALSE), g_usleep(10000);
    batch.cancel();
    run_batch(&batch, &o, &done);
  }
  EXPECT_TRUE(o.cancelled);
  EXPECT_TRUE(o.failures.empty());
  EXPECT_EQ(read_file(dir / "log"), "started\nstarted\n");
  // The lines of the two pictures that were started, in order.
  EXPECT_EQ(read_file(dir / "stdout"), report_of(plan[0]) + report_of(plan[1]));
}

}  // namespace
}  // namespace torbelk
