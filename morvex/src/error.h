// One error type for every failure morvex reports: which side failed and why, in words
// that fit on one line after the file name.
#pragma once

#include <stdexcept>
#include <string>

namespace morvex {

// Process exit statuses; `morvex --help` documents them.
enum class Status { kDone = 0, kCannotReadOrWrite = 1, kBadArguments = 2 };

// kRead: IN cannot be read or is not a picture morvex can use; kWrite: OUT cannot be
// written; kUsage: the command line is wrong (nothing was read).
enum class Side { kRead, kWrite, kUsage };

class Error : public std::runtime_error {
 public:
  Error(Side side, const std::string& why) : std::runtime_error(why), side_(side) {}
  Side side() const { return side_; }
  Status status() const {
    return side_ == Side::kUsage ? Status::kBadArguments : Status::kCannotReadOrWrite;
  }

 private:
  Side side_;
};

[[noreturn]] inline void fail_read(const std::string& why) {
  throw Error(Side::kRead, why);
}
[[noreturn]] inline void fail_write(const std::string& why) {
  throw Error(Side::kWrite, why);
}
[[noreturn]] inline void fail_usage(const std::string& why) {
  throw Error(Side::kUsage, why);
}

}  // namespace morvex
