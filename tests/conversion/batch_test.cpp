#include "conversion/batch.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "conversion/plan.h"
#include "helpers/command_pool.h"
#include "helpers/runner.h"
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
  const std::string link(dir / "link.jpg"), x(dir / "x.jpg"), dot_x(dir / "./x.jpg");
  OutputCheck a = output_check(std::string(dir / "a.png"), link);
  OutputCheck other = output_check(std::string(dir / "other.jpg"), x);
  OutputCheck hard = output_check(std::string(dir / "hard.jpg"), dot_x);
  EXPECT_EQ(a.existing, other.picture);
  EXPECT_EQ(hard.picture, other.picture);
  EXPECT_TRUE(hard.same_output(other));
  EXPECT_FALSE(
      output_check(std::string(dir / "a.png"), std::string(dir / "new.jpg")).existing);  // NOLINT
  auto d = pass_overs({a, other, hard});
  EXPECT_EQ(d[0].why, PassOver::kReplacesPicture);
  EXPECT_EQ(d[1].why, PassOver::kNone);
  EXPECT_EQ(d[2].why, PassOver::kSamePicture);
}

// Where the folder ignores case, names that differ only in case are one
// output; elsewhere they are two.
TEST(PassOverTest, NamesFoldedWhereTheFolderIgnoresCase) {
  const struct {
    std::string a, b;
    bool same;
  } names[] = {
      {"IMG_0001_32x24.jpg", "img_0001_32x24.jpg", true},
      {"\xc3\x84rger.png", "\xc3\xa4rger.png", true},   // Ä, ä
      {"A\xcc\x88rger.png", "\xc3\xa4rger.png", true},  // A and a combining umlaut
      {"\xff"
       "ABC.png",
       "\xff"
       "abc.png",
       true},  // not UTF-8: ASCII folded
      {"a_1x1.jpg", "a_1x1.jpeg", false},
  };
  auto id = [](ino_t n) { return std::optional<FileId>(FileId{1, n}); };
  for (const auto& n : names) {
    SCOPED_TRACE(n.a + " " + n.b);
    EXPECT_EQ(folded_name(n.a) == folded_name(n.b), n.same);
    for (bool folds : {false, true}) {
      OutputCheck a{id(1), std::nullopt, id(7), n.a, folds, folds ? folded_name(n.a) : ""};
      OutputCheck b{id(2), std::nullopt, id(7), n.b, folds, folds ? folded_name(n.b) : ""};
      EXPECT_EQ(pass_overs({a, b})[1].why,
                folds && n.same ? PassOver::kSameOutput : PassOver::kNone);
    }
  }
}

// A folder whose file system ignores case, mounted for one test (root only;
// skipped elsewhere, saying why).
class CaseBlindFolder {
 public:
  // An exFAT file system on a loop device, through FUSE as Debian mounts it.
  static std::unique_ptr<CaseBlindFolder> exfat(std::string* why) {
    auto f = std::unique_ptr<CaseBlindFolder>(new CaseBlindFolder);
    fs::create_directory(f->dir_ / "m");
    if (geteuid() != 0) return *why = "not root", nullptr;
    auto ok = [](const std::vector<std::string>& argv) {
      return testing_support::run(argv).status == 0;
    };
    if (!ok({"truncate", "-s", "8M", f->dir_ / "image"}) || !ok({"mkfs.exfat", f->dir_ / "image"}))
      return *why = "mkfs.exfat (exfatprogs) is missing", nullptr;
    auto loop = testing_support::run({"losetup", "-f", "--show", f->dir_ / "image"});
    if (loop.status != 0) return *why = "no loop device: " + loop.err, nullptr;
    f->loop_ = loop.out.substr(0, loop.out.find('\n'));
    if (!ok({"mount.exfat-fuse", f->loop_, f->dir_ / "m"}))
      return *why = "mount.exfat-fuse (exfat-fuse) cannot mount here", nullptr;
    f->mounted_ = true;
    return f;
  }
  // A tmpfs that folds case.
  static std::unique_ptr<CaseBlindFolder> casefold_tmpfs(std::string* why) {
    auto f = std::unique_ptr<CaseBlindFolder>(new CaseBlindFolder);
    fs::create_directory(f->dir_ / "m");
    if (mount("tmpfs", (f->dir_ / "m").c_str(), "tmpfs", 0, "casefold") != 0)
      return *why = std::string("no case-folding tmpfs (the kernel needs CONFIG_UNICODE): ") +
                    std::strerror(errno),
             nullptr;
    f->mounted_ = true;
    // Its root folds; a folder made in it takes the flag from it.
    return f;
  }
  ~CaseBlindFolder() {
    if (mounted_) umount2((dir_ / "m").c_str(), MNT_DETACH);
    if (!loop_.empty()) testing_support::run({"losetup", "-d", loop_});
  }
  std::string path() const { return dir_ / "m"; }

 private:
  CaseBlindFolder() = default;
  TempDir dir_;
  std::string loop_;
  bool mounted_ = false;
};

// On a camera card's exFAT (and a case-folding tmpfs, where the kernel has
// one) two outputs differing only in case are one: the second picture is
// passed over. In an ordinary folder both are written.
TEST(PassOverTest, CaseBlindFileSystemsAreDetectedAndTheirNamesFolded) {
  TempDir plain;
  EXPECT_FALSE(folder_folds_case(plain.path()));
  std::vector<std::string> skipped;
  for (auto make : {&CaseBlindFolder::exfat, &CaseBlindFolder::casefold_tmpfs}) {
    std::string why;
    std::unique_ptr<CaseBlindFolder> card = make(&why);
    if (!card) {
      skipped.push_back(why);
      continue;
    }
    const std::string dir = card->path();
    SCOPED_TRACE(dir);
    write_file(dir + "/IMG_1.png", "a");
    write_file(dir + "/img_1.gif", "b");
    EXPECT_TRUE(folder_folds_case(dir));
    EXPECT_TRUE(folder_folds_case(dir + "/"));
    const std::string out_a(dir + "/IMG_1_32x24.jpg"), out_b(dir + "/img_1_32x24.jpg");
    FolderCases folders;
    auto d = pass_overs({output_check(std::string(dir + "/IMG_1.png"), out_a, &folders),
                         output_check(std::string(dir + "/img_1.gif"), out_b, &folders)});
    EXPECT_EQ(d[0].why, PassOver::kNone);
    EXPECT_EQ(d[1].why, PassOver::kSameOutput);
    EXPECT_EQ(folders.folds.size(), 1u);
  }
  // The same names in an ordinary folder are two outputs.
  write_file(plain / "IMG_1.png", "a");
  write_file(plain / "img_1.gif", "b");
  const std::string out_a(plain / "IMG_1_32x24.jpg"), out_b(plain / "img_1_32x24.jpg");
  auto d = pass_overs({output_check(std::string(plain / "IMG_1.png"), out_a),
                       output_check(std::string(plain / "img_1.gif"), out_b)});
  EXPECT_EQ(d[1].why, PassOver::kNone);
  if (skipped.size() == 2) GTEST_SKIP() << skipped[0] << "; " << skipped[1];
  for (const auto& why : skipped) std::printf("[ SKIPPED PART ] %s\n", why.c_str());
}

// The rule over 50,000 pictures costs about ten times what it costs over
// 5,000 (a rule comparing every pair costs a hundred times), and well under
// two seconds on a loaded machine (bench/ has the exact figure).
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

TEST(PassOverTest, FiftyThousandPicturesCostLinearTime) {
  auto seconds_for = [](size_t n) {
    std::vector<std::string> names(n);
    std::vector<OutputCheck> checks(n);
    for (size_t i = 0; i < n; ++i) {
      // Every tenth picture has its output twice; every thousandth writes
      // over a picture of the drop.
      names[i] = "IMG_" + std::to_string(i - i % 10 * (i % 20 == 1)) + "_1920x1440.jpg";
      checks[i].picture = FileId{1, static_cast<ino_t>(i + 1)};
      checks[i].folder = FileId{1, 0};
      if (i % 1000 == 999) checks[i].existing = FileId{1, static_cast<ino_t>(i / 2 + 1)};
    }
    for (size_t i = 0; i < n; ++i) checks[i].name = names[i];
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      // The thread's own CPU time: a loaded machine's scheduling stays out of it.
      const double start = thread_seconds();
      auto decisions = pass_overs(checks);
      best = std::min(best, thread_seconds() - start);
      EXPECT_EQ(decisions.size(), n);
      EXPECT_EQ(decisions[999].why, PassOver::kReplacesPicture);
      EXPECT_EQ(decisions[999].other, 499u);
    }
    return best;
  };
  const double small = seconds_for(5000), large = seconds_for(50000);
  std::printf("[ TIMING ] 5,000: %.4f s, 50,000: %.4f s\n", small, large);
  EXPECT_LT(large, 2.0);
  // Ten times the pictures may cost forty times the time, not the hundred times of
  // comparing every pair; a floor of 20 ms on the small run keeps a loaded machine's
  // scheduling out of it (pairwise, 50,000 took 3.4 s on an idle machine; by hash,
  // 6 ms idle and 0.24 s at a load average of 80).
  EXPECT_LT(large, 40 * std::max(small, 0.02));
}

TEST(FailureTextTest, MorvexsOwnLineOrWhatEndedIt) {
  EXPECT_EQ(last_line("morvex: a.png: not a picture\n"), "morvex: a.png: not a picture");
  EXPECT_EQ(last_line("first\nsecond\n\n  \n"), "second");
  EXPECT_EQ(last_line(" \n"), "");

  CommandResult r;
  r.wait_status = 0;
  EXPECT_EQ(morvex_failure(r), "");
  r.wait_status = 1 << 8;
  r.err = "warning\nmorvex: /p/a.png: cannot read: truncated\n";
  EXPECT_EQ(morvex_failure(r), "morvex: /p/a.png: cannot read: truncated");
  r.err = "";
  EXPECT_EQ(morvex_failure(r), "morvex ended with status 1");
  r.wait_status = SIGSEGV;
  EXPECT_EQ(morvex_failure(r), "morvex was ended by signal 11");
  r = CommandResult{};
  r.start_error = ENOENT;
  EXPECT_EQ(morvex_failure(r),
            std::string("morvex could not be started: ") + std::strerror(ENOENT));
}

// What the program writes to its standard output meanwhile.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path, int stream = 1) : stream_(stream) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_ = dup(stream_);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, stream_);
    close(fd);
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_, stream_);
    close(saved_);
  }

 private:
  int stream_;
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
  ConversionPlan p{.input = in,
                   .output = out,
                   .width = std::stoull(w),
                   .height = std::stoull(h),
                   .type = "jpg",
                   .quality = 90};
  return p;
}

// The lines a plan's picture is reported with.
std::string report_of(const ConversionPlan& p) {
  std::string text;
  for (const std::string& line : report_lines(p)) text += line + "\n";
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
  EXPECT_EQ(o.failures[0].picture, dir / "broken.png");
  EXPECT_NE(o.failures[0].reason.find("broken.png"), std::string::npos) << o.failures[0].reason;
  EXPECT_EQ(o.failures[1].picture, dir / "p5.png");
  EXPECT_EQ(o.failures[1].reason, "its output would replace the dropped picture " + dir / "p0.png");
  EXPECT_EQ(read_file(dir / "p0.png"), before);
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(fs::exists(dir / ("p" + std::to_string(i) + "_20x15.jpg")));
  EXPECT_EQ(o.progress.front(), 0u);
  EXPECT_EQ(o.progress.back(), plan.size());
}

// A run fed as its pictures are measured: nothing starts before a picture
// is added, a picture's output that names a later picture of the drop is
// still refused, a refusal is told with its reason and no report lines, and
// the output held comes out whole, in order, at the end.
TEST(ConversionBatchTest, AFedRunStartsEachPictureAsItComes) {
  TempDir dir;
  std::vector<ConversionPlan> plan;
  for (int i = 0; i < 3; ++i) {
    std::string in = dir / ("p" + std::to_string(i) + ".png");
    testing_support::make_picture("40x30", in);
    plan.push_back(picture(in, dir / ("p" + std::to_string(i) + "_20x15.jpg"), "20", "15"));
  }
  // The first picture's output would replace the last picture, not yet added.
  plan[0].output = std::string(dir / "p2.png");
  const std::string p2 = read_file(dir / "p2.png");
  std::vector<std::string> inputs;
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
    batch.add(plan[1], std::string("not a picture TorBelk can read: broken"));
    while (o.progress.size() < 3) g_main_context_iteration(nullptr, TRUE);
    EXPECT_FALSE(done);
    std::fflush(stdout);
    EXPECT_EQ(read_file(dir / "stdout"), "");  // held
    batch.add(plan[2]);
    run_batch(&batch, &o, &done);  // the end releases it
  }
  EXPECT_EQ(read_file(dir / "stdout"), report_of(plan[0]) + report_of(plan[2]));
  ASSERT_EQ(o.failures.size(), 2u) << failure_list(o.failures);
  EXPECT_EQ(o.failures[0].reason, "its output would replace the dropped picture " + dir / "p2.png");
  EXPECT_EQ(o.failures[1].picture, dir / "p1.png");
  EXPECT_EQ(o.failures[1].reason, "not a picture TorBelk can read: broken");
  EXPECT_EQ(read_file(dir / "p2.png"), p2);
  EXPECT_FALSE(fs::exists(dir / "p1_20x15.jpg"));
  EXPECT_TRUE(fs::exists(dir / "p2_20x15.jpg"));
}

// A morvex that writes megabytes to each stream has its start and its end
// kept, 64 KiB in all, with a line saying how much was left out; its last
// line still says why it failed. One that writes little is replayed whole.
TEST(ConversionBatchTest, WhatMorvexWritesIsKeptBounded) {
  TempDir dir;
  write_script(dir / "morvex",
               "case \"$2\" in\n"
               "  */loud.png)\n"
               "    head -c 8000000 /dev/zero | tr '\\0' o; echo; echo 'last of out'\n"
               "    head -c 3000000 /dev/zero | tr '\\0' e >&2; echo >&2\n"
               "    echo \"morvex: $2: the real reason\" >&2; exit 1 ;;\n"
               "  *) echo \"made $4\"; echo \"note $4\" >&2 ;;\n"
               "esac\n");
  std::vector<ConversionPlan> plan = {picture(dir / "loud.png", dir / "loud_1x1.jpg", "1", "1"),
                                      picture(dir / "quiet.png", dir / "quiet_1x1.jpg", "1", "1")};
  Outcome o;
  bool done = false;
  ConversionBatch batch(plan, {dir / "morvex", 2, 0},
                        {nullptr, [&](const std::vector<Failure>& f, bool) {
                           o.failures = f;
                           done = true;
                         }});
  {
    StdoutCapture out(dir / "stdout", 1), err(dir / "stderr", 2);
    batch.start();
    run_batch(&batch, &o, &done);
  }
  const std::string out = read_file(dir / "stdout"), err = read_file(dir / "stderr");
  // 8,000,013 bytes written to stdout, 3,000,001 + the reason to stderr.
  const std::string reason = "morvex: " + dir / "loud.png" + ": the real reason\n";
  const uint64_t out_cut = 8000000 + 1 + 12 - 65536;
  const uint64_t err_cut = 3000000 + 1 + reason.size() - 65536;
  auto cut_line = [&](uint64_t n) {
    return "torbelk: " + std::to_string(n) + " bytes of what morvex wrote for " + dir / "loud.png" +
           " left out here\n";
  };
  const size_t head = 65536 - 4096;
  EXPECT_EQ(out, report_of(plan[0]) + std::string(head, 'o') + "\n" + cut_line(out_cut) +
                     std::string(4096 - 13, 'o') + "\nlast of out\n" + report_of(plan[1]) +
                     "made " + dir / "quiet_1x1.jpg" + "\n");
  EXPECT_EQ(err, std::string(head, 'e') + "\n" + cut_line(err_cut) +
                     std::string(4096 - 1 - reason.size(), 'e') + "\n" + reason + "note " +
                     dir / "quiet_1x1.jpg" + "\n");
  ASSERT_EQ(o.failures.size(), 1u);
  EXPECT_EQ(o.failures[0].reason + "\n", reason);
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
