// libpng's set-up shared by the PNG reader and writer: its errors come back to our code
// as a message and a false return, never as a longjmp through our frames.
#pragma once

#include <png.h>

#include <csetjmp>
#include <string>

namespace morvex {

// libpng's error callback: keeps the message where png_get_error_ptr() points (a
// std::string) and returns to the setjmp of guarded().
void png_failed(png_structp png, png_const_charp message);
void png_warned(png_structp png, png_const_charp message);

// Runs libpng calls so that their errors come back here as false. Only libpng frames and
// the trivial lambda lie between setjmp and longjmp.
template <class F>
bool guarded(png_structp png, F&& call) {
  if (setjmp(png_jmpbuf(png))) return false;
  call();
  return true;
}

}  // namespace morvex
