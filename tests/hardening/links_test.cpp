// Symbolic links named like an output, made before the run or by another program while it
// runs: the real program, driven from its window, with the real morvex. An output replaces
// the link itself; the file a link names, inside the drop or outside it, keeps its bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hardening.h"
#include "support/process.h"
#include "support/program_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::click_at;
using testing_support::read_file;
using testing_support::TempDir;

class HardeningLinks : public testing_support::ProgramRun {};

bool real_png_of(const std::string& path, const std::string& size_and_colour) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto r = testing_support::run({"identify-im6.q16", "-format", "%m %wx%h %[pixel:p{0,0}]", path});
  return r.status == 0 && r.out == "PNG " + size_and_colour;
}

TEST_F(HardeningLinks, AnOutputReplacesALinkNeverWhatItNames) {
  TempDir bin, top;
  const std::string drop = top / "drop", elsewhere = top / "elsewhere";
  fs::create_directories(drop);
  fs::create_directories(elsewhere);
  const std::vector<std::pair<std::string, std::string>> pictures = {{"a", "srgb(255,0,0)"},
                                                                     {"b", "srgb(0,0,255)"},
                                                                     {"victim", "srgb(0,255,0)"},
                                                                     {"z", "srgb(255,255,0)"}};
  std::vector<std::string> argv = {TORBELK_ALONE_BIN};
  for (const auto& [name, colour] : pictures) {
    auto made = testing_support::run(
        {"convert-im6.q16", "-size", "64x48", "xc:" + colour, drop + "/" + name + ".png"});
    ASSERT_EQ(made.status, 0) << made.err;
    argv.push_back(drop + "/" + name + ".png");
  }
  testing_support::write_file(elsewhere + "/notes.txt", "my notes\n");
  // As an unpacked archive can carry them: a link out of the drop, and a dangling one to
  // the name of another picture's output.
  fs::create_symlink("../elsewhere/notes.txt", drop + "/a_32x24.png");
  fs::create_symlink("a_32x24.png", drop + "/b_32x24.png");
  const std::string victim = read_file(drop + "/victim.png");
  // Another program links z's output to a picture of the drop after Convert was pressed
  // (just before z's morvex starts).
  testing_support::write_script(
      bin / "morvex",
      "[ \"$1\" = -i ] && case \"$2\" in */z.png) ln -s victim.png \"$4\" ;; esac\n"
      "exec '" MORVEX_BIN "' \"$@\"\n");
  testing_support::RunOptions o = options();
  o.env["PATH"] = testing_support::path_with(bin.path());
  o.timeout_seconds = 120;
  o.gui_steps = {click_at(20, 37),
                 click_at(85, 192),
                 {"key", "ctrl+a"},
                 testing_support::type_text("32"),
                 click_at(42, 227)};
  auto r = testing_support::run(argv, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(elsewhere + "/notes.txt"), "my notes\n");
  EXPECT_EQ(read_file(drop + "/victim.png"), victim);
  for (const auto& [name, colour] : pictures)
    EXPECT_TRUE(real_png_of(drop + "/" + name + "_32x24.png", "32x24 " + colour)) << name;
  EXPECT_EQ(hardening::names_in(drop),
            (std::vector<std::string>{"a.png", "a_32x24.png", "b.png", "b_32x24.png", "victim.png",
                                      "victim_32x24.png", "z.png", "z_32x24.png"}));
}

}  // namespace
