// libpng reading from bytes in memory, for the targets that compare with libpng.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzzing {

struct PngBytes {
  const uint8_t* data;
  size_t size, at;
};

// libpng's read callback over a PngBytes: reading past the end is an error of the file.
inline void read_png_bytes(png_structp png, png_bytep out, size_t n) {
  auto* in = static_cast<PngBytes*>(png_get_io_ptr(png));
  if (n > in->size - in->at) png_error(png, "truncated");
  std::memcpy(out, in->data + in->at, n);
  in->at += n;
}

}  // namespace fuzzing
