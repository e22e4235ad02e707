#include "helpers/runner.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "confine/confine.h"

extern char** environ;

namespace torbelk {

std::string error_text(int error) {
  std::string text;
  bool with_system_text = false;
  switch (error) {
    case kErrMemory:
      text = "Unable to claim memory.";
      break;
    case kErrFork:
      text = "Unable to fork process: ";
      with_system_text = true;
      break;
    case kErrPipe:
      text = "Cannot read from pipe: ";
      with_system_text = true;
      break;
    default:
      text = "Unknown error.";
  }
  if (with_system_text) text += std::string(std::strerror(errno)).substr(0, 464);
  return text;
}

void report_failure(const std::string& what, const std::string& cause) {
  std::fflush(stdout);
  std::fputs(("Runtime error: " + what + ": " + cause + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void fail(const std::string& what, int error) {
  report_failure(what, error_text(error));
  // Nothing can go on without a process, a pipe or memory, wherever the
  // program stands: it ends here, at once.
  std::exit(error);
}

std::string as_operand(const std::string& path) {
  if (path.starts_with("-")) return "./" + path;
  return path;
}

namespace {

// What a child that did not start its program leaves for its parent: the
// errno, and whether it got as far as the program (a confinement that could
// not be set up did not).
struct ChildReport {
  int error;
  int at_program;
};

// What the child is given to start its program with.
struct ChildStart {
  char* const* argv;
  char* const* envp;
  ChildStreams streams;
  const sock_fprog* filter;
  sigset_t mask;        // the program's signal mask: the parent's own
  ChildReport* report;  // in memory the parent sees, whatever the child does
};

// The child, from its start to its program. Where it shares the parent's
// memory (its parent waits, suspended, until it has started its program or
// ended), it only makes system calls and writes nothing of the parent's but
// its report.
int start_in_child(void* data) {
  const ChildStart& start = *static_cast<const ChildStart*>(data);
  // The parent's signal handlers must not run here, in its memory: a signal
  // that has one goes back to its default (they are all blocked until then).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN ||
        action.sa_handler == SIG_DFL)
      continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    sigaction(sig, &action, nullptr);
  }
  const ChildStreams& streams = start.streams;
  if (streams.in >= 0) dup2(streams.in, STDIN_FILENO);
  if (streams.out >= 0) dup2(streams.out, STDOUT_FILENO);
  if (streams.err >= 0) dup2(streams.err, STDERR_FILENO);
  // Every other descriptor closes when the program starts.
  if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
    for (int fd = 3; fd < 65536; ++fd) close(fd);
  // Without the right to change files or reach a socket, so that a picture that trips
  // a measuring command cannot make it write or send anything.
  ChildReport why{EPERM, 0};
  if (!start.filter || confinement::confine_measuring_child(*start.filter)) {
    sigprocmask(SIG_SETMASK, &start.mask, nullptr);
    // A name with a "/" is run as it stands; a bare name is looked up on PATH.
    execvpe(start.argv[0], start.argv, start.envp);
    why = {errno, 1};
  }
  *start.report = why;
  _exit(127);
}

// The child's stack, with its report at the bottom.
constexpr size_t kChildStack = 256 * 1024;

// Starts a child with the given standard streams (-1 keeps the program's
// own) and the given rights. The child gets no descriptor but the three
// standard ones, whatever the program inherited or the toolkit opened.
// It shares this process's memory until its program starts, as vfork does:
// copying the page tables of a program that has GTK+ loaded, as fork does,
// was most of the program's own time in measuring a big drop. Under a
// sanitizer's run-time, whose checks in the child would write to the
// parent's shadow memory, it gets a copy as from fork.
Started spawn(char* const argv[], const ChildStreams& streams, char* const envp[], Rights rights) {
  Started started;
  // A measuring command's filter is made here, before the child: making it allocates.
  // Where it cannot be made, the command does not start.
  const sock_fprog* filter = nullptr;
  if (rights == Rights::kReadOnly) {
    try {
      filter = &confinement::measuring_filter();
    } catch (const confinement::Failure&) {
      started.error = EPERM;
      return started;
    }
  }
  void* memory = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) {
    started.error = errno;
    return started;
  }
  auto* report = static_cast<ChildReport*>(memory);
  *report = {0, 0};
  ChildStart start{argv, envp, streams, filter, {}, report};
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &start.mask);
  const int flags = CLONE_VFORK | SIGCHLD | (confinement::sanitizer_runtime() ? 0 : CLONE_VM);
  const pid_t child =
      clone(start_in_child, static_cast<char*>(memory) + kChildStack, flags, &start);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
  const ChildReport why = *report;
  munmap(memory, kChildStack);
  if (child < 0) {
    started.error = clone_error;
    return started;
  }
  if (why.error != 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    started.error = why.error;
    started.program_not_run = why.at_program != 0;
    return started;
  }
  started.pid = child;
  return started;
}

}  // namespace

Started start_program(const std::vector<std::string>& args, const ChildStreams& streams,
                      const std::vector<std::string>& extra_env, Rights rights) {
  if (args.empty()) return {-1, ENOENT, true};
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_owned = extra_env;
  std::vector<char*> envp;
  for (std::string& e : env_owned) envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) {
    // A variable set here replaces the inherited one of that name.
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& x : extra_env)
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1))
        replaced = true;
    if (!replaced) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  return spawn(argv.data(), streams, envp.data(), rights);
}

std::string command_words(const std::vector<std::string>& argv) {
  std::string words;
  for (const std::string& word : argv) {
    if (!words.empty()) words += ' ';
    words += word;
  }
  return words;
}

void fail_command(const std::vector<std::string>& argv, int error, int system_error) {
  errno = system_error;
  fail("cannot run \"" + command_words(argv) + "\"", error);
}

std::string morvex_beside(const std::string& executable) {
  size_t slash = executable.rfind('/');
  if (slash == std::string::npos) return "";
  std::string candidate = executable.substr(0, slash + 1) + "morvex";
  struct stat st;
  if (stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      access(candidate.c_str(), X_OK) != 0)
    return "";
  return candidate;
}

std::string morvex_program() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string beside = morvex_beside(std::string(buf, static_cast<size_t>(n)));
    if (!beside.empty()) return beside;
  }
  return "morvex";
}

}  // namespace torbelk
