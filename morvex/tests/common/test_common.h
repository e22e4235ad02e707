// What the tests of morvex and of the program share: a temporary folder and what a run
// of a real program gave. morvex's tests and the program's tests both link this; each
// tree adds its own ways of running a program around it.
#pragma once

#include <filesystem>
#include <string>

namespace test_common {

// What a program run gave.
struct RunResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out, err;
  std::string gui_out;  // what the GUI steps printed, one after the other (program tests)
};

// A fresh folder under `under` (made if missing), its name `prefix` and six letters,
// removed with its contents afterwards.
class TempDir {
 public:
  TempDir(const std::filesystem::path& under, const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whether a process (`pid`, or any process when it is 0) has a file open for writing in
// the folder `dir` holding at least `min_bytes`: a file with a name there or one without
// (morvex writes its picture into an unnamed file until it is whole).
bool writing_in(const std::string& dir, int pid = 0, long long min_bytes = 1);

}  // namespace test_common
