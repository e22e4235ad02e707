// morvex: TorBelk's picture scaler. See `morvex --help`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "output.h"
#include "shown_size.h"

#ifndef MORVEX_VERSION
#define MORVEX_VERSION "0"
#endif

namespace {

using morvex::Error;
using morvex::Side;

// IN's bytes, counted against the budget.
std::vector<uint8_t> read_file(const std::string& path, morvex::Budget& budget) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) morvex::fail_read(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) morvex::fail_read(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) morvex::fail_read("it is a folder");
  if (!S_ISREG(st.st_mode)) morvex::fail_read("not a regular file");
  budget.take(size_t(st.st_size), "reading this file");
  std::vector<uint8_t> bytes(size_t(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) morvex::fail_read(std::strerror(errno));
    if (r == 0) break;  // shrank while we read
    got += size_t(r);
  }
  bytes.resize(got);
  return bytes;
}

[[noreturn]] void die(const std::string& line, morvex::Status status) {
  std::fflush(stdout);
  std::fprintf(stderr, "morvex: %s\n", line.c_str());
  std::exit(static_cast<int>(status));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  morvex::Command command;
  try {
    command = morvex::parse_command(args);
  } catch (const Error& e) {
    die(std::string(e.what()) + " (see morvex --help)", e.status());
  }
  if (command.kind == morvex::Command::kHelp) {
    std::fputs(morvex::help_text().c_str(), stdout);
    return 0;
  }
  if (command.kind == morvex::Command::kVersion) {
    std::printf("morvex %s\n", MORVEX_VERSION);
    return 0;
  }
  if (command.kind == morvex::Command::kUsage) {
    // Started bare: how to use it, and a failure, since nothing was done.
    std::fprintf(stderr, "%s(see morvex --help)\n", morvex::usage_text().c_str());
    return static_cast<int>(morvex::Status::kBadArguments);
  }
  if (command.kind == morvex::Command::kSize || command.kind == morvex::Command::kUnmeasured) {
    try {
      morvex::Budget budget;
      const std::vector<uint8_t> bytes = read_file(command.in, budget);
      const morvex::ShownSize size = morvex::shown_size(bytes, budget);
      if (command.kind == morvex::Command::kUnmeasured)
        die(command.refusal + " (see morvex --help)", morvex::Status::kBadArguments);
      std::printf("%u %u\n", size.width, size.height);
      return 0;
    } catch (const Error& e) {
      die(command.in + ": cannot read: " + e.what(), e.status());
    } catch (const std::bad_alloc&) {
      die(command.in + ": out of memory", morvex::Status::kCannotReadOrWrite);
    } catch (const std::exception& e) {
      die(command.in + ": " + e.what(), morvex::Status::kCannotReadOrWrite);
    }
  }
  try {
    morvex::refuse_same_file(command.in, command.out);
    morvex::Budget budget;
    const std::vector<uint8_t> bytes = read_file(command.in, budget);
    morvex::write_atomically(command.out, [&](morvex::Sink& sink) {
      morvex::convert(bytes, command.job, sink, budget);
    });
  } catch (const Error& e) {
    switch (e.side()) {
      case Side::kRead:
        die(command.in + ": cannot read: " + e.what(), e.status());
      case Side::kWrite:
        die(command.out + ": cannot write: " + e.what(), e.status());
      case Side::kUsage:
        die(e.what(), e.status());
    }
  } catch (const std::bad_alloc&) {
    die(command.in + ": out of memory", morvex::Status::kCannotReadOrWrite);
  } catch (const std::exception& e) {
    die(command.in + ": " + e.what(), morvex::Status::kCannotReadOrWrite);
  }
  return 0;
}
