/*
 * Starts outside programs for the tests and gathers what they print, then offers small file and
 * process probes beside that. The morvex and ImageMagick helpers put a program name before their
 * arguments and go through one routine, which returns both output streams and an exit status.
 * Nothing is shared between calls.
 */
#include "support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace morvex_test {

Result run(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which outlive the spawn; the null added below ends
  // the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or read would never report the end of output and the loop
  // below would not finish.
  close(out[1]);
  close(err[1]);
  Result r;
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    r.err = "cannot start " + argv[0];
    return r;
  }
  // Both pipes are watched together, since a child blocked on a full one would never finish the
  // other.
  std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0 && poll(fds.data(), fds.size(), -1) > 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is told as a shell does: signal 9 gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Result run_morvex(const std::vector<std::string>& args) {
  std::vector<std::string> argv{MORVEX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

void magick(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"convert-im6.q16"};
  argv.insert(argv.end(), args.begin(), args.end());
  const Result r = run(argv);
  // ASSERT_EQ leaves only this function; the caller's test carries on.
  ASSERT_EQ(r.status, 0) << "convert failed: " << r.err;
}

std::string identify(const std::string& format, const std::string& path) {
  const Result r = run({"identify-im6.q16", "-format", format, path});
  EXPECT_EQ(r.status, 0) << "identify " << path << ": " << r.err;
  return r.out;
}

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".morvex-") != std::string::npos)
      found.push_back(e.path().filename().string());
  return found;
}

double cpu_seconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which ends at the last ')'.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the bracket and the space, so the first word read is field 3. With 150 and 50 ticks in
  // fields 14 and 15, at 100 a second, the result is 2.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  return ticks / double(sysconf(_SC_CLK_TCK));
}

}  // namespace morvex_test
