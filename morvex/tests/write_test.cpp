// A conversion that fails or is stopped while writing leaves an existing OUT exactly as
// it was, and no file behind; OUT is always a name replaced, never a link followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace morvex_test;

namespace {

// A small tmpfs, mounted for one test (root only; skipped elsewhere).
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, size) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount(at_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_;
};

TEST(MorvexWriting, FullDiskLeavesOldOutUnchanged) {
  TempDir d;
  magick({"-size", "600x600", "xc:", "+noise", "Random", (d / "noise.png").string()});
  const fs::path disk = d / "disk";
  SmallDisk small(disk, "size=256k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  magick({"-size", "8x8", "xc:green", (disk / "out.png").string()});
  const std::string old = read_bytes(disk / "out.png");
  for (const char* out : {"out.png", "new.png"}) {
    SCOPED_TRACE(out);
    // About 1 MiB of barely compressible pixels into a 256 KiB file system.
    const Result r = run_morvex(
        {"-i", (d / "noise.png").string(), "-o", (disk / out).string(), "600", "600", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string(out) + ": cannot write: No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(leftovers(disk).empty());
  }
  EXPECT_EQ(read_bytes(disk / "out.png"), old);
  EXPECT_FALSE(fs::exists(disk / "new.png"));
}

// A morvex started from the test, and stopped from outside.
class Running {
 public:
  // `unnamed_files`: false runs it as on a file system that makes no unnamed files
  // (O_TMPFILE refused with EOPNOTSUPP, as vfat does). `ignored`: a signal it is started
  // with set to be ignored, as nohup starts a program with SIGHUP.
  // `err`: a file its standard error goes to.
  explicit Running(const std::vector<std::string>& args, bool unnamed_files = true, int ignored = 0,
                   const fs::path& err = {}) {
    std::vector<char*> argv = {const_cast<char*>(MORVEX_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (unnamed_files && !ignored) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      if (!err.empty())
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
      started_ = posix_spawn(&pid_, MORVEX_BIN, &actions, nullptr, argv.data(), environ) == 0;
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    // Made before the fork: the child only loads it and starts morvex.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    for (auto [name, arg] : {std::pair{"open", 1u}, std::pair{"openat", 2u}})
      if (!unnamed_files)
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(EOPNOTSUPP), seccomp_syscall_resolve_name(name), 1,
                         SCMP_CMP(arg, SCMP_CMP_MASKED_EQ, O_TMPFILE, O_TMPFILE));
    pid_ = fork();
    if (pid_ == 0) {
      if (ignored) signal(ignored, SIG_IGN);
      if (seccomp_load(filter) == 0) execve(MORVEX_BIN, argv.data(), environ);
      _exit(127);
    }
    seccomp_release(filter);
    started_ = pid_ > 0;
  }
  ~Running() {
    if (started_ && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  // Waits until it has its picture open for writing in `dir`, holding `min_bytes`, and has
  // worked for `cpu` seconds of processor time: up to two minutes on a loaded machine.
  bool busy_in(const fs::path& dir, long long min_bytes, double cpu) {
    for (int i = 0; i < 12000; ++i) {
      if (writing_in(pid_, dir, min_bytes) && cpu_seconds(pid_) >= cpu) return true;
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        ended_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits for it to end; its exit status, or -1 where a signal ended it.
  int wait() {
    if (!ended_) waitpid(pid_, &status_, 0);
    ended_ = true;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // Sends `sig`; with `then_kill`, SIGKILL too if it still runs 400 ms later, as TorBelk's
  // Cancel does. Returns the wait status.
  int stop(int sig, bool then_kill) {
    if (ended_) return status_;  // its process id may be another's by now
    kill(pid_, sig);
    for (int i = 0; then_kill && i < 40; ++i) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        ended_ = true;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (then_kill) kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    ended_ = true;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool started_ = false, ended_ = false;
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool makes_unnamed_files(const fs::path& dir) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(MorvexWriting, SignalMidWriteLeavesOldOutUnchanged) {
  TempDir d;
  magick({"-seed", "1", "-size", "64x64", "plasma:", (d / "in.png").string()});
  magick({"-size", "8x8", "xc:green", (d / "out.png").string()});
  const std::string old = read_bytes(d / "out.png");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // 16384 x 16384 at the highest level takes seconds: long enough to be stopped once
    // some of it is written.
    Running morvex(
        {"-i", (d / "in.png").string(), "-o", (d / "out.png").string(), "16384", "16384", "9"});
    ASSERT_TRUE(morvex.started());
    EXPECT_TRUE(morvex.busy_in(d.path(), 1, 0));
    const int status = morvex.stop(sig, false);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"in.png", "out.png"}));
    EXPECT_EQ(read_bytes(d / "out.png"), old);
  }
}

// A stopping signal morvex is started with set to be ignored (nohup's SIGHUP) stays ignored
// while it writes; the others still stop it.
TEST(MorvexWriting, AnIgnoredSignalStaysIgnored) {
  TempDir d;
  magick({"-seed", "1", "-size", "64x64", "plasma:", (d / "in.png").string()});
  Running morvex(
      {"-i", (d / "in.png").string(), "-o", (d / "out.png").string(), "16384", "16384", "9"}, true,
      SIGHUP);
  ASSERT_TRUE(morvex.started());
  EXPECT_TRUE(morvex.busy_in(d.path(), 1, 0));
  // Both at once: heeded, the hangup (the lower number) would be taken first.
  ASSERT_EQ(kill(morvex.pid(), SIGHUP), 0);
  const int status = morvex.stop(SIGTERM, false);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"in.png"}));
}

// A folder made under OUT's name while the picture is written: refused for what it is,
// the folder left as it was and no file behind.
TEST(MorvexWriting, OutBecomingAFolderMidWriteIsNamedSo) {
  TempDir d, logs;
  magick({"-seed", "1", "-size", "64x64", "plasma:", (d / "in.png").string()});
  for (bool old_out : {false, true}) {
    SCOPED_TRACE(old_out ? "replacing" : "new");
    if (old_out) write_bytes(d / "out.png", "an earlier picture");
    Running morvex(
        {"-i", (d / "in.png").string(), "-o", (d / "out.png").string(), "1024", "1024", "9"}, true,
        0, logs / "err");
    ASSERT_TRUE(morvex.started());
    ASSERT_TRUE(morvex.busy_in(d.path(), 0, 0));
    // Held still meanwhile, so the picture cannot be named first.
    ASSERT_EQ(kill(morvex.pid(), SIGSTOP), 0);
    fs::remove(d / "out.png");
    fs::create_directory(d / "out.png");
    write_bytes(d / "out.png/kept.txt", "mine\n");
    ASSERT_EQ(kill(morvex.pid(), SIGCONT), 0);
    EXPECT_EQ(morvex.wait(), 1);
    EXPECT_EQ(read_bytes(logs / "err"),
              "morvex: " + (d / "out.png").string() + ": cannot write: it is a folder\n");
    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"in.png", "out.png"}));
    EXPECT_EQ(names_in(d / "out.png"), std::vector<std::string>{"kept.txt"});
    fs::remove_all(d / "out.png");
  }
}

// Cancel during the encoders that work longest inside their libraries (where signals
// once waited for the library to return, and the SIGKILL after them left the temporary
// file), and SIGKILL alone: no file appears, the old OUT keeps its bytes, IN its own.
TEST(MorvexWriting, StopDuringALongEncodeLeavesNothing) {
  TempDir d;
  magick({"-seed", "1", "-size", "64x64", "plasma:", (d / "in.png").string()});
  const std::string in = read_bytes(d / "in.png");
  struct Case {
    const char *type, *width, *height, *quality;
    int sig;
  };
  // Each takes seconds to encode from a small picture (scaling it is quick).
  for (const Case& c :
       {Case{"avif", "3000", "2000", "60", SIGTERM}, Case{"heic", "6000", "4000", "60", SIGTERM},
        Case{"jxl", "4000", "3000", "100", SIGTERM}, Case{"gif", "4000", "3000", "0", SIGTERM},
        Case{"avif", "3000", "2000", "60", SIGKILL}}) {
    if (c.sig == SIGKILL && !makes_unnamed_files(d.path())) {
      ADD_FAILURE() << d.path() << " makes no unnamed files: SIGKILL would leave one";
      continue;
    }
    const std::string out = std::string("out.") + c.type;
    for (bool old_out : {true, false}) {
      SCOPED_TRACE(out + (c.sig == SIGKILL ? " killed" : " cancelled") +
                   (old_out ? ", replacing" : ", new"));
      fs::remove(d / out);
      if (old_out) write_bytes(d / out, "an earlier picture");
      Running morvex(
          {"-i", (d / "in.png").string(), "-o", (d / out).string(), c.width, c.height, c.quality});
      ASSERT_TRUE(morvex.started());
      EXPECT_TRUE(morvex.busy_in(d.path(), 0, 0.3));
      morvex.stop(c.sig, c.sig == SIGTERM);
      EXPECT_EQ(names_in(d.path()), old_out ? (std::vector<std::string>{"in.png", out})
                                            : std::vector<std::string>{"in.png"});
      if (old_out) {
        EXPECT_EQ(read_bytes(d / out), "an earlier picture");
      }
      EXPECT_EQ(read_bytes(d / "in.png"), in);
    }
  }
}

// Where the file system makes no unnamed files, a named temporary file holds the picture
// while it is written: made afresh (a link of its name is never followed), renamed over
// the name OUT when whole, and removed on a stopping signal.
TEST(MorvexWriting, WithoutUnnamedFilesATemporaryFileIsUsedAndRemoved) {
  TempDir d;
  magick({"-seed", "1", "-size", "64x64", "plasma:", (d / "in.png").string()});
  write_bytes(d / "notes.txt", "my notes\n");
  fs::create_symlink("notes.txt", d / "out.png");
  {
    Running morvex(
        {"-i", (d / "in.png").string(), "-o", (d / "out.png").string(), "16384", "16384", "9"},
        false);
    ASSERT_TRUE(morvex.started());
    EXPECT_TRUE(morvex.busy_in(d.path(), 1, 0));
    EXPECT_EQ(leftovers(d.path()).size(), 1u);
    const int status = morvex.stop(SIGTERM, false);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"in.png", "notes.txt", "out.png"}));
  EXPECT_TRUE(fs::is_symlink(d / "out.png"));
  Running morvex({"-i", (d / "in.png").string(), "-o", (d / "out.png").string(), "32", "24"},
                 false);
  ASSERT_TRUE(morvex.started());
  EXPECT_EQ(morvex.wait(), 0);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / "out.png")));
  EXPECT_EQ(identify("%m %wx%h", (d / "out.png").string()), "PNG 32x24");
  EXPECT_EQ(read_bytes(d / "notes.txt"), "my notes\n");
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"in.png", "notes.txt", "out.png"}));
}

// A symbolic link named OUT is replaced itself: what it points to, an unrelated file or
// another output, is never written.
TEST(MorvexWriting, OutIsANameNeverTheFileItsLinkPointsTo) {
  TempDir d;
  fs::create_directories(d / "drop");
  fs::create_directories(d / "elsewhere");
  // Each picture's name, and its colour as identify shows it.
  const std::vector<std::pair<std::string, std::string>> pictures = {
      {"red", "srgb(255,0,0)"}, {"blue", "srgb(0,0,255)"}, {"green", "srgb(0,255,0)"}};
  for (const auto& [name, colour] : pictures)
    magick({"-size", "64x48", "xc:" + colour, (d / "drop" / (name + ".png")).string()});
  write_bytes(d / "elsewhere/notes.txt", "my notes\n");
  // A link to a file outside the folder, and a dangling one to the name of an output
  // still to come.
  fs::create_symlink("../elsewhere/notes.txt", d / "drop/green_32x24.png");
  fs::create_symlink("red_32x24.png", d / "drop/blue_32x24.png");
  std::string red;
  for (const auto& [name, colour] : pictures) {
    SCOPED_TRACE(name);
    const fs::path out = d / "drop" / (name + "_32x24.png");
    const Result r =
        run_morvex({"-i", (d / "drop" / (name + ".png")).string(), "-o", out.string(), "32", "24"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out)));
    EXPECT_EQ(identify("%m %wx%h %[pixel:p{0,0}]", out.string()), "PNG 32x24 " + colour);
    if (red.empty()) red = read_bytes(out);
  }
  EXPECT_EQ(read_bytes(d / "drop/red_32x24.png"), red);
  EXPECT_EQ(read_bytes(d / "elsewhere/notes.txt"), "my notes\n");
  EXPECT_EQ(names_in(d / "drop"),
            (std::vector<std::string>{"blue.png", "blue_32x24.png", "green.png", "green_32x24.png",
                                      "red.png", "red_32x24.png"}));
}

}  // namespace
