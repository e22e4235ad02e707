// Helpers for tests that drive the real morvex binary and check its pictures with
// ImageMagick, a reader that shares no code with morvex.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_common.h"

namespace morvex_test {

using Result = test_common::RunResult;

// Runs argv[0] (found on PATH) with the rest as arguments, without a shell.
Result run(const std::vector<std::string>& argv);

// morvex itself, with the given arguments.
Result run_morvex(const std::vector<std::string>& args);

// ImageMagick's convert and identify, by their Debian names; fail the test on error.
void magick(const std::vector<std::string>& args);
std::string identify(const std::string& format, const std::string& path);

std::string read_bytes(const std::filesystem::path& p);
void write_bytes(const std::filesystem::path& p, const std::string& bytes);

// A fresh folder under the build tree's temporary area, removed afterwards; its paths
// as filesystem paths.
class TempDir : public test_common::TempDir {
 public:
  TempDir() : test_common::TempDir(MORVEX_TEST_TMP, "morvex-test-") {}
  std::filesystem::path path() const { return test_common::TempDir::path(); }
  std::filesystem::path operator/(const std::string& name) const { return path() / name; }
};

// Files in `dir` whose names morvex uses for its temporary files.
std::vector<std::string> leftovers(const std::filesystem::path& dir);

// Whether process `pid` has a file of at least `min_bytes` open for writing right in `dir`,
// with a name there or without one (morvex's picture until it is whole).
inline bool writing_in(int pid, const std::filesystem::path& dir, long long min_bytes = 1) {
  return test_common::writing_in(dir.string(), pid, min_bytes);
}

// The processor time process `pid` has used so far, in seconds.
double cpu_seconds(int pid);

}  // namespace morvex_test
