#include "helpers/shell.h"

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

int RETVAL = 0;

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

Text shell_quote(const Text& value) {
  return concat({"'", replace(value, "'", "'\\''"), "'"});
}

Text as_operand(const Text& path) {
  if (path.bytes().starts_with("-")) return concat({"./", path});
  return path;
}

namespace {

// Waits for one child, retrying when a signal interrupts the wait.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// Starts a child with the given standard input and output (-1 keeps the
// program's own) and the given rights. The child gets no descriptor but the three
// standard ones, whatever the program inherited or the toolkit opened. Returns 0, or
// the error number of the fork or of starting the program.
int spawn(const char* file, char* const argv[], bool search_path, const ChildStreams& streams,
          char* const envp[], Rights rights, pid_t* pid) {
  if (envp == nullptr) envp = environ;
  // A measuring command's filter is made here, before fork: making it allocates. Where it
  // cannot be made, the command does not start.
  const sock_fprog* filter = nullptr;
  if (rights == Rights::kReadOnly) {
    try {
      filter = &confinement::measuring_filter();
    } catch (const confinement::Failure&) {
      return EPERM;
    }
  }
  // The child reports a failed start through this pipe; a start closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t child = fork();
  if (child < 0) {
    const int saved = errno;
    close(report[0]);
    close(report[1]);
    return saved;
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
    if (filter && !confinement::confine_measuring_child(*filter)) {
      const int why = EPERM;
      ssize_t ignored = write(report[1], &why, sizeof why);
      (void)ignored;
      _exit(127);
    }
    if (search_path)
      execvpe(file, argv, envp);
    else
      execve(file, argv, envp);
    const int why = errno;
    ssize_t ignored = write(report[1], &why, sizeof why);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int why = 0;
  ssize_t n;
  while ((n = read(report[0], &why, sizeof why)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == sizeof why) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return why;
  }
  *pid = child;
  return 0;
}

}  // namespace

int start_command_line(const Text& command_line, const ChildStreams& streams, pid_t* pid) {
  std::string command = command_line.bytes();
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), command.data(), nullptr};
  // The shell commands only measure and read: they start without the right
  // to write files or open sockets, so a picture that trips one cannot make
  // it write or send anything.
  return spawn("/bin/sh", argv, false, streams, nullptr, Rights::kReadOnly, pid);
}

int start_program(const std::vector<std::string>& args, const ChildStreams& streams,
                  const std::vector<std::string>& extra_env, Rights rights, pid_t* pid) {
  if (args.empty()) return ENOENT;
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
  // A path with a "/" is run as it stands; a bare name is looked up on PATH.
  return spawn(argv[0], argv.data(), true, streams, envp.data(), rights, pid);
}

void fail_command(const Text& command_line, int error) {
  fail("cannot run \"" + command_line.bytes() + "\"", error);
}

Text exec(const Text& command_line) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) fail_command(command_line, kErrFork);
  if (pipe2(out, O_CLOEXEC) != 0) {
    int saved = errno;
    close(in[0]);
    close(in[1]);
    errno = saved;
    fail_command(command_line, kErrFork);
  }
  pid_t pid = 0;
  int rc = start_command_line(command_line, {in[0], out[1], -1}, &pid);
  // The command gets nothing on its standard input: close our end at once, so
  // a command that reads it sees its end instead of waiting forever.
  close(in[0]);
  close(in[1]);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    errno = rc;
    fail_command(command_line, kErrFork);
  }

  std::string result;
  char chunk[512];
  for (;;) {
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_command(command_line, kErrPipe);
    }
    try {
      result.append(chunk, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      fail_command(command_line, kErrMemory);
    }
  }
  close(out[0]);
  int status = wait_for(pid);
  RETVAL = (status >> 8) & 0xff;
  // A text ends at its first zero byte.
  if (auto nul = result.find('\0'); nul != std::string::npos) result.resize(nul);
  return Text(std::move(result));
}

std::optional<Text> capture_program(const std::vector<Text>& args) {
  std::vector<std::string> owned;
  for (const Text& a : args) owned.push_back(a.bytes());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (argv.size() < 2) return std::nullopt;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return std::nullopt;
  }
  std::fflush(stdout);
  pid_t pid = 0;
  // Measuring too (the scaler's --size): no writing, no sockets.
  int rc = spawn(argv[0], argv.data(), true, {in[0], out[1], -1}, nullptr, Rights::kReadOnly, &pid);
  close(in[0]);
  close(in[1]);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string result;
  char chunk[512];
  bool read_all = true;
  for (;;) {
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_all = false;
      break;
    }
    result.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = wait_for(pid);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Text(std::move(result));
}

bool run_program(const std::vector<Text>& args) {
  std::vector<std::string> owned;
  owned.reserve(args.size());
  for (const Text& a : args) owned.push_back(a.bytes());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (argv.size() < 2) return false;
  std::fflush(stdout);
  pid_t pid = 0;
  if (int rc = spawn(argv[0], argv.data(), true, {}, nullptr, Rights::kAll, &pid); rc != 0) {
    errno = rc;
    return false;
  }
  int status = wait_for(pid);
  RETVAL = (status & 0x7f) == 0 ? (status >> 8) & 0xff : status;
  return true;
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
