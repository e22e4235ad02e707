// Libraries opened with dlopen() when a picture first needs them, so that every other
// picture's conversion starts without loading them (libheif with its HEVC and AV1 codecs,
// libjxl, librsvg with cairo and GLib cost milliseconds to map).
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <type_traits>

#include "error.h"

namespace morvex {

class LoadedLibrary {
 public:
  // Opens `soname`; fails (as a read or write error, by `side`) naming `what` when the
  // library is not installed.
  LoadedLibrary(const char* soname, const char* what, Side side) : what_(what), side_(side) {
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) fail(std::string("cannot load ") + what_ + ": " + dlerror());
  }

  // Sets `fn` to the function called `name`, found in the library or in those it loaded.
  template <class F>
  void find(F& fn, const char* name) const {
    void* sym = dlsym(handle_, name);
    if (!sym) fail(std::string("cannot load ") + what_ + ": it has no " + name);
    fn = reinterpret_cast<std::remove_reference_t<F>>(sym);
  }

 private:
  [[noreturn]] void fail(const std::string& why) const { throw Error(side_, why); }
  void* handle_ = nullptr;  // never closed: the library stays for the process's life
  const char* what_;
  Side side_;
};

// Finds the function of the same name as the member of `api` it is stored in.
#define MORVEX_FIND(library, api, name) (library).find((api).name, #name)

// Blocks every signal but SIGSYS (the confinement's trap) on this thread while it lives. Libraries
// that start threads of their own (libheif's tile decoders, libjxl's workers) make them inherit
// this mask, so that the signal handler that removes a half-written file keeps running on the main
// thread; a signal that arrives meanwhile is handled when this ends.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGSYS);  // the confinement's record of a refused open
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// A library's message on one line, without the line breaks some end with.
inline std::string one_line(const char* message, const char* fallback) {
  std::string why = message ? message : "";
  for (char& c : why)
    if (c == '\n' || c == '\r') c = ' ';
  while (!why.empty() && why.back() == ' ') why.pop_back();
  return why.empty() ? fallback : why;
}

// /dev/null for writing, opened once and kept: confine() opens it before confinement,
// after which no file may be opened.
inline int dev_null() {
  static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Sends standard error to /dev/null while it lives: Debian's libjxl prints a line of its
// source for every fault it meets, where morvex's own one-line message is to stand
// alone. Only the thread that decodes runs meanwhile.
class QuietStderr {
 public:
  QuietStderr() : saved_(fcntl(2, F_DUPFD_CLOEXEC, 3)) {
    if (dev_null() >= 0) dup2(dev_null(), 2);
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

}  // namespace morvex
