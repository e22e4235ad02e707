/*
 * Keeps the text of libpng's errors and drops its warnings.
 */
#include "png_libpng.h"

namespace morvex {

void png_failed(png_structp png, png_const_charp message) {
  auto* why = static_cast<std::string*>(png_get_error_ptr(png));
  *why = message;
  // An error handler must not return to libpng.
  png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

}  // namespace morvex
