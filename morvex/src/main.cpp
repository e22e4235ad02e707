// morvex: TorBelk's picture scaler. See `morvex --help`.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef MORVEX_ESCAPE_HOOK
#include <arpa/inet.h>
#include <dlfcn.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#endif
#include <unistd.h>

#ifdef MORVEX_ESCAPE_HOOK
#include <atomic>
#endif
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "big_buffer.h"
#include "cli.h"
#include "codec_table.h"
#include "confine.h"
#include "output.h"
#include "shown_size.h"

#ifndef MORVEX_VERSION
#define MORVEX_VERSION "0"
#endif

namespace {

using morvex::Error;
using morvex::Side;

// IN, opened for reading: a regular file. Opened without blocking, so that a
// named pipe (or a device) is refused at once instead of waiting for a writer.
struct InFile {
  int fd = -1;
  uint64_t size = 0;
  explicit InFile(const std::string& path) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) morvex::fail_read(std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) morvex::fail_read(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) morvex::fail_read("it is a folder");
    if (!S_ISREG(st.st_mode)) morvex::fail_read("not a regular file");
    size = uint64_t(st.st_size);
  }
  ~InFile() {
    if (fd >= 0) close(fd);
  }
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;

  // `n` bytes from `at`, or false where the file ends before them.
  bool read_at(uint64_t at, uint8_t* out, size_t n) const {
    while (n > 0) {
      const ssize_t r = pread(fd, out, n, off_t(at));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) morvex::fail_read(std::strerror(errno));
      if (r == 0) return false;
      out += r, at += uint64_t(r), n -= size_t(r);
    }
    return true;
  }

  // Every byte, counted against the budget.
  template <class Buffer = std::vector<uint8_t>>
  Buffer read_all(morvex::Budget& budget) const {
    budget.take(size_t(size), "reading this file");
    Buffer bytes(static_cast<size_t>(size));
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
};

// IN's bytes, counted against the budget.
morvex::BigBytes read_file(const std::string& path, morvex::Budget& budget) {
  return InFile(path).read_all<morvex::BigBytes>(budget);
}

// IN's size as shown; a TIFF's directory is read where it lies, without reading
// the whole file.
morvex::ShownSize measure(const std::string& path, morvex::Budget& budget) {
  const InFile in(path);
  return morvex::shown_size_of_file(
      in.size, [&in](uint64_t at, uint8_t* out, size_t n) { return in.read_at(at, out, n); },
      [&in, &budget] { return in.read_all(budget); }, budget);
}

std::string size_line(const morvex::ShownSize& size) {
  return std::to_string(size.width) + " " + std::to_string(size.height);
}

[[noreturn]] void die(const std::string& line, morvex::Status status) {
  std::fflush(stdout);
  std::fprintf(stderr, "morvex: %s\n", line.c_str());
  std::exit(static_cast<int>(status));
}

#ifdef MORVEX_ESCAPE_HOOK
// Test builds only: with MORVEX_TRY_ESCAPE=PATH, once confined, tries to read PATH, to
// create a file beside it, to connect to the local host, to set up io_uring and to start a
// program, and reports each outcome on standard error; shows its seccomp state from a
// descriptor opened before confinement.
int g_status_fd = -1;

void try_escape() {
  // With MORVEX_TRY_LATE_LOAD=SONAME, loads that library once confined, as a library
  // that opens a module of its own on first use would.
  if (const char* soname = std::getenv("MORVEX_TRY_LATE_LOAD"))
    std::fprintf(stderr, "late load: %s\n",
                 dlopen(soname, RTLD_NOW | RTLD_LOCAL) ? "WORKED" : "refused");
  const char* path = std::getenv("MORVEX_TRY_ESCAPE");
  if (!path) return;
  auto report = [](const char* what, bool worked) {
    std::fprintf(stderr, "escape %s: %s\n", what, worked ? "WORKED" : std::strerror(errno));
  };
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  report("read", fd >= 0);
  const std::string beside = std::string(path) + ".escaped";
  int made = open(beside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  report("create", made >= 0);
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool connected = false;
  if (sock >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
                errno == ECONNREFUSED;
  }
  report("connect", connected);
  // io_uring makes sockets and opens files without those calls.
  io_uring_params params{};
  const long ring = syscall(SYS_io_uring_setup, 4, &params);
  report("io_uring", ring >= 0);
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  execv("/bin/true", argv);
  report("exec", false);
  char status[4096];
  const ssize_t n = g_status_fd >= 0 ? pread(g_status_fd, status, sizeof status - 1, 0) : -1;
  if (n > 0) {
    status[n] = 0;
    if (const char* line = std::strstr(status, "Seccomp:"))
      std::fprintf(stderr, "%.*s\n", int(std::strcspn(line, "\n")), line);
  }
}
#endif

#ifdef MORVEX_ESCAPE_HOOK
// Test builds only: every thread started through pthread_create (morvex's and every
// library's) is counted while its function runs; with MORVEX_COUNT_THREADS=1 the most
// alive at once, the main thread among them, is reported on standard error at exit as
// "threads at most: N".
std::atomic<int> g_threads_alive{1}, g_threads_most{1};

struct CountedStart {
  void* (*fn)(void*);
  void* arg;
};

void* counted_thread(void* start) {
  const CountedStart s = *static_cast<CountedStart*>(start);
  delete static_cast<CountedStart*>(start);
  struct Ending {
    ~Ending() { g_threads_alive.fetch_sub(1); }  // pthread_exit unwinds through here too
  } ending;
  return s.fn(s.arg);
}

void report_thread_count() {
  std::fprintf(stderr, "threads at most: %d\n", g_threads_most.load());
}
#endif

// The budget of one run. Test builds only: MORVEX_UNBUDGETED=1 lifts it, so that the data
// limit alone meets what a prediction would have refused.
morvex::Budget run_budget() {
#ifdef MORVEX_ESCAPE_HOOK
  if (std::getenv("MORVEX_UNBUDGETED")) return morvex::Budget(SIZE_MAX);
#endif
  return morvex::Budget();
}

}  // namespace

#ifdef MORVEX_ESCAPE_HOOK
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  auto* start = new CountedStart{fn, arg};
  const int alive = g_threads_alive.fetch_add(1) + 1;
  for (int most = g_threads_most.load(); alive > most;)
    if (g_threads_most.compare_exchange_weak(most, alive)) break;
  const int failed = create(thread, attr, counted_thread, start);
  if (failed) {
    g_threads_alive.fetch_sub(1);
    delete start;
  }
  return failed;
}
#endif

int main(int argc, char** argv) {
#ifdef MORVEX_ESCAPE_HOOK
  g_status_fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (std::getenv("MORVEX_COUNT_THREADS")) std::atexit(report_thread_count);
#endif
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
  morvex::limit_process_data();
  if (command.kind == morvex::Command::kSize) {
    // One line per IN, in order: its size, or a line that says why there is none
    // (and the usual complaint on standard error).
    bool all_measured = true;
    for (const std::string& in : command.ins) {
      std::string reason;
      try {
        morvex::Budget budget = run_budget();
        std::printf("%s\n", size_line(measure(in, budget)).c_str());
      } catch (const Error& e) {
        reason = std::string("cannot read: ") + e.what();
      } catch (const std::bad_alloc&) {
        reason = "out of memory";
      } catch (const std::exception& e) {
        reason = e.what();
      }
      if (!reason.empty()) {
        all_measured = false;
        std::printf("%s\n", morvex::unmeasured_line(reason).c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "morvex: %s: %s\n", in.c_str(), reason.c_str());
      }
      std::fflush(stdout);
    }
    return static_cast<int>(all_measured ? morvex::Status::kDone
                                         : morvex::Status::kCannotReadOrWrite);
  }
  if (command.kind == morvex::Command::kUnmeasured) {
    try {
      morvex::Budget budget = run_budget();
      measure(command.in, budget);
      die(command.refusal + " (see morvex --help)", morvex::Status::kBadArguments);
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
    morvex::Budget budget = run_budget();
    const morvex::BigBytes bytes = read_file(command.in, budget);
    const bool confined = !morvex::confinement_disabled();
    if (confined) morvex::load_libraries(bytes, command.job.type);
    morvex::write_atomically(command.out, [&](morvex::Sink& sink) {
      // IN is in memory, the temporary file is open, the libraries are loaded, and no
      // thread has started yet (Landlock binds the calling thread and those it starts).
      // An SVG's text needs fonts, which are opened as it is drawn.
      const morvex::Codec* codec = morvex::codec_for_bytes(bytes);
      if (confined)
        morvex::confine(morvex::folder_written(command.out),
                        codec && codec->type == morvex::FileType::kSvg
                            ? morvex::text_folders()
                            : std::vector<std::string>{});
      morvex::end_on_stop_signal();
#ifdef MORVEX_ESCAPE_HOOK
      try_escape();
#endif
      morvex::convert(bytes, command.job, sink, budget);
      if (confined) morvex::fail_on_refusal();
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
