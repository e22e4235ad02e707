// Hostile file names through the real program, end to end: every byte from 1
// to 255 but "/" turns up in some picture's name; the pictures
// are dropped on the program together, measured by the real mediainfo (or sed
// for XPM), and converted by the real morvex from the real window. Recording
// wrappers show what each command was given; a program named in the names
// shows whether anything else ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hardening.h"
#include "support/process.h"
#include "support/program_run.h"

namespace {

using hardening::recorded_runs;
using hardening::shown;
using testing_support::click_at;
using testing_support::RunOptions;
using testing_support::TempDir;

// Bytes a to b, leaving out the one no name can hold.
std::string byte_range(int a, int b) {
  std::string s;
  for (int c = a; c <= b; ++c) {
    if (c != '/') s += static_cast<char>(c);
  }
  return s;
}

struct Name {
  std::string stem;  // the name without its type
};

// One name per class of byte, then random mixtures and broken UTF-8.
std::vector<Name> hostile_names() {
  std::vector<Name> names = {
      {byte_range(1, 8) + byte_range(11, 31) + "\x7f"},  // control bytes
      {"line\nfeed\rreturn\n"},
      {byte_range(33, 47)},  // ! " # $ % & ' ( ) * + , - .
      {byte_range(58, 64) + byte_range(91, 96) + byte_range(123, 126)},
      {byte_range(48, 57) + byte_range(65, 90) + byte_range(97, 122)},
      // Shell syntax that would run the program pwned if any name were read as a script.
      {"$(pwned)`pwned`;pwned;|pwned&pwned&&pwned||pwned>made<x$((1))${HOME}"},
      {"'\"'\\''\"'\\\""},
      {"-i --help -o"},
      {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x96\xbc"},
      {byte_range(128, 191)},  // each alone is no UTF-8
      {byte_range(192, 255)},
      {"\xc0\xaf overlong \xed\xa0\x80 surrogate \xe6\x97 cut"},
  };
  std::mt19937 random(20261222);
  const std::string any = byte_range(1, 255);
  for (int i = 0; i < 8; ++i) {
    std::string s;
    const size_t length = 1 + random() % 60;
    while (s.size() < length) s += any[random() % any.size()];
    names.push_back({s});
  }
  return names;
}

class HardeningNames : public testing_support::ProgramRun {};

TEST_F(HardeningNames, EveryByteReachesTheCommandsUnchangedAndNothingElseRuns) {
  TempDir bin, pics;
  hardening::recording_wrapper(bin.path(), "mediainfo", "/usr/bin/mediainfo");
  hardening::recording_wrapper(bin.path(), "sed", "/bin/sed");
  hardening::recording_wrapper(bin.path(), "morvex", MORVEX_BIN);
  testing_support::write_script(bin / "pwned", "echo pwned-ran >&2\n");

  const std::vector<Name> names = hostile_names();
  std::set<unsigned char> covered;
  for (const Name& n : names) covered.insert(n.stem.begin(), n.stem.end());
  EXPECT_EQ(covered.size(), 254u) << "every byte but zero and \"/\"";

  // Half the names as PNG (measured by mediainfo), half as XPM (by sed).
  testing_support::make_picture("40x30", pics / "base.png");
  testing_support::make_picture("40x30", pics / "base.xpm");
  std::vector<std::string> paths;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string type = i % 2 ? ".xpm" : ".png";
    const std::string path = pics / (names[i].stem + type);
    std::filesystem::copy_file(pics / ("base" + type), path);
    paths.push_back(path);
  }
  std::filesystem::remove(pics / "base.png");
  std::filesystem::remove(pics / "base.xpm");

  RunOptions o = options();
  o.env["PATH"] = testing_support::path_with(bin.path());
  o.cwd = pics.path();
  o.timeout_seconds = 120;
  // jpg, width 128, Convert.
  o.gui_steps = {click_at(20, 62), click_at(147, 37), click_at(42, 227)};
  std::vector<std::string> argv = {TORBELK_ALONE_BIN};
  argv.insert(argv.end(), paths.begin(), paths.end());
  auto r = testing_support::run(argv, o);
  EXPECT_EQ(r.status, 0) << r.err;

  // Each measuring command got exactly its fixed words and the path.
  std::vector<std::string> measured;
  for (const auto& run : recorded_runs(r.err, "mediainfo")) {
    ASSERT_EQ(run.size(), 1u);
    measured.push_back(run[0]);
  }
  for (const auto& run : recorded_runs(r.err, "sed")) {
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0], "/^\"/!d;s,^\",,;q");
    measured.push_back(run[1]);
  }
  std::sort(measured.begin(), measured.end());
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(measured, sorted);

  // morvex got each path as IN, and an OUT beside it, and converted every
  // picture: one whose name mediainfo cannot open (no UTF-8 in a UTF-8 locale)
  // is measured by morvex instead.
  // They run side by side: the records come in any order, so by IN. The
  // runs that measure ("--size") are the probe's.
  std::vector<std::vector<std::string>> conversions;
  for (auto& run : recorded_runs(r.err, "morvex")) {
    if (run.empty() || run[0] != "--size") conversions.push_back(std::move(run));
  }
  ASSERT_EQ(conversions.size(), paths.size());
  std::sort(conversions.begin(), conversions.end(), [](const auto& a, const auto& b) {
    return a.size() > 1 && b.size() > 1 ? a[1] < b[1] : a.size() < b.size();
  });
  for (size_t i = 0; i < sorted.size(); ++i) {
    const auto& run = conversions[i];
    const std::string& path = sorted[i];
    SCOPED_TRACE(shown(path));
    ASSERT_GE(run.size(), 6u);
    EXPECT_EQ(run[0], "-i");
    EXPECT_EQ(run[1], path);
    EXPECT_EQ(run[2], "-o");
    const std::string stem = path.substr(0, path.rfind('.'));
    EXPECT_EQ(run[3], stem + "_128x96.jpg");
    EXPECT_EQ(run[4], "128");
    EXPECT_EQ(run[5], "96");
    EXPECT_TRUE(std::filesystem::exists(run[3]));
  }

  // Nothing else ran, and no file appeared but the pictures and their outputs.
  EXPECT_EQ(r.err.find("pwned-ran"), std::string::npos);
  EXPECT_EQ(hardening::names_in(pics.path()).size(), 2 * paths.size());
}

}  // namespace
