// libheif 1.15's AV1 decoder hands libheif the first picture dav1d outputs. A layered AV1
// picture (spatial layers, as a layered AVIF holds) decodes to one picture a layer, the
// first its smallest, so libheif would give the base layer, not the one the file selects
// (its a1op and lsel properties; without lsel, the highest). This decoder, the same
// dav1d, collects every layer's picture and hands libheif the selected one, its planes
// copied out with the colour description of its sequence header as libheif's own decoder
// does. libheif still converts it to RGB, crops and turns it. It decodes pictures of one
// layer too, so that dav1d works on the threads morvex allows, not on one a CPU.
#include "av1_layers.h"

#include <dav1d/dav1d.h>
#include <libheif/heif_plugin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "loaded.h"
#include "parallel.h"

namespace morvex {

namespace {

struct Dav1dApi {
  decltype(&::dav1d_default_settings) dav1d_default_settings;
  decltype(&::dav1d_open) dav1d_open;
  decltype(&::dav1d_close) dav1d_close;
  decltype(&::dav1d_send_data) dav1d_send_data;
  decltype(&::dav1d_get_picture) dav1d_get_picture;
  decltype(&::dav1d_picture_unref) dav1d_picture_unref;
  decltype(&::dav1d_data_wrap) dav1d_data_wrap;
  decltype(&::dav1d_data_unref) dav1d_data_unref;
};

const HeifApi* heif = nullptr;
Dav1dApi dav1d{};
std::atomic<bool> armed{false};
std::atomic<int> chosen_point{0};
std::atomic<uint32_t> chosen_layer{kHighestLayer};

heif_error ok() {
  return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}
heif_error broken(const char* why) {
  return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, why};
}

const char* plugin_name() {
  return "dav1d, the layer the file selects";
}

// Above every priority libheif's own AV1 decoders declare (dav1d's is above 120) while a
// HEIF picture is decoded, so this one is chosen then; never otherwise.
int supports(heif_compression_format format) {
  return format == heif_compression_AV1 && armed.load() ? 200 : 0;
}

// The coded data libheif hands over, kept until the picture is decoded.
struct Decoder {
  std::vector<uint8_t> data;
};

heif_error new_decoder(void** decoder) {
  try {
    *decoder = new Decoder;
  } catch (const std::bad_alloc&) {
    return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "dav1d"};
  }
  return ok();
}

void free_decoder(void* decoder) {
  delete static_cast<Decoder*>(decoder);
}

heif_error push_data(void* decoder, const void* data, size_t size) {
  auto& d = *static_cast<Decoder*>(decoder);
  try {
    const auto* p = static_cast<const uint8_t*>(data);
    d.data.insert(d.data.end(), p, p + size);
  } catch (const std::bad_alloc&) {
    return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "dav1d"};
  }
  return ok();
}

// A dav1d context and the one picture kept of those it output, released together.
struct Decoding {
  Dav1dContext* context = nullptr;
  Dav1dPicture kept{};
  bool has_kept = false;
  ~Decoding() {
    if (has_kept) dav1d.dav1d_picture_unref(&kept);
    if (context) dav1d.dav1d_close(&context);
  }
};

int layer_of(const Dav1dPicture& p) {
  return p.frame_hdr ? p.frame_hdr->spatial_id : 0;
}

// The picture's planes and colour description as libheif's.
heif_error copy_out(const Dav1dPicture& picture, heif_image** out) {
  const Dav1dPictureParameters& p = picture.p;
  const bool grey = p.layout == DAV1D_PIXEL_LAYOUT_I400;
  const heif_chroma kind = grey                                  ? heif_chroma_monochrome
                           : p.layout == DAV1D_PIXEL_LAYOUT_I420 ? heif_chroma_420
                           : p.layout == DAV1D_PIXEL_LAYOUT_I422 ? heif_chroma_422
                                                                 : heif_chroma_444;
  if (p.w <= 0 || p.h <= 0 || p.bpc < 8 || p.bpc > 12)
    return broken("dav1d gave no usable picture");
  heif_image* image = nullptr;
  heif_error e = heif->heif_image_create(
      p.w, p.h, grey ? heif_colorspace_monochrome : heif_colorspace_YCbCr, kind, &image);
  if (e.code != heif_error_Ok) return e;
  const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  const int across = kind == heif_chroma_444 ? 0 : 1, down = kind == heif_chroma_420 ? 1 : 0;
  for (int c = 0; c < (grey ? 1 : 3); ++c) {
    const int cw = c == 0 ? p.w : (p.w + across) >> across;
    const int ch = c == 0 ? p.h : (p.h + down) >> down;
    e = heif->heif_image_add_plane(image, channels[c], cw, ch, p.bpc);
    int to_stride = 0;
    uint8_t* to = e.code == heif_error_Ok
                      ? heif->heif_image_get_plane(image, channels[c], &to_stride)
                      : nullptr;
    const auto* from = static_cast<const uint8_t*>(picture.data[c]);
    if (!to || !from) {
      heif->heif_image_release(image);
      return e.code != heif_error_Ok ? e : broken("no plane to copy");
    }
    const ptrdiff_t from_stride = picture.stride[c == 0 ? 0 : 1];
    const size_t row = size_t(cw) * (p.bpc > 8 ? 2 : 1);
    for (int y = 0; y < ch; ++y)
      std::memcpy(to + size_t(y) * size_t(to_stride), from + ptrdiff_t(y) * from_stride, row);
  }
  if (const Dav1dSequenceHeader* seq = picture.seq_hdr) {
    if (heif_color_profile_nclx* nclx = heif->heif_nclx_color_profile_alloc()) {
      heif->heif_nclx_color_profile_set_color_primaries(nclx, uint16_t(seq->pri));
      heif->heif_nclx_color_profile_set_transfer_characteristics(nclx, uint16_t(seq->trc));
      heif->heif_nclx_color_profile_set_matrix_coefficients(nclx, uint16_t(seq->mtrx));
      nclx->full_range_flag = seq->color_range ? 1 : 0;
      e = heif->heif_image_set_nclx_color_profile(image, nclx);
      heif->heif_nclx_color_profile_free(nclx);
      if (e.code != heif_error_Ok) {
        heif->heif_image_release(image);
        return e;
      }
    }
  }
  *out = image;
  return ok();
}

void no_free(const uint8_t*, void*) {}

heif_error decode_image(void* decoder, heif_image** out) {
  auto& d = *static_cast<Decoder*>(decoder);
  Dav1dSettings settings;
  dav1d.dav1d_default_settings(&settings);
  // dav1d works on threads of its own only from two up, the calling thread waiting.
  ThreadLease lease(worker_count() - 1);
  settings.n_threads = lease.count() >= 2 ? int(lease.count()) : 1;
  settings.max_frame_delay = 1;
  settings.operating_point = std::clamp(chosen_point.load(), 0, 31);
  settings.all_layers = 1;  // every layer's picture, to choose from
  if (d.data.empty()) return broken("the AV1 picture holds no data");
  Decoding run;
  if (dav1d.dav1d_open(&run.context, &settings) < 0) return broken("dav1d cannot start");
  Dav1dData data{};
  if (dav1d.dav1d_data_wrap(&data, d.data.data(), d.data.size(), no_free, nullptr) < 0)
    return broken("dav1d takes no data");
  // Each picture as it comes out, only the one selected kept: the first of the selected
  // layer, or the last of the highest, so that data of many frames holds one at a time.
  const uint32_t layer = chosen_layer.load();
  auto take_pictures = [&]() -> bool {
    for (;;) {
      Dav1dPicture picture{};
      const int r = dav1d.dav1d_get_picture(run.context, &picture);
      if (r == DAV1D_ERR(EAGAIN)) return true;
      if (r < 0) return false;
      const bool better = layer == kHighestLayer
                              ? !run.has_kept || layer_of(picture) >= layer_of(run.kept)
                              : !run.has_kept && uint32_t(layer_of(picture)) == layer;
      if (!better) {
        dav1d.dav1d_picture_unref(&picture);
        continue;
      }
      if (run.has_kept) dav1d.dav1d_picture_unref(&run.kept);
      run.kept = picture;
      run.has_kept = true;
    }
  };
  while (data.sz > 0) {
    const int r = dav1d.dav1d_send_data(run.context, &data);
    if (r < 0 && r != DAV1D_ERR(EAGAIN)) break;
    if (!take_pictures()) break;
  }
  // What dav1d did not take (it releases what it takes whole); nothing to release is
  // no fault.
  dav1d.dav1d_data_unref(&data);
  take_pictures();  // what the decoder holds once the data has gone
  if (!run.has_kept) return broken("the AV1 data holds no picture of the layer the file selects");
  try {
    return copy_out(run.kept, out);
  } catch (const std::bad_alloc&) {
    return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "dav1d"};
  }
}

// Version 1 of libheif's plugin interface: the later fields are not read.
const heif_decoder_plugin plugin = {1,           plugin_name,  nullptr,   nullptr,      supports,
                                    new_decoder, free_decoder, push_data, decode_image, nullptr,
                                    nullptr};

}  // namespace

void use_layered_av1_decoder(const HeifApi& api) {
  // libheif links libdav1d, so it is loaded already and this only finds it.
  void* library = dlopen("libdav1d.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!library || !api.heif_register_decoder_plugin) return;
  Dav1dApi a{};
  bool found = true;
  auto find = [&](auto& fn, const char* name) {
    void* sym = dlsym(library, name);
    found = found && sym;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  find(a.dav1d_default_settings, "dav1d_default_settings");
  find(a.dav1d_open, "dav1d_open");
  find(a.dav1d_close, "dav1d_close");
  find(a.dav1d_send_data, "dav1d_send_data");
  find(a.dav1d_get_picture, "dav1d_get_picture");
  find(a.dav1d_picture_unref, "dav1d_picture_unref");
  find(a.dav1d_data_wrap, "dav1d_data_wrap");
  find(a.dav1d_data_unref, "dav1d_data_unref");
  if (!found) return;
  dav1d = a;
  heif = &api;
  api.heif_register_decoder_plugin(&plugin);
}

void decode_av1_layers(int operating_point, uint32_t layer) {
  chosen_point.store(operating_point);
  chosen_layer.store(layer);
  armed.store(heif != nullptr);
}

void stop_decoding_av1_layers() {
  armed.store(false);
}

}  // namespace morvex
