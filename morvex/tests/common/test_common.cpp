/*
 * Makes and removes temporary folders, and finds through /proc whether a process has a file open
 * for writing in a folder. That search filters open descriptors by link target, type and size
 * before reading their mode. Each answer is a snapshot, so waiting for a write means asking again.
 */
#include "test_common.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace test_common {

TempDir::TempDir(const std::filesystem::path& under, const std::string& prefix) {
  std::error_code ec;
  std::filesystem::create_directories(under, ec);
  // mkdtemp overwrites the six X's in place, so it needs this writable copy.
  std::string name = (under / (prefix + "XXXXXX")).string();
  if (!mkdtemp(name.data())) throw std::runtime_error("cannot make a folder in " + under.string());
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool writing_in(const std::string& dir, int pid, long long min_bytes) {
  std::error_code ec;
  // Links in /proc hold resolved paths, hence canonical; the final slash keeps "/tmp/ab/x" from
  // matching "/tmp/a".
  const std::string folder = std::filesystem::canonical(dir, ec).string() + "/";
  if (ec) return false;
  auto writes_here = [&](const std::filesystem::path& proc) {
    std::error_code e;
    for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", e)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), e).string();
      // Only files right in the folder: "/dir/name", or "/dir/#inode (deleted)" unnamed.
      if (e || !target.starts_with(folder) || target.find('/', folder.size()) != std::string::npos)
        continue;
      // stat follows the descriptor's link to the open file itself, so unnamed files are measured
      // too.
      struct stat st;
      if (stat(fd.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < min_bytes)
        continue;
      // The flags in fdinfo are octal; the open mode is their lowest two bits.
      std::ifstream info(proc / "fdinfo" / fd.path().filename());
      std::string word;
      while (info >> word)
        if (word == "flags:" && info >> word) {
          // For example, "0100002" masks to 2, O_RDWR, which counts as writing.
          if ((std::stoul(word, nullptr, 8) & O_ACCMODE) != O_RDONLY) return true;
          break;
        }
    }
    return false;
  };
  if (pid > 0) return writes_here("/proc/" + std::to_string(pid));
  for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = p.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
        writes_here(p.path()))
      return true;
  }
  return false;
}

}  // namespace test_common
