#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "error.h"

namespace morvex {

namespace {

// The temporary file's name, for the signal handler; empty when there is none.
char g_temp[PATH_MAX + 64];

void remove_temp_and_die(int sig) {
  if (g_temp[0]) unlink(g_temp);
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_handlers() {
  struct sigaction sa {};
  sa.sa_handler = remove_temp_and_die;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

std::string errno_text() {
  return std::strerror(errno);
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes go to the file a symbolic link names, as they would through the link.
std::string final_path(const std::string& out) {
  struct stat st;
  if (lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(out.c_str(), nullptr)) {
      std::string r = real;
      std::free(real);
      return r;
    }
  }
  return out;
}

}  // namespace

void refuse_same_file(const std::string& in, const std::string& out) {
  struct stat a, b;
  if (stat(in.c_str(), &a) == 0 && stat(out.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    fail_usage(out + ": OUT is the same file as IN; morvex never overwrites its input");
}

std::string folder_written(const std::string& out) {
  return folder_of(final_path(out));
}

void write_atomically(const std::string& out, const std::function<void(Sink&)>& fill) {
  const std::string target = final_path(out);
  struct stat old {};
  const bool replacing = stat(target.c_str(), &old) == 0;
  if (replacing && S_ISDIR(old.st_mode)) fail_write("it is a folder");
  std::string base = base_of(target);
  if (base.size() > 200) base.resize(200);  // room for the suffix within NAME_MAX
  const std::string temp = folder_of(target) + "/." + base + ".morvex-XXXXXX";
  if (temp.size() >= sizeof g_temp) fail_write("the name is too long");
  install_handlers();
  int fd;
  {
    // No signal between creating the file and recording its name.
    SignalsHeld held;
    std::memcpy(g_temp, temp.c_str(), temp.size() + 1);
    fd = mkostemp(g_temp, O_CLOEXEC);
    if (fd < 0) {
      const std::string why = errno_text();
      g_temp[0] = 0;
      fail_write("cannot create a file in " + folder_of(target) + ": " + why);
    }
  }
  try {
    FileSink sink(fd);
    fill(sink);
    sink.check();
    // Keep the permissions of the file being replaced; a new one gets the usual
    // 0666 less the umask, as if created by open().
    mode_t mode = old.st_mode & 07777;
    if (!replacing) {
      const mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    if (fchmod(fd, mode) != 0) fail_write(errno_text());
    // Replacing a file: make the new bytes durable first, so a crash cannot leave an
    // empty OUT where the old picture was.
    if (replacing && fsync(fd) != 0) fail_write(errno_text());
    if (close(fd) != 0) {
      fd = -1;
      fail_write(errno_text());
    }
    fd = -1;
    SignalsHeld held;
    if (rename(g_temp, target.c_str()) != 0) fail_write(errno_text());
    g_temp[0] = 0;
  } catch (...) {
    if (fd >= 0) close(fd);
    fd = -1;
    {
      SignalsHeld held;
      if (g_temp[0]) unlink(g_temp);
      g_temp[0] = 0;
    }
    throw;
  }
}

}  // namespace morvex
