// WebP writing through libwebp: lossy at quality Q, lossless at Q 100. An animation
// written to WebP keeps every frame and its timing (libwebp's animation encoder, which
// also stores only what changes from frame to frame). A colour profile and an EXIF block
// go into the extended format's chunks.
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs.h"
#include "parallel.h"

namespace morvex {

namespace {

// The rows as RGB or RGBA, as libwebp imports them (grey widened).
std::vector<uint8_t> rgb_rows(RowSource& rows, int channels) {
  const Layout& l = rows.layout();
  std::vector<uint8_t> out(size_t(l.width) * channels * l.height);
  uint8_t* o = out.data();
  for (uint32_t y = 0; y < l.height; ++y) {
    const uint8_t* p = rows.next_row();
    if (!l.is_grey() && l.channels == channels) {
      std::memcpy(o, p, l.row_bytes());
      o += l.row_bytes();
      continue;
    }
    for (uint32_t x = 0; x < l.width; ++x, p += l.channels, o += channels) {
      const bool grey = l.is_grey();
      o[0] = p[0], o[1] = grey ? p[0] : p[1], o[2] = grey ? p[0] : p[2];
      if (channels == 4) o[3] = l.has_alpha() ? p[l.channels - 1] : 255;
    }
  }
  return out;
}

int sink_writer(const uint8_t* data, size_t size, const WebPPicture* picture) {
  auto* sink = static_cast<Sink*>(picture->custom_ptr);
  sink->write(data, size);
  return sink->ok() ? 1 : 0;
}

struct WebpPicture {
  WebPPicture p;
  WebpPicture() {
    if (!WebPPictureInit(&p)) throw std::bad_alloc();
  }
  ~WebpPicture() { WebPPictureFree(&p); }
};

// Fills `picture` from the rows; alpha only where the picture has it.
void import(WebpPicture& picture, RowSource& rows, bool alpha) {
  const Layout& l = rows.layout();
  picture.p.use_argb = 1;
  picture.p.width = int(l.width);
  picture.p.height = int(l.height);
  const int channels = alpha ? 4 : 3;
  const std::vector<uint8_t> pixels = rgb_rows(rows, channels);
  const int stride = int(l.width) * channels;
  const int ok = alpha ? WebPPictureImportRGBA(&picture.p, pixels.data(), stride)
                       : WebPPictureImportRGB(&picture.p, pixels.data(), stride);
  if (!ok) throw std::bad_alloc();
}

// `threads` says whether libwebp may work on threads of its own (two at most: the alpha
// plane's and one analysing beside the calling thread).
WebPConfig config_for(int quality, const ThreadLease& threads) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw std::bad_alloc();
  config.lossless = quality >= 100;
  // For lossless, quality is the effort spent; 75 is libwebp's default.
  config.quality = quality >= 100 ? 75.0f : float(quality);
  config.method = 4;
  config.thread_level = threads.count() >= 2;
  return config;
}

[[noreturn]] void broken(Sink& sink, const std::string& why) {
  sink.check();
  fail_write("WebP encoder: " + why);
}

bool has_metadata(const WriteSettings& settings) {
  return !settings.profile.empty() || !settings.exif.empty();
}

// Writes an encoded WebP with the colour profile and the EXIF block added as the extended
// format's chunks (libwebpmux), or as it is when there are none.
void write_with_metadata(const WebPData& encoded, const WriteSettings& settings, Sink& sink) {
  if (!has_metadata(settings)) {
    sink.write(encoded.bytes, encoded.size);
    return;
  }
  struct Mux {
    WebPMux* m;
    ~Mux() {
      if (m) WebPMuxDelete(m);
    }
  } mux{WebPMuxCreate(&encoded, 0)};
  if (!mux.m) broken(sink, "cannot add the colour profile or EXIF");
  const WebPData icc{settings.profile.data(), settings.profile.size()};
  const WebPData exif{settings.exif.data(), settings.exif.size()};
  if ((icc.size && WebPMuxSetChunk(mux.m, "ICCP", &icc, 0) != WEBP_MUX_OK) ||
      (exif.size && WebPMuxSetChunk(mux.m, "EXIF", &exif, 0) != WEBP_MUX_OK))
    broken(sink, "cannot add the colour profile or EXIF");
  WebPData out;
  WebPDataInit(&out);
  if (WebPMuxAssemble(mux.m, &out) != WEBP_MUX_OK) broken(sink, "cannot assemble the file");
  sink.write(out.bytes, out.size);
  WebPDataClear(&out);
}

void write_animation(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget) {
  const Layout& l = rows.layout();
  WebPAnimEncoderOptions options;
  if (!WebPAnimEncoderOptionsInit(&options)) throw std::bad_alloc();
  options.anim_params.loop_count = std::min(settings.loop_count, 65535);  // sixteen bits
  // The encoder keeps a few canvases of its own, and the frames it has encoded.
  budget.take(mul_size(mul_size(l.width, l.height), 4 * 4), "writing this WebP animation");
  struct Encoder {
    WebPAnimEncoder* e;
    ~Encoder() {
      if (e) WebPAnimEncoderDelete(e);
    }
  } enc{WebPAnimEncoderNew(int(l.width), int(l.height), &options)};
  if (!enc.e) throw std::bad_alloc();
  const ThreadLease threads(2);
  const WebPConfig config = config_for(settings.quality, threads);
  uint32_t at_ms = 0;
  RowSource* frame = &rows;
  int duration = settings.first_duration_ms;
  while (frame) {
    WebpPicture picture;
    import(picture, *frame, true);
    if (!WebPAnimEncoderAdd(enc.e, &picture.p, int(at_ms), &config))
      broken(sink, WebPAnimEncoderGetError(enc.e));
    // Frames are placed by their start times, ints that libwebp takes modulo 2^32 (a long
    // animation's pass INT_MAX): counted here without a sign, each frame at most WebP's
    // 24 bits of milliseconds.
    at_ms += uint32_t(std::clamp(duration, 0, 0xFFFFFF));
    frame = settings.next_frame(duration);
  }
  if (!WebPAnimEncoderAdd(enc.e, nullptr, int(at_ms), nullptr))  // the last frame's end
    broken(sink, WebPAnimEncoderGetError(enc.e));
  WebPData out;
  WebPDataInit(&out);
  if (!WebPAnimEncoderAssemble(enc.e, &out)) broken(sink, WebPAnimEncoderGetError(enc.e));
  struct Clear {
    WebPData* d;
    ~Clear() { WebPDataClear(d); }
  } clear{&out};
  write_with_metadata(out, settings, sink);
  sink.check();
}

}  // namespace

void write_webp(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget) {
  if (settings.next_frame) return write_animation(rows, settings, sink, budget);
  const Layout& l = rows.layout();
  // Our RGB(A) copy, libwebp's ARGB picture and its YUV planes.
  budget.take(mul_size(mul_size(l.width, l.height), 4 * 3), "writing this WebP");
  WebpPicture picture;
  import(picture, rows, l.has_alpha());
  // Straight to the sink, or into memory first where chunks are to be added.
  struct Memory {
    WebPMemoryWriter w;
    Memory() { WebPMemoryWriterInit(&w); }
    ~Memory() { WebPMemoryWriterClear(&w); }
  } memory;
  if (has_metadata(settings)) {
    // The encoded file and the copy with its chunks added: a few bytes a pixel at most.
    budget.take(mul_size(mul_size(l.width, l.height), 4), "writing this WebP");
    picture.p.writer = WebPMemoryWrite;
    picture.p.custom_ptr = &memory.w;
  } else {
    picture.p.writer = sink_writer;
    picture.p.custom_ptr = &sink;
  }
  const ThreadLease threads(2);
  const WebPConfig config = config_for(settings.quality, threads);
  if (!WebPEncode(&config, &picture.p)) {
    if (picture.p.error_code == VP8_ENC_ERROR_BAD_WRITE) sink.check();
    broken(sink, "error " + std::to_string(int(picture.p.error_code)));
  }
  if (has_metadata(settings)) write_with_metadata({memory.w.mem, memory.w.size}, settings, sink);
  sink.check();
}

}  // namespace morvex
