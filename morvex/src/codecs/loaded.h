// Libraries opened with dlopen() when a picture first needs them, so that every other
// picture's conversion starts without loading them (libheif with its HEVC and AV1 codecs,
// libjxl, librsvg with cairo and GLib cost milliseconds to map).
#pragma once

#include <dlfcn.h>
#include <signal.h>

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

// Blocks every signal on this thread while it lives. Libraries that start threads of their
// own (libheif's tile decoders, libjxl's workers) make them inherit this mask, so that the
// signal handler that removes a half-written file keeps running on the main thread; a
// signal that arrives meanwhile is handled when this ends.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace morvex
