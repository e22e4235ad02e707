// A conversion that fails or is stopped while writing leaves an existing OUT exactly as
// it was, and no temporary file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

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

TEST(MorvexWriting, SignalMidWriteLeavesOldOutUnchanged) {
  TempDir d;
  magick({"-seed", "1", "-size", "64x64", "plasma:", (d / "in.png").string()});
  magick({"-size", "8x8", "xc:green", (d / "out.png").string()});
  const std::string old = read_bytes(d / "out.png");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // 16384 x 16384 at the highest level takes seconds: long enough to be stopped.
    const std::string in = (d / "in.png").string(), out = (d / "out.png").string();
    const char* argv[] = {MORVEX_BIN, "-i",    in.c_str(), "-o",   out.c_str(),
                          "16384",    "16384", "9",        nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, MORVEX_BIN, nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    // Wait until the temporary file exists and has grown (up to 30 s on a
    // loaded machine or a sanitizer build), then stop the run.
    bool writing = false;
    for (int i = 0; i < 3000 && !writing; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (const std::string& name : leftovers(d.path()))
        writing = writing || fs::file_size(d / name) > 0;
    }
    EXPECT_TRUE(writing);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(leftovers(d.path()).empty());
    EXPECT_EQ(read_bytes(d / "out.png"), old);
  }
}

}  // namespace
