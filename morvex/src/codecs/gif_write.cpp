// GIF writing through giflib: each frame's palette made by libimagequant, dithered; a
// pixel less than half opaque is transparent. An animation written to GIF keeps every
// frame (each a whole canvas with its own palette), its timing and its loop count.
#include <gif_lib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codecs.h"
#include "parallel.h"
#include "quantise.h"

namespace morvex {

namespace {

int write_bytes(GifFileType* gif, const GifByteType* data, int n) {
  auto* sink = static_cast<Sink*>(gif->UserData);
  sink->write(data, size_t(std::max(n, 0)));
  return sink->ok() ? n : 0;
}

struct Writer {
  GifFileType* gif = nullptr;
  ~Writer() {
    int error;
    if (gif) EGifCloseFile(gif, &error);
  }
};

void put_frame(GifFileType* gif, const Paletted& p, int duration_ms, bool animated, Sink& sink) {
  auto broken = [&] {
    sink.check();
    const char* why = GifErrorString(gif->Error);
    fail_write(std::string("GIF encoder: ") + (why ? why : "failed"));
  };
  if (animated || p.transparent >= 0) {
    GraphicsControlBlock gcb{};
    // Each frame is a whole canvas: what it leaves transparent must not show the last.
    gcb.DisposalMode = animated ? DISPOSE_BACKGROUND : DISPOSAL_UNSPECIFIED;
    // In hundredths of a second, sixteen bits: a longer frame is shown as long as GIF allows.
    gcb.DelayTime = std::clamp((duration_ms + 5) / 10, 0, 65535);
    gcb.TransparentColor = p.transparent >= 0 ? p.transparent : NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), ext) == GIF_ERROR) broken();
  }
  // The palette's length must be a power of two.
  int size = 2;
  while (size < int(p.colours())) size *= 2;
  std::vector<GifColorType> colours(size_t(size), GifColorType{0, 0, 0});
  for (size_t i = 0; i < p.colours(); ++i)
    colours[i] = {p.rgb[3 * i], p.rgb[3 * i + 1], p.rgb[3 * i + 2]};
  ColorMapObject* map = GifMakeMapObject(size, colours.data());
  if (!map) throw std::bad_alloc();
  const int put = EGifPutImageDesc(gif, 0, 0, int(p.width), int(p.height), false, map);
  GifFreeMapObject(map);
  if (put == GIF_ERROR) broken();
  for (uint32_t y = 0; y < p.height; ++y) {
    auto* line = const_cast<GifPixelType*>(&p.indices[size_t(p.width) * y]);
    if (EGifPutLine(gif, line, int(p.width)) == GIF_ERROR) broken();
  }
}

}  // namespace

void write_gif(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget) {
  const Layout& l = rows.layout();
  int error = 0;
  Writer w{EGifOpen(&sink, write_bytes, &error)};
  if (!w.gif) throw std::bad_alloc();
  GifFileType* gif = w.gif;
  auto broken = [&] {
    sink.check();
    const char* why = GifErrorString(gif->Error);
    fail_write(std::string("GIF encoder: ") + (why ? why : "failed"));
  };
  const bool animated = bool(settings.next_frame);
  EGifSetGifVersion(gif, true);
  if (EGifPutScreenDesc(gif, int(l.width), int(l.height), 8, 0, nullptr) == GIF_ERROR) broken();
  if (animated && settings.loop_count != 1) {  // no loop block: played once
    // GIF counts the repeats after the first showing, 0 for ever.
    const int repeats = settings.loop_count == 0 ? 0 : std::min(settings.loop_count - 1, 65535);
    const uint8_t loop[] = {1, uint8_t(repeats), uint8_t(repeats >> 8)};
    if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_ERROR ||
        EGifPutExtensionBlock(gif, 3, loop) == GIF_ERROR ||
        EGifPutExtensionTrailer(gif) == GIF_ERROR)
      broken();
  }
  RowSource* frame = &rows;
  int duration = settings.first_duration_ms;
  if (!animated) {
    Budget scratch(budget.left());
    put_frame(gif, quantise(*frame, scratch), duration, animated, sink);
  }
  // An animation's frames are reduced a batch at a time side by side, each on one thread
  // (libimagequant spends most of an animation's time): as many at once as the worker
  // threads, and as half of what the budget has left holds; then written in order.
  // Every frame is the first one's size.
  const size_t each = quantise_bytes(uint64_t(l.width) * l.height);
  const size_t batch = std::clamp<size_t>(budget.left() / 2 / std::max<size_t>(each, 1), 1,
                                          std::max<size_t>(1, worker_count()));
  Workers workers;
  while (animated && frame) {
    Budget scratch(budget.left());  // each batch's buffers are gone before the next
    std::vector<Rgba> pictures;
    std::vector<int> durations;
    while (frame && pictures.size() < batch) {
      pictures.push_back(rgba_of(*frame, scratch));
      durations.push_back(duration);
      frame = settings.next_frame(duration);
    }
    std::vector<Paletted> reduced(pictures.size());
    const int threads = pictures.size() > 1 ? 1 : openmp_threads();
    workers.run(pictures.size(), [&](size_t k) { reduced[k] = quantise(pictures[k], threads); });
    for (size_t k = 0; k < reduced.size(); ++k)
      put_frame(gif, reduced[k], durations[k], animated, sink);
  }
  error = 0;
  const int closed = EGifCloseFile(gif, &error);
  w.gif = nullptr;
  sink.check();
  if (closed == GIF_ERROR) {
    const char* why = GifErrorString(error);
    fail_write(std::string("GIF encoder: ") + (why ? why : "failed"));
  }
}

}  // namespace morvex
