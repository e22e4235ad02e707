// Resource hygiene: the command runner leaves no descriptor and no child
// behind, children start with the three standard descriptors only, and a
// drop of thousands of pictures costs the program little more than their size lines.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hardening.h"
#include "helpers/command_pool.h"
#include "helpers/runner.h"
#include "support/process.h"
#include "support/program_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::click_at;
using testing_support::read_file;
using testing_support::RunOptions;
using testing_support::TempDir;

// The descriptors this process has open, as "0 1 2 ...".
std::string open_descriptors() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  for (dirent* e; (e = readdir(dir));) {
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(dir)) {
      list += std::string(list.empty() ? "" : " ") + e->d_name;
    }
  }
  closedir(dir);
  return list;
}

// What a command run as the program runs one wrote to its standard output.
std::string output_of(const std::vector<std::string>& argv, torbelk::Rights rights) {
  torbelk::Command c;
  c.argv = argv;
  c.rights = rights;
  return torbelk::run_and_wait(c).out;
}

// Run under another name with HARDENING_STAND_IN set, this test program stands
// in for a command: it writes its name and its open descriptors to its standard
// error (the measuring commands may not write files), a size as mediainfo or
// sed gives it, so that the pictures are converted, and ends.
const bool kStandIn = [] {
  if (!std::getenv("HARDENING_STAND_IN")) return false;
  const std::string name = fs::path(program_invocation_name).filename().string();
  const std::string line = "fds " + name + ": " + open_descriptors() + "\n";
  fputs(line.c_str(), stderr);
  if (name == "mediainfo") printf("%-41s: 40 pixels\n%-41s: 30 pixels\n", "Width", "Height");
  if (name == "sed") printf("40 30 1 1\n");
  fflush(stdout);
  std::_Exit(0);
}();

// A measuring command reads and starts programs, and writes to its pipe and to
// /dev/null, but can create, change or remove no file and make no socket.
TEST(HardeningResources, MeasuringCommandsCannotWriteOrConnect) {
  if (syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1) < 1)
    GTEST_SKIP() << "this kernel has no Landlock";
  testing_support::TempDir dir;
  const std::string kept = dir / "kept";
  testing_support::write_file(kept, "old\n");
  struct Case {
    std::string command, out;
  } cases[] = {
      {"cat '" + kept + "'", "old\n"},
      {"echo to-null > /dev/null; echo ok", "ok\n"},
      {"{ echo x > '" + dir / "made" + "'; } 2>/dev/null; [ -e '" + dir / "made" +
           "' ] && echo made || echo refused",
       "refused\n"},
      {"{ echo new >> '" + kept + "'; rm -f '" + kept + "'; mkdir '" + dir / "sub" +
           "'; ln -s x '" + dir / "link" + "'; } 2>/dev/null; cat '" + kept + "'; ls '" +
           dir.path() + "'",
       "old\nkept\n"},
      {"perl -MSocket -e 'print socket(my $s, AF_INET, SOCK_STREAM, 0) ? \"made\" : "
       "\"refused\"; print socket(my $u, AF_UNIX, SOCK_STREAM, 0) ? \" made\" : \" "
       "refused\"'",
       "refused refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(output_of({"/bin/sh", "-c", c.command}, torbelk::Rights::kReadOnly), c.out);
  }
}

TEST(HardeningResources, ThousandRunsLeaveNoDescriptorOrChild) {
  const std::string before = open_descriptors();
  for (int i = 0; i < 1000; ++i) {
    // Plain runs, a failing one, a missing program and one with much output.
    torbelk::Command c;
    c.argv = i % 4 == 0   ? std::vector<std::string>{"true"}
             : i % 4 == 1 ? std::vector<std::string>{"sh", "-c", "exit 3"}
             : i % 4 == 2 ? std::vector<std::string>{"no-such-command-here"}
                          : std::vector<std::string>{"head", "-c", "70000", "/dev/zero"};
    const torbelk::CommandResult r = torbelk::run_and_wait(c);
    ASSERT_EQ(r.program_not_run, i % 4 == 2);
    if (i % 4 == 3) {
      ASSERT_EQ(r.out.size(), 70000u);
    }
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(HardeningResources, ChildrenInheritOnlyTheStandardDescriptors) {
  // Descriptors without close-on-exec, as a program may inherit them or a
  // library may open them.
  const int plain = open("/dev/null", O_RDONLY);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const int high = dup2(plain, 200);
  ASSERT_EQ(high, 200);
  // The shell's own descriptors, listed by its built-in test.
  const char* list =
      "n=0; while [ $n -lt 256 ]; do [ -e /proc/self/fd/$n ] && printf '%s ' $n; n=$((n+1)); done";
  for (torbelk::Rights rights : {torbelk::Rights::kReadOnly, torbelk::Rights::kAll})
    EXPECT_EQ(output_of({"sh", "-c", list}, rights), "0 1 2 ");
  for (int fd : {plain, pipe_ends[0], pipe_ends[1], high}) close(fd);
}

class HardeningProgram : public testing_support::ProgramRun {};

TEST_F(HardeningProgram, EveryCommandTheProgramRunsGetsOnlyTheStandardDescriptors) {
  TempDir bin, pics;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const char* name : {"mediainfo", "sed", "grep", "morvex"})
    fs::create_symlink(self, bin / name);
  const std::string pinboard = home_ / ".config/rox.sourceforge.net/ROX-Filer/pinbd";
  fs::create_directories(fs::path(pinboard).parent_path());
  testing_support::write_file(pinboard, "<icon x=\"10\" y=\"10\" label=\"TorBelk\">x</icon>\n");
  testing_support::make_picture("40x30", pics / "a.png");
  testing_support::make_picture("40x30", pics / "b.xpm");

  RunOptions o = options();
  o.env["PATH"] = testing_support::path_with(bin.path());
  o.env["HARDENING_STAND_IN"] = "1";
  o.gui_steps = {click_at(147, 37), click_at(42, 227)};
  // A descriptor the program inherits without close-on-exec, as from a file manager.
  const int null = open("/dev/null", O_RDONLY);
  const int inherited = dup2(null, 100);
  auto r = testing_support::run({TORBELK_ALONE_BIN, pics / "a.png", pics / "b.xpm"}, o);
  close(inherited);
  close(null);
  EXPECT_EQ(r.status, 0) << r.err;
  // The pictures are measured and converted side by side, so in any order.
  std::multiset<std::string> seen;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);)
    if (line.starts_with("fds ")) seen.insert(line.substr(4));
  std::set<std::string> commands;
  for (const std::string& line : seen) {
    commands.insert(line.substr(0, line.find(':')));
    EXPECT_TRUE(line.ends_with(": 0 1 2")) << line;
  }
  EXPECT_EQ(commands, (std::set<std::string>{"grep", "mediainfo", "morvex", "sed"}));
}

// The program's peak memory over a drop of `count` XPM pictures (measured by
// sed, so a thousand take seconds), probed, shown and converted to 16 pixels
// wide by the real morvex. morvex notes its parent's peak as it starts.
long peak_over_a_drop(int count, const RunOptions& base) {
  TempDir bin, pics;
  testing_support::write_script(
      bin / "morvex", "while read -r k v u; do [ \"$k\" = VmHWM: ] && echo \"$v\" > '" +
                          bin / "peak" + "'; done < /proc/$PPID/status\necho >> '" + bin / "runs" +
                          "'\nexec '" MORVEX_BIN "' \"$@\"\n");
  testing_support::make_picture("40x30", pics / "0.xpm");
  std::vector<std::string> argv = {TORBELK_ALONE_BIN};
  for (int i = 0; i < count; ++i) {
    const std::string path = pics / (std::to_string(i) + ".xpm");
    if (i) fs::copy_file(pics / "0.xpm", path);
    argv.push_back(path);
  }
  RunOptions o = base;
  o.env["PATH"] = testing_support::path_with(bin.path());
#ifdef TORBELK_SANITIZED
  // Each fork of a sanitized program copies the page tables of its shadow memory:
  // a thousand of them take minutes on a busy two-core machine.
  o.timeout_seconds = 800;
#else
  o.timeout_seconds = 280;
#endif
  o.gui_steps = {click_at(20, 37), click_at(65, 37), click_at(42, 227)};
  auto r = testing_support::run(argv, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(bin / "runs").size(), static_cast<size_t>(count));
  EXPECT_EQ(hardening::names_in(pics.path()).size(), static_cast<size_t>(2 * count));
  return std::atol(read_file(bin / "peak").c_str());
}

// Memory that grows with the drop by more than a few KiB a picture is a fault (a
// picture's output kept whole, a window or a plan per picture never freed); what a
// picture really costs, well under a KiB, is the benchmark's figure (bench/torbelk).
TEST_F(HardeningProgram, ManyPicturesInOneDropCostLittleMoreThanTheirSizeLines) {
#ifdef TORBELK_SANITIZED
  // ASan's quarantine keeps freed memory, and each fork copies its shadow memory's
  // page tables: a smaller drop checks the same handling without a memory bound.
  peak_over_a_drop(100, options());
#else
  const long few = peak_over_a_drop(10, options());
  const long many = peak_over_a_drop(2000, options());
  RecordProperty("peak_kib_10", std::to_string(few));
  RecordProperty("peak_kib_2000", std::to_string(many));
  // Several times what a picture costs: its argument word, its size line, its plan.
  constexpr long kKibPerPicture = 5;
  EXPECT_LE(many - few, kKibPerPicture * 1990)
      << "KiB more for 1990 more pictures (" << few << " -> " << many << ")";
#endif
}

}  // namespace
