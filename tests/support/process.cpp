/*
 * Starts a program with its own environment, folder and input, and collects its output and exit
 * status within a time limit. run forks the child and reads both output pipes in the calling
 * thread, while an optional second thread finds the program's window and works it with xdotool,
 * through nested calls of run. The two threads share the output read so far, under a lock, and a
 * flag that says the run is over. The remaining functions build window steps and write or read the
 * files that tests need.
 */
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/xvfb.h"

extern char** environ;

namespace testing_support {

namespace {

// Later settings win because the map holds one value per name. A null value removes an inherited
// variable, while an empty string keeps it set but empty.
std::vector<std::string> merged_environment(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out[2], err[2], in[2];
  // O_CLOEXEC keeps these ends out of programs started by other calls of run, such as the driver's
  // xdotool. A stray copy of a write end would hold back the end of file. The copies dup2 makes
  // for the child do not carry the flag.
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> env = merged_environment(options);
  std::vector<char*> envp, args;
  // envp and args point into env and argv_copy, so those vectors must stay unchanged until execve.
  // Both lists end with the null pointer it requires.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Exit codes 126 and 127 tell a failed start apart in the result: 126 for a folder that could
    // not be entered, 127 for a program that could not be executed.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // Search PATH of the new environment, as a shell would.
    std::string file = argv_copy[0];
    // A name with a slash is used as given, after the change of folder, so a relative one counts
    // from options.cwd.
    if (file.find('/') == std::string::npos) {
      std::string path = "/usr/bin:/bin";
      for (auto& e : env) {
        if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
      }
      std::stringstream ss(path);
      for (std::string dir; std::getline(ss, dir, ':');) {
        std::string candidate = dir + "/" + file;
        if (access(candidate.c_str(), X_OK) == 0) {
          file = candidate;
          break;
        }
      }
    }
    execve(file.c_str(), args.data(), envp.data());
    _exit(127);
  }
  // The parent must give up its copies of the child's ends, or reading out and err would not reach
  // the end of file when the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!options.input.empty()) {
    ssize_t ignored = write(in[1], options.input.data(), options.input.size());
    (void)ignored;
  }
  // Closed even when there was no input, so a child that reads standard input gets the end of file
  // instead of waiting.
  close(in[1]);

  RunResult result;
  std::atomic<bool> child_done = false;
  std::string out_so_far;  // standard output as read, for the driver
  std::mutex out_lock;
  std::thread driver;
  std::string driver_note, driver_out;
  if (!options.gui_steps.empty() || options.gui_driver) {
    // Runs beside the reading loop below, so the child's pipes are emptied while the window is
    // being worked.
    driver = std::thread([pid, &options, &driver_note, &driver_out, &child_done, &out_so_far,
                          &out_lock] {
      RunOptions quiet;
      // These options hold no steps and no driver, so the nested calls of run start no further
      // thread. Each xdotool command gets at most 20 seconds.
      quiet.env["DISPLAY"] = options.display;
      quiet.timeout_seconds = 20;
      std::string pid_text = std::to_string(pid);
      // The window may take as long as the run may (a large drop measured on a loaded
      // machine): look for it until the program ends or its time is up.
      const auto give_up =
          std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
      std::string window;
      while (window.empty() && !child_done && std::chrono::steady_clock::now() < give_up) {
        RunResult found = run({"xdotool", "search", "--onlyvisible", "--pid", pid_text}, quiet);
        // xdotool prints one window id per line; the first is taken. No output leaves window empty
        // and the search goes on.
        window = found.out.substr(0, found.out.find('\n'));
        if (window.empty()) usleep(100 * 1000);
      }
      if (window.empty()) {
        driver_note = "\n[no window appeared]\n";
        return;
      }
      // Counts under the lock because the reading loop may be appending to the same string.
      auto reports = [&] {
        std::lock_guard<std::mutex> hold(out_lock);
        int n = 0;
        for (size_t at = out_so_far.find("<<<  Info:  "); at != std::string::npos;
             at = out_so_far.find("<<<  Info:  ", at + 1))
          ++n;
        return n;
      };
      while (reports() < options.steps_after_reports && !child_done &&
             std::chrono::steady_clock::now() < give_up)
        usleep(50 * 1000);
      // More report blocks asked for than the run prints: the steps would wait out
      // the run's whole time, and the test pass slowly.
      if (reports() < options.steps_after_reports && !child_done)
        ADD_FAILURE() << "the window's steps waited out the run's time for "
                      << options.steps_after_reports << " report blocks; " << reports() << " came";
      if (options.gui_driver) return options.gui_driver(window);
      for (const auto& step : options.gui_steps) {
        usleep(150 * 1000);
        if (step.size() == 2 && step[0] == "close") {
          send_delete_window(options.display, std::stoul(window));
          continue;
        }
        if (step.size() == 3 && step[0] == "wait-lines") {
          // Until the file holds that many lines (what the program has started by
          // then), the program ends, or the run's time is up.
          const size_t want = std::stoul(step[2]);
          while (!child_done && std::chrono::steady_clock::now() < give_up) {
            std::ifstream file(step[1]);
            size_t lines = 0;
            for (std::string line; std::getline(file, line);) ++lines;
            if (lines >= want) break;
            usleep(50 * 1000);
          }
          continue;
        }
        std::vector<std::string> cmd = {"xdotool"};
        // "%W" is replaced only where it is a whole argument, not inside a longer one.
        for (const auto& arg : step) cmd.push_back(arg == "%W" ? window : arg);
        driver_out += run(cmd, quiet).out;
      }
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  bool killed = false;
  // Goes on until both pipes are at their end, not until the child exits: a process the child left
  // behind keeps the loop going while it holds a pipe open.
  while (open_count > 0) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    // The deadline covers the whole run, so steady output does not extend it.
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int n = poll(fds, 2, left);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop, and the
        // cleanup below does not close it twice.
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
        if (i == 0) {
          std::lock_guard<std::mutex> hold(out_lock);
          // A second copy for the driver, which lets result.out be used in this thread without the
          // lock.
          out_so_far.append(buf, static_cast<size_t>(got));
        }
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // Must come before the join: it ends the driver's waiting loops, which would otherwise last
  // until the deadline.
  child_done = true;
  int status = 0;
  waitpid(pid, &status, 0);
  // driver_note and driver_out have no lock, so they may be read only once the thread has ended.
  if (driver.joinable()) driver.join();
  result.err += driver_note;
  result.gui_out = driver_out;
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // As a shell reports it: a child ended by SIGKILL, signal 9, gives 137.
    result.status = 128 + WTERMSIG(status);
  }
  if (killed) result.err += "\n[killed after timeout]\n";
  return result;
}

std::vector<std::vector<std::string>> close_failure_window() {
  // --sync makes xdotool wait until such a window exists, so the close that follows does not come
  // before the list is shown.
  return {{"search", "--sync", "--onlyvisible", "--name", "pictures not converted"},
          {"close", "%W"}};
}

std::vector<std::string> click_at(int x, int y) {
  return {"mousemove", "--window", "%W", std::to_string(x), std::to_string(y), "click", "1"};
}

std::vector<std::string> type_text(const std::string& text) {
  return {"type", "--delay", "20", text + "\n"};
}

std::vector<std::vector<std::string>> press_cancel() {
  return {click_at(127, 227)};
}

void write_file(const std::string& path, const std::string& bytes, bool executable) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  f.close();
  if (executable) chmod(path.c_str(), 0755);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body, true);
}

std::string path_with(const std::string& dir) {
  const char* p = std::getenv("PATH");
  return dir + ":" + (p ? p : "/usr/bin:/bin");
}

void make_picture(const std::string& size, const std::string& path) {
  RunResult r = run({"convert-im6.q16", "-size", size, "xc:#3366cc", path});
  // Throws rather than recording a test failure, so a test cannot go on without its picture.
  if (r.status != 0) throw std::runtime_error("convert failed for " + path + ": " + r.err);
}

}  // namespace testing_support
