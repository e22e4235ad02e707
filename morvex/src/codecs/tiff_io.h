// libtiff's set-up, shared by the TIFF reader and writer: a TIFF over the bytes of a file
// in memory, or over a Sink, with libtiff's messages caught rather than printed.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>

#include "codecs.h"

namespace morvex {

// libtiff's first error message, for ours.
struct TiffMessages {
  std::string error;
  std::string or_else(const char* fallback) const { return error.empty() ? fallback : error; }
};

// Closes the TIFF it holds, also when a constructor fails half way.
struct TiffHandle {
  TIFF* tif = nullptr;
  TiffHandle() = default;
  explicit TiffHandle(TIFF* t) : tif(t) {}
  TiffHandle(const TiffHandle&) = delete;
  TiffHandle& operator=(const TiffHandle&) = delete;
  ~TiffHandle() { close(); }
  void close() {
    if (tif) TIFFClose(tif);
    tif = nullptr;
  }
};

// Where a TIFF being read stands in its file's bytes.
struct TiffMemory {
  Bytes bytes;
  uint64_t at = 0;
};

// Opens `memory` for reading (memory-mapped, so strips are not copied); no single
// allocation of libtiff's (a strip's compressed bytes, say) may pass `max_alloc`, whatever
// the file claims. Null when libtiff refuses the file; `messages` says why.
TIFF* open_tiff_memory(TiffMemory& memory, TiffMessages& messages, size_t max_alloc);

// Opens `sink` for writing.
TIFF* open_tiff_sink(Sink& sink, TiffMessages& messages);

}  // namespace morvex
