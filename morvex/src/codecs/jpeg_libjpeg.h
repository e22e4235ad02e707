// libjpeg's set-up shared by the JPEG reader and writer: its errors come back to our code
// as a message and a false return.
#pragma once

#include <csetjmp>
#include <cstdio>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace morvex {

struct Failure {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's error_exit: formats the message into the Failure and jumps back to guarded().
[[noreturn]] void jpeg_failed(j_common_ptr c);

// Runs libjpeg calls so that its errors come back here as false. Only libjpeg frames
// and the trivial lambda lie between setjmp and longjmp.
template <class F>
bool guarded(Failure& f, F&& call) {
  if (setjmp(f.jump)) return false;
  call();
  return true;
}

}  // namespace morvex
