// HEIC (HEVC through x265) and AVIF (AV1 through aom) writing through libheif, opened when
// such a picture is written. Q is the encoder's quality, 1-100; from 90 up the colour
// is kept at full resolution (4:4:4), as the JPEG writer does.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs.h"
#include "heif_api.h"
#include "loaded.h"
#include "parallel.h"

namespace morvex {

namespace {

heif_error write_to_sink(heif_context*, const void* data, size_t size, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  sink->write(data, size);
  return {sink->ok() ? heif_error_Ok : heif_error_Encoding_error, heif_suberror_Unspecified,
          sink->ok() ? "" : "cannot write"};
}

void write_heif(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget,
                heif_compression_format format, const char* what) {
  const HeifApi& api = heif_api(Side::kWrite);
  HeifObjects o(api);
  auto check = [&](const heif_error& e) {
    if (e.code != heif_error_Ok) {
      sink.check();
      fail_write(std::string(what) + " encoder: " + heif_message(e));
    }
  };
  const Layout& l = rows.layout();
  const bool alpha = l.has_alpha();
  const int channels = alpha ? 4 : 3;
  // The picture handed to libheif, its YCbCr planes, and the encoder's own copies.
  budget.take(mul_size(mul_size(l.width, l.height), size_t(channels) * 3), "writing this picture");
  o.context = api.heif_context_alloc();
  if (!o.context) throw std::bad_alloc();
  check(api.heif_image_create(int(l.width), int(l.height), heif_colorspace_RGB,
                              alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                              &o.image));
  check(
      api.heif_image_add_plane(o.image, heif_channel_interleaved, int(l.width), int(l.height), 8));
  int stride = 0;
  uint8_t* plane = api.heif_image_get_plane(o.image, heif_channel_interleaved, &stride);
  if (!plane) throw std::bad_alloc();
  for (uint32_t y = 0; y < l.height; ++y) {
    const uint8_t* p = rows.next_row();
    uint8_t* out = plane + size_t(stride) * y;
    if (!l.is_grey()) {
      std::memcpy(out, p, l.row_bytes());
      continue;
    }
    for (uint32_t x = 0; x < l.width; ++x, p += l.channels, out += channels) {
      out[0] = out[1] = out[2] = p[0];
      if (alpha) out[3] = p[1];
    }
  }
  if (!settings.profile.empty())
    check(api.heif_image_set_raw_color_profile(o.image, "prof", settings.profile.data(),
                                               settings.profile.size()));
  check(api.heif_context_get_encoder_for_format(o.context, format, &o.encoder));
  check(api.heif_encoder_set_lossy_quality(o.encoder, settings.quality));
  // Speed settings of each encoder (the other's names are refused, harmlessly): a
  // middle way between size and time.
  api.heif_encoder_set_parameter_string(o.encoder, "preset", "fast");  // x265
  api.heif_encoder_set_parameter_integer(o.encoder, "speed", 7);       // aom
  api.heif_encoder_set_parameter_string(o.encoder, "chroma",
                                        settings.quality >= 90 ? "444" : "420");
  // The encoders' threads, within the helper places free: aom works on the calling
  // thread with one; x265 always encodes on a thread of its own (its frame thread), beside
  // a pool of the others.
  const ThreadLease helpers(worker_count() - 1);
  api.heif_encoder_set_parameter_integer(o.encoder, "threads", int(helpers.count()) + 1);  // aom
  const std::string pools = helpers.count() >= 2 ? std::to_string(helpers.count() - 1) : "none";
  api.heif_encoder_set_parameter_string(o.encoder, "x265:pools", pools.c_str());
  api.heif_encoder_set_parameter_string(o.encoder, "x265:frame-threads", "1");
  api.heif_encoder_set_parameter_string(o.encoder, "x265:lookahead-threads", "0");
  {
    SignalsBlocked quiet;  // the encoders start threads of their own
    check(api.heif_context_encode_image(o.context, o.image, o.encoder, nullptr, &o.handle));
  }
  // libheif puts the block into an Exif item, after the offset of its TIFF header.
  if (!settings.exif.empty())
    check(api.heif_context_add_exif_metadata(o.context, o.handle, settings.exif.data(),
                                             int(settings.exif.size())));
  heif_writer writer{1, write_to_sink};
  check(api.heif_context_write(o.context, &writer, &sink));
  sink.check();
}

}  // namespace

void write_heic(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget) {
  write_heif(rows, settings, sink, budget, heif_compression_HEVC, "HEIC");
}

void write_avif(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget) {
  write_heif(rows, settings, sink, budget, heif_compression_AV1, "AVIF");
}

}  // namespace morvex
