/*
 * Connects libtiff's client I/O to bytes in memory or to a Sink. Both openers pass their object as
 * the handle libtiff gives back to the callbacks, so it and the messages must outlive the TIFF.
 * The first error's text is kept for the caller to raise; warnings are dropped.
 */
#include "tiff_io.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace morvex {

namespace {

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<TiffMessages*>(user);
  // Later errors leave the first in place; text past 511 characters is cut.
  if (m && m->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    m->error = std::string(module ? module : "libtiff") + ": " + text;
  }
  // 1 tells libtiff the message is handled, so its global handler prints nothing.
  return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

tmsize_t mem_read(thandle_t h, void* out, tmsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  if (n < 0 || m->at >= m->bytes.size()) return 0;
  // A read near the end comes back short: at 90 of 100 bytes, asking for 20 gives 10.
  const uint64_t k = std::min<uint64_t>(uint64_t(n), m->bytes.size() - m->at);
  std::memcpy(out, m->bytes.data() + m->at, k);
  m->at += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) {
  return -1;
}
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
  // Unsigned wrap makes backward moves work: from 100, an offset of -8 gives 92. A position past
  // the end is kept, and mem_read then returns 0.
  m->at = base + off;
  return m->at;
}
// The caller owns the bytes or Sink; write_tiff still checks its sink after closing the TIFF.
int no_close(thandle_t) {
  return 0;
}
toff_t mem_size(thandle_t h) {
  return static_cast<TiffMemory*>(h)->bytes.size();
}
int mem_map(thandle_t h, void** base, toff_t* size) {
  auto* m = static_cast<TiffMemory*>(h);
  *base = const_cast<uint8_t*>(m->bytes.data());
  *size = m->bytes.size();
  return 1;
}
void no_unmap(thandle_t, void*, toff_t) {}

tmsize_t sink_read(thandle_t h, void* out, tmsize_t n) {
  return static_cast<tmsize_t>(static_cast<Sink*>(h)->read(out, size_t(n)));
}
tmsize_t sink_write(thandle_t h, void* data, tmsize_t n) {
  auto* s = static_cast<Sink*>(h);
  s->write(data, size_t(n));
  // The sink holds its failure as state, so it is asked after the write.
  return s->ok() ? n : -1;
}
toff_t sink_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Sink*>(h);
  uint64_t base = whence == SEEK_CUR ? s->tell() : whence == SEEK_END ? s->size() : 0;
  s->seek(base + off);
  return s->tell();
}
toff_t sink_size(thandle_t h) {
  return static_cast<Sink*>(h)->size();
}
int no_map(thandle_t, void**, toff_t*) {
  return 0;
}

struct Options {
  TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
  explicit Options(TiffMessages& messages) {
    TIFFOpenOptionsSetErrorHandlerExtR(o, on_error, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(o, on_warning, nullptr);
  }
  // Freeing these once the TIFF is open is fine, as libtiff copies the settings into it.
  ~Options() { TIFFOpenOptionsFree(o); }
};

}  // namespace

TIFF* open_tiff_memory(TiffMemory& memory, TiffMessages& messages, size_t max_alloc) {
  Options options(messages);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.o, static_cast<tmsize_t>(max_alloc));
  return TIFFClientOpenExt("TIFF", "rm", &memory, mem_read, mem_write, mem_seek, no_close, mem_size,
                           mem_map, no_unmap, options.o);
}

TIFF* open_tiff_sink(Sink& sink, TiffMessages& messages) {
  Options options(messages);
  return TIFFClientOpenExt("OUT", "w", &sink, sink_read, sink_write, sink_seek, no_close, sink_size,
                           no_map, no_unmap, options.o);
}

}  // namespace morvex
