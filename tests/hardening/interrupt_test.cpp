// Interruptions and a full disk during the conversion run: the real program,
// driven from its window, with the real morvex. Whatever stops a write, no
// temporary file is left, an existing output keeps its bytes, and the run
// goes on with the next picture when only morvex was stopped.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "hardening.h"
#include "support/process.h"
#include "support/program_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::click_at;
using testing_support::read_file;
using testing_support::RunOptions;
using testing_support::TempDir;

class HardeningInterrupt : public testing_support::ProgramRun {
 protected:
  void SetUp() override {
    // morvex, recording its process id (exec keeps it) before it starts, in
    // a file named after the picture it reads (several run side by side).
    testing_support::write_script(bin_ / "morvex", "echo $$ > '" + bin_ / "pid." +
                                                       "'\"${2##*/}\"\nexec '" MORVEX_BIN
                                                       "' \"$@\"\n");
  }
  // Converts `pictures` to png at a typed width; `one_at_a_time` gives the program one
  // CPU, so that it runs one morvex at a time.
  testing_support::RunResult convert(const std::vector<std::string>& pictures,
                                     const std::string& width, bool fails = false,
                                     bool one_at_a_time = false) {
    RunOptions o = options();
    o.env["PATH"] = testing_support::path_with(bin_.path());
    o.timeout_seconds = 120;
    o.gui_steps = {click_at(20, 37),
                   click_at(85, 192),
                   {"key", "ctrl+a"},
                   testing_support::type_text(width),
                   click_at(42, 227)};
    if (fails) {
      for (auto& step : testing_support::close_failure_window()) o.gui_steps.push_back(step);
    }
    // Its own session, so a signal to the group reaches the program and morvex only.
    std::vector<std::string> argv = {"setsid", TORBELK_ALONE_BIN};
    if (one_at_a_time) {
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      int first = 0;
      if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &cpus)) ++first;
      argv.insert(argv.begin(), {"taskset", "-c", std::to_string(first)});
    }
    argv.insert(argv.end(), pictures.begin(), pictures.end());
    return testing_support::run(argv, o);
  }
  // Waits until the morvex converting `picture` has written into `dir` (its file has
  // no name yet), then sends `sig` to morvex alone or to the program's whole process
  // group (as Ctrl+C in its terminal does). Up to two minutes on a loaded machine.
  std::thread stop_when_writing(const std::string& dir, int sig, bool group,
                                const std::string& picture) {
    // A run before this one recorded a process id of its own.
    fs::remove(bin_ / ("pid." + picture));
    writing_ = false;
    return std::thread([this, dir, sig, group, picture] {
      pid_t pid = 0;
      for (int i = 0; i < 12000 && !writing_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The pid file is complete once it ends in a line break.
        const std::string recorded = read_file(bin_ / ("pid." + picture));
        if (pid == 0 && recorded.ends_with('\n')) pid = static_cast<pid_t>(std::stol(recorded));
        writing_ = pid > 0 && testing_support::writing_in(dir, pid);
      }
      // (A group of a morvex already gone is no group: never -(-1), every process.)
      const pid_t target = group && pid > 0 ? -getpgid(pid) : pid;
      if (target != 0 && target != 1 && target != -1) kill(target, sig);
    });
  }
  TempDir bin_, dir_;
  std::atomic<bool> writing_ = false;
};

TEST_F(HardeningInterrupt, SignalToTheRunLeavesNoTemporaryFileAndTheOldOutput) {
  testing_support::make_picture("600x400", dir_ / "a.png");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // An earlier output of the same name, which the run would replace.
    testing_support::make_picture("8x8", dir_ / "a_12000x8000.png");
    const std::string old = read_file(dir_ / "a_12000x8000.png");
    // 12000 x 8000 takes seconds to write: long enough to be stopped.
    std::thread stopper = stop_when_writing(dir_.path(), sig, true, "a.png");
    auto r = convert({dir_ / "a.png"}, "12000");
    stopper.join();
    EXPECT_TRUE(writing_);
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(hardening::names_in(dir_.path()),
              (std::vector<std::string>{"a.png", "a_12000x8000.png"}));
    EXPECT_EQ(read_file(dir_ / "a_12000x8000.png"), old);
  }
}

TEST_F(HardeningInterrupt, StoppedMorvexLeavesNothingAndTheRunGoesOn) {
  testing_support::make_picture("600x400", dir_ / "a.png");
  testing_support::make_picture("60x40", dir_ / "b.png");
  std::thread stopper = stop_when_writing(dir_.path(), SIGTERM, false, "a.png");
  // The stopped picture is a failure of the run, told in a window.
  auto r = convert({dir_ / "a.png", dir_ / "b.png"}, "12000", true);
  stopper.join();
  EXPECT_TRUE(writing_);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(hardening::names_in(dir_.path()),
            (std::vector<std::string>{"a.png", "b.png", "b_12000x8000.png"}));
}

// A small tmpfs, mounted for one test (root only; skipped elsewhere).
class SmallDisk {
 public:
  SmallDisk(const std::string& at, const char* options) : at_(at) {
    fs::create_directories(at);
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount(at_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_;
};

TEST_F(HardeningInterrupt, FullDiskRefusesWithoutAPartialFile) {
  const std::string disk = dir_ / "disk";
  SmallDisk small(disk, "size=512k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Barely compressible pixels: at 900 pixels wide far more than the disk holds.
  auto made = testing_support::run(
      {"convert-im6.q16", "-size", "300x200", "xc:", "+noise", "Random", disk + "/big.png"});
  ASSERT_EQ(made.status, 0) << made.err;
  testing_support::make_picture("30x20", disk + "/small.png");
  testing_support::make_picture("8x8", disk + "/big_900x600.png");
  const std::string old = read_file(disk + "/big_900x600.png");
  // One at a time: side by side, the small picture would meet the disk full too.
  auto r = convert({disk + "/big.png", disk + "/small.png"}, "900", true, true);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("big_900x600.png: cannot write: No space left on device"), std::string::npos)
      << r.err;
  EXPECT_EQ(
      hardening::names_in(disk),
      (std::vector<std::string>{"big.png", "big_900x600.png", "small.png", "small_900x600.png"}));
  EXPECT_EQ(read_file(disk + "/big_900x600.png"), old);
}

}  // namespace
