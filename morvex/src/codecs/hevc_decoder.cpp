// libheif's own HEVC decoder (libde265 behind its plugin) decodes a picture on one
// thread; libde265 itself can spread a picture's rows of coding blocks (written in
// parallel rows, as x265 and phones write them) and its deblocking over several. This
// hands libheif a decoder of the same library started with more threads, taking the
// place of its own. The decoded planes are copied out as libheif's own decoder does,
// with the colour description the stream's video usability information gives (range,
// matrix, primaries, transfer), which libheif converts by where the file has no colour
// box of its own; libheif still converts them to RGB, crops, turns and joins tiles.
#include "hevc_decoder.h"

#include <libde265/de265.h>
#include <libheif/heif_plugin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "loaded.h"
#include "parallel.h"

namespace morvex {

namespace {

struct De265Api {
  decltype(&::de265_new_decoder) de265_new_decoder;
  decltype(&::de265_free_decoder) de265_free_decoder;
  decltype(&::de265_start_worker_threads) de265_start_worker_threads;
  decltype(&::de265_push_NAL) de265_push_NAL;
  decltype(&::de265_flush_data) de265_flush_data;
  decltype(&::de265_decode) de265_decode;
  decltype(&::de265_get_next_picture) de265_get_next_picture;
  decltype(&::de265_get_error_text) de265_get_error_text;
  decltype(&::de265_isOK) de265_isOK;
  decltype(&::de265_get_chroma_format) de265_get_chroma_format;
  decltype(&::de265_get_image_width) de265_get_image_width;
  decltype(&::de265_get_image_height) de265_get_image_height;
  decltype(&::de265_get_bits_per_pixel) de265_get_bits_per_pixel;
  decltype(&::de265_get_image_plane) de265_get_image_plane;
  decltype(&::de265_get_image_full_range_flag) de265_get_image_full_range_flag;
  decltype(&::de265_get_image_colour_primaries) de265_get_image_colour_primaries;
  decltype(&::de265_get_image_transfer_characteristics) de265_get_image_transfer_characteristics;
  decltype(&::de265_get_image_matrix_coefficients) de265_get_image_matrix_coefficients;
};

const HeifApi* heif = nullptr;
De265Api de265{};
std::atomic<int> threads_each{1};
std::mutex stream_colours_lock;  // tiles are decoded side by side
std::optional<CodedColours> stream_colours;

heif_error ok() {
  return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}
heif_error broken(const char* why) {
  return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, why};
}

const char* plugin_name() {
  return "libde265 on several threads";
}

// Above the 100 libheif's own decoders declare, so this one is chosen.
int supports(heif_compression_format format) {
  return format == heif_compression_HEVC ? 120 : 0;
}

heif_error new_decoder(void** decoder) {
  de265_decoder_context* context = de265.de265_new_decoder();
  if (!context) return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "libde265"};
  // Without worker threads libde265 decodes on the caller's thread; one worker alone
  // only adds a hand-over.
  const int threads = threads_each.load();
  if (threads > 1) de265.de265_start_worker_threads(context, threads);
  *decoder = context;
  return ok();
}

void free_decoder(void* decoder) {
  de265.de265_free_decoder(static_cast<de265_decoder_context*>(decoder));
}

// libheif hands over the parameter sets and the picture's data as NAL units, each after
// its size in four bytes, big-endian.
heif_error push_data(void* decoder, const void* data, size_t size) {
  auto* context = static_cast<de265_decoder_context*>(decoder);
  const auto* p = static_cast<const uint8_t*>(data);
  while (size >= 4) {
    const size_t n = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
    if (n > size - 4) return broken("an HEVC NAL unit runs past its data");
    const de265_error e = de265.de265_push_NAL(context, p + 4, int(n), 0, nullptr);
    if (!de265.de265_isOK(e)) return broken(de265.de265_get_error_text(e));
    p += 4 + n;
    size -= 4 + n;
  }
  return size == 0 ? ok() : broken("an HEVC NAL unit's size is cut short");
}

// The stream's colour description on the decoded picture, as libheif's own decoder
// gives it: a stream without one says limited range and leaves the rest unspecified.
// A value libheif does not know stays unspecified.
heif_error describe_colours(const de265_image* picture, heif_image* image) {
  heif_color_profile_nclx* nclx = heif->heif_nclx_color_profile_alloc();
  if (!nclx) return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "libheif"};
  CodedColours c;
  c.primaries = de265.de265_get_image_colour_primaries(picture);
  c.transfer = de265.de265_get_image_transfer_characteristics(picture);
  c.matrix = de265.de265_get_image_matrix_coefficients(picture);
  c.full_range = de265.de265_get_image_full_range_flag(picture) != 0;
  {
    const std::lock_guard<std::mutex> hold(stream_colours_lock);
    stream_colours = c;
  }
  auto code = [](int value) { return uint16_t(std::clamp(value, 0, 0xFFFF)); };
  heif->heif_nclx_color_profile_set_color_primaries(nclx, code(c.primaries));
  heif->heif_nclx_color_profile_set_transfer_characteristics(nclx, code(c.transfer));
  heif->heif_nclx_color_profile_set_matrix_coefficients(nclx, code(c.matrix));
  nclx->full_range_flag = c.full_range ? 1 : 0;
  const heif_error e = heif->heif_image_set_nclx_color_profile(image, nclx);
  heif->heif_nclx_color_profile_free(nclx);
  return e;
}

// The decoded picture as libheif's planes: grey, or Y'CbCr at its chroma resolution.
heif_error copy_out(const de265_image* picture, heif_image** out) {
  const de265_chroma chroma = de265.de265_get_chroma_format(picture);
  const bool grey = chroma == de265_chroma_mono;
  const heif_chroma kind = grey                         ? heif_chroma_monochrome
                           : chroma == de265_chroma_420 ? heif_chroma_420
                           : chroma == de265_chroma_422 ? heif_chroma_422
                                                        : heif_chroma_444;
  const int w = de265.de265_get_image_width(picture, 0);
  const int h = de265.de265_get_image_height(picture, 0);
  heif_image* image = nullptr;
  heif_error e = heif->heif_image_create(
      w, h, grey ? heif_colorspace_monochrome : heif_colorspace_YCbCr, kind, &image);
  if (e.code != heif_error_Ok) return e;
  const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  for (int c = 0; c < (grey ? 1 : 3); ++c) {
    const int cw = de265.de265_get_image_width(picture, c);
    const int ch = de265.de265_get_image_height(picture, c);
    const int bits = de265.de265_get_bits_per_pixel(picture, c);
    int from_stride = 0;
    const uint8_t* from = de265.de265_get_image_plane(picture, c, &from_stride);
    if (cw <= 0 || ch <= 0 || bits < 1 || bits > 16 || !from) {
      heif->heif_image_release(image);
      return broken("libde265 gave no usable plane");
    }
    e = heif->heif_image_add_plane(image, channels[c], cw, ch, bits);
    int to_stride = 0;
    uint8_t* to = e.code == heif_error_Ok
                      ? heif->heif_image_get_plane(image, channels[c], &to_stride)
                      : nullptr;
    if (!to) {
      heif->heif_image_release(image);
      return e.code != heif_error_Ok ? e : broken("libheif gave no plane");
    }
    const size_t row = size_t(cw) * (bits > 8 ? 2 : 1);
    for (int y = 0; y < ch; ++y)
      std::memcpy(to + size_t(y) * size_t(to_stride), from + size_t(y) * size_t(from_stride), row);
  }
  e = describe_colours(picture, image);
  if (e.code != heif_error_Ok) {
    heif->heif_image_release(image);
    return e;
  }
  *out = image;
  return ok();
}

heif_error decode_image(void* decoder, heif_image** out) {
  auto* context = static_cast<de265_decoder_context*>(decoder);
  de265_error e = de265.de265_flush_data(context);
  if (!de265.de265_isOK(e)) return broken(de265.de265_get_error_text(e));
  int more = 1;
  while (more) {
    more = 0;
    e = de265.de265_decode(context, &more);
    if (const de265_image* picture = de265.de265_get_next_picture(context)) {
      try {
        return copy_out(picture, out);
      } catch (const std::bad_alloc&) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "libde265"};
      }
    }
    if (!de265.de265_isOK(e) && e != DE265_ERROR_WAITING_FOR_INPUT_DATA)
      return broken(de265.de265_get_error_text(e));
  }
  return broken("the HEVC data holds no picture");
}

// Version 1 of libheif's plugin interface: the later fields are not read.
const heif_decoder_plugin plugin = {1,           plugin_name,  nullptr,   nullptr,      supports,
                                    new_decoder, free_decoder, push_data, decode_image, nullptr,
                                    nullptr};

}  // namespace

void use_threaded_hevc_decoder(const HeifApi& api) {
  // libheif links libde265, so it is loaded already and this only finds it.
  void* library = dlopen("libde265.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!library || !api.heif_register_decoder_plugin) return;
  De265Api a{};
  bool found = true;
  auto find = [&](auto& fn, const char* name) {
    void* sym = dlsym(library, name);
    found = found && sym;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  find(a.de265_new_decoder, "de265_new_decoder");
  find(a.de265_free_decoder, "de265_free_decoder");
  find(a.de265_start_worker_threads, "de265_start_worker_threads");
  find(a.de265_push_NAL, "de265_push_NAL");
  find(a.de265_flush_data, "de265_flush_data");
  find(a.de265_decode, "de265_decode");
  find(a.de265_get_next_picture, "de265_get_next_picture");
  find(a.de265_get_error_text, "de265_get_error_text");
  find(a.de265_isOK, "de265_isOK");
  find(a.de265_get_chroma_format, "de265_get_chroma_format");
  find(a.de265_get_image_width, "de265_get_image_width");
  find(a.de265_get_image_height, "de265_get_image_height");
  find(a.de265_get_bits_per_pixel, "de265_get_bits_per_pixel");
  find(a.de265_get_image_plane, "de265_get_image_plane");
  find(a.de265_get_image_full_range_flag, "de265_get_image_full_range_flag");
  find(a.de265_get_image_colour_primaries, "de265_get_image_colour_primaries");
  find(a.de265_get_image_transfer_characteristics, "de265_get_image_transfer_characteristics");
  find(a.de265_get_image_matrix_coefficients, "de265_get_image_matrix_coefficients");
  if (!found) return;  // libheif's own decoder stays
  de265 = a;
  heif = &api;
  api.heif_register_decoder_plugin(&plugin);
}

std::optional<CodedColours> last_hevc_stream_colours() {
  const std::lock_guard<std::mutex> hold(stream_colours_lock);
  return stream_colours;
}

void forget_hevc_stream_colours() {
  const std::lock_guard<std::mutex> hold(stream_colours_lock);
  stream_colours.reset();
}

void set_hevc_threads(int threads) {
  threads_each.store(std::max(1, threads));
}

}  // namespace morvex
