#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "error.h"

namespace morvex {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The stopping signals morvex was started to heed: one its caller set to be ignored (as
// nohup does SIGHUP) stays ignored. Held, an ignored signal would still be queued for
// sigwait, and end the run. Settled at the first call, before any is held.
sigset_t stop_signals() {
  static const sigset_t set = [] {
    sigset_t heeded;
    sigemptyset(&heeded);
    for (int sig : kStopSignals) {
      struct sigaction now {};
      if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
      sigaddset(&heeded, sig);
    }
    return heeded;
  }();
  return set;
}

// What a stop has to clean up: the named temporary file in OUT's folder, while one exists.
// Whoever ends the process takes the lock and never gives it back, so the file is never
// named or renamed half-way through a stop.
std::mutex g_naming;
int g_folder = -1;           // OUT's folder, while a write is under way
char g_named[NAME_MAX + 1];  // the temporary file's name in it; empty when there is none
                             // (plain bytes: nothing for exit() to destroy under a stop)
std::atomic<int> g_stop{0};  // the stopping signal the waiting thread received

// Holds the stopping signals on this thread (and on the threads it starts) while it lives.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// With g_naming held: removes the named temporary file and ends the process by `sig`.
[[noreturn]] void stop_now(int sig) {
  if (g_named[0]) unlinkat(g_folder, g_named, 0);
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// With g_naming held: ends the process if a stopping signal came, whether the waiting
// thread took it or it is still pending (no thread waits for it).
void stop_if_asked() {
  if (const int sig = g_stop.load()) stop_now(sig);
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  const sigset_t heeded = stop_signals();
  for (int sig : kStopSignals)
    if (sigismember(&heeded, sig) && sigismember(&pending, sig)) stop_now(sig);
}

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

// A fresh hidden name beside OUT: ".NAME.morvex-" and six random letters.
std::string temporary_name(const std::string& base) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
    // No randomness (very early boot): the process id and the clock make a name, and
    // O_EXCL or linkat's EEXIST catches the rare repeat.
    const uint64_t mix = uint64_t(getpid()) * 2654435761u ^ uint64_t(time(nullptr));
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  std::string name(1, '.');
  name.append(base, 0, 200);  // room for the rest within NAME_MAX
  name.append(".morvex-");
  for (unsigned char b : bytes) name += kLetters[b % (sizeof kLetters - 1)];
  return name;
}

// With g_naming held: the temporary name a stop has to remove (at most NAME_MAX bytes).
void record(const std::string& name) {
  const size_t n = std::min(name.size(), sizeof g_named - 1);
  std::memcpy(g_named, name.data(), n);
  g_named[n] = 0;
}

// The file being written, its folder, and how it gets its name.
struct Written {
  int folder = -1;
  int fd = -1;
  bool unnamed = false;  // O_TMPFILE: named only by linking it in at the end
  std::string base;      // OUT's name in its folder
  std::string folder_of_out;

  ~Written() {
    if (fd >= 0) close(fd);
    if (folder >= 0) close(folder);
  }

  // The path through which an unnamed file can be linked in.
  std::string proc_path() const { return "/proc/self/fd/" + std::to_string(fd); }

  // An unnamed file in the folder, where the file system makes them and the link to it
  // through /proc can be followed; otherwise a named one, made afresh (never through a link).
  void open_file() {
    fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char target[16];
      if (readlink(proc_path().c_str(), target, sizeof target) > 0) {
        unnamed = true;
        return;
      }
      close(fd);
      fd = -1;
    }
    for (int tries = 0; fd < 0; ++tries) {
      const std::string name = temporary_name(base);
      // The name is recorded before the file exists, so a stop always finds it.
      std::lock_guard<std::mutex> lock(g_naming);
      record(name);
      fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        const int why = errno;
        g_named[0] = 0;
        if (why != EEXIST || tries > 100)
          fail_write("cannot create a file in " + folder_of_out + ": " + std::strerror(why));
      }
    }
  }

  // With g_naming held: links the unnamed file in under `name`; false where that name is taken.
  bool link_as(const std::string& name) {
    if (linkat(AT_FDCWD, proc_path().c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return true;
    if (errno != EEXIST) fail_write(errno_text());
    return false;
  }

  // With g_naming held: gives the complete file OUT's name, replacing whatever entry has it
  // (a file, or a symbolic link itself).
  void name_it(bool out_existed) {
    if (unnamed) {
      // A new name is linked in directly, with no temporary name ever on disk.
      if (!out_existed && link_as(base)) return;
      for (int tries = 0;; ++tries) {
        const std::string name = temporary_name(base);
        // Recorded before it exists, so a stop always removes it.
        record(name);
        if (link_as(name)) break;
        g_named[0] = 0;
        if (tries > 100) fail_write("cannot make a temporary name");
      }
    }
    if (renameat(folder, g_named, folder, base.c_str()) != 0) {
      const int why = errno;
      // A folder put there while the picture was made: the cause to name, whatever the
      // error (confined, the rename is refused before the kernel sees the folder).
      struct stat now {};
      if (fstatat(folder, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode))
        fail_write("it is a folder");
      fail_write(std::strerror(why));
    }
    g_named[0] = 0;
  }
};

}  // namespace

void refuse_same_file(const std::string& in, const std::string& out) {
  struct stat a, b;
  if (stat(in.c_str(), &a) == 0 && stat(out.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    fail_usage(out + ": OUT is the same file as IN; morvex never overwrites its input");
}

std::string folder_written(const std::string& out) {
  return folder_of(out);
}

void end_on_stop_signal() {
  static std::once_flag started;
  std::call_once(started, [] {
    // The thread is born with the signals held (sigwait needs that), and so is every
    // thread started after this one from here.
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([] {
      const sigset_t wanted = stop_signals();
      for (;;) {
        int sig = 0;
        if (sigwait(&wanted, &sig) != 0) continue;
        g_stop = sig;
        g_naming.lock();  // never given back
        stop_now(sig);
      }
    }).detach();
  });
}

void write_atomically(const std::string& out, const std::function<void(Sink&)>& fill) {
  Written w;
  w.base = base_of(out);
  w.folder_of_out = folder_of(out);
  if (w.base.empty()) fail_write("it is a folder");
  // OUT itself, not what a link there points to.
  struct stat old {};
  const bool out_existed = lstat(out.c_str(), &old) == 0;
  if (out_existed && S_ISDIR(old.st_mode)) fail_write("it is a folder");
  // Held from before the file exists until it has its name: a stop waits for the thread
  // end_on_stop_signal() starts, or for the end, and then finds every name it must remove.
  StopSignalsHeld held;
  w.folder = open(w.folder_of_out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (w.folder < 0) fail_write("cannot create a file in " + w.folder_of_out + ": " + errno_text());
  {
    std::lock_guard<std::mutex> lock(g_naming);
    g_folder = w.folder;
  }
  try {
    w.open_file();
    FileSink sink(w.fd);
    fill(sink);
    sink.check();
    // Keep the permissions of the file being replaced; a new one gets the usual 0666
    // less the umask, as if created by open().
    mode_t mode = old.st_mode & 07777;
    if (!out_existed || !S_ISREG(old.st_mode)) {
      const mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    if (fchmod(w.fd, mode) != 0) fail_write(errno_text());
    // The bytes are on disk before the name is: a crash cannot leave an empty or partial
    // OUT, nor an empty one where the old picture was.
    if (fdatasync(w.fd) != 0) fail_write(errno_text());
    std::lock_guard<std::mutex> lock(g_naming);
    stop_if_asked();
    w.name_it(out_existed);
    g_folder = -1;
  } catch (...) {
    std::lock_guard<std::mutex> lock(g_naming);
    if (g_named[0]) unlinkat(w.folder, g_named, 0);
    g_named[0] = 0;
    g_folder = -1;
    throw;
  }
}

}  // namespace morvex
