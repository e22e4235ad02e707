#include "helpers/runner.h"

#include <fcntl.h>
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

Text error_text(int error) {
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
  return Text(std::move(text));
}

[[noreturn]] static void fail_with_line(const std::string& line, int error) {
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::exit(error);
}

void fail(const std::string& what, int error) {
  fail_with_line("Runtime error: " + what + ": " + error_text(error).bytes() + "\n", error);
}

void fail_because(const std::string& what, const std::string& cause, int status) {
  fail_with_line("Runtime error: " + what + ": " + cause + "\n", status);
}

Text as_operand(const Text& path) {
  if (path.bytes().starts_with("-")) return concat({"./", path});
  return path;
}

namespace {

// What a child that did not start its program tells through its report pipe:
// the errno, and whether it got as far as the program (a confinement that
// could not be set up did not).
struct ChildReport {
  int error;
  int at_program;
};

// Starts a child with the given standard streams (-1 keeps the program's
// own) and the given rights. The child gets no descriptor but the three
// standard ones, whatever the program inherited or the toolkit opened.
Started spawn(char* const argv[], const ChildStreams& streams, char* const envp[], Rights rights) {
  Started started;
  // A measuring command's filter is made here, before fork: making it allocates. Where it
  // cannot be made, the command does not start.
  const sock_fprog* filter = nullptr;
  if (rights == Rights::kReadOnly) {
    try {
      filter = &confinement::measuring_filter();
    } catch (const confinement::Failure&) {
      started.error = EPERM;
      return started;
    }
  }
  // The child reports a failed start through this pipe; a start closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    started.error = errno;
    return started;
  }
  const pid_t child = fork();
  if (child < 0) {
    started.error = errno;
    close(report[0]);
    close(report[1]);
    return started;
  }
  if (child == 0) {
    if (streams.in >= 0) dup2(streams.in, STDIN_FILENO);
    if (streams.out >= 0) dup2(streams.out, STDOUT_FILENO);
    if (streams.err >= 0) dup2(streams.err, STDERR_FILENO);
    // Every other descriptor closes when the program starts (the report pipe too).
    if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
      for (int fd = 3; fd < 65536; ++fd)
        if (fd != report[1]) close(fd);
    // Without the right to change files or reach a socket, so that a picture that trips
    // a measuring command cannot make it write or send anything.
    ChildReport why{EPERM, 0};
    if (!filter || confinement::confine_measuring_child(*filter)) {
      // A name with a "/" is run as it stands; a bare name is looked up on PATH.
      execvpe(argv[0], argv, envp);
      why = {errno, 1};
    }
    ssize_t ignored = write(report[1], &why, sizeof why);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  ChildReport why{};
  ssize_t n;
  while ((n = read(report[0], &why, sizeof why)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == sizeof why) {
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
