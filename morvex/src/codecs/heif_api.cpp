/*
 * Finds libheif's functions in the shared library at run time and keeps their addresses in one
 * table for the whole process. The first call of heif_api loads the library, fills the table and
 * passes it to the threaded HEVC and layered AV1 set-up calls, and only then hands it out as
 * const; later calls get the same table. A small helper turns a libheif error into text.
 */
#include "heif_api.h"

#include "av1_layers.h"
#include "hevc_decoder.h"
#include "loaded.h"

namespace morvex {

namespace {

// The table is zeroed first, so a member of HeifApi without a line here would be null, not
// garbage. The pointers are used after `lib`, a local, is destroyed, so they count on the library
// staying loaded.
HeifApi load(Side side) {
  const LoadedLibrary lib("libheif.so.1", "libheif", side);
  HeifApi a{};
  MORVEX_FIND(lib, a, heif_context_alloc);
  MORVEX_FIND(lib, a, heif_context_free);
  MORVEX_FIND(lib, a, heif_context_set_maximum_image_size_limit);
  MORVEX_FIND(lib, a, heif_context_set_max_decoding_threads);
  MORVEX_FIND(lib, a, heif_context_read_from_memory_without_copy);
  MORVEX_FIND(lib, a, heif_context_get_primary_image_handle);
  MORVEX_FIND(lib, a, heif_image_handle_release);
  MORVEX_FIND(lib, a, heif_image_handle_get_width);
  MORVEX_FIND(lib, a, heif_image_handle_get_height);
  MORVEX_FIND(lib, a, heif_image_handle_has_alpha_channel);
  MORVEX_FIND(lib, a, heif_image_handle_get_luma_bits_per_pixel);
  MORVEX_FIND(lib, a, heif_image_handle_get_color_profile_type);
  MORVEX_FIND(lib, a, heif_image_handle_get_raw_color_profile_size);
  MORVEX_FIND(lib, a, heif_image_handle_get_raw_color_profile);
  MORVEX_FIND(lib, a, heif_decoding_options_alloc);
  MORVEX_FIND(lib, a, heif_decoding_options_free);
  MORVEX_FIND(lib, a, heif_decode_image);
  MORVEX_FIND(lib, a, heif_image_get_width);
  MORVEX_FIND(lib, a, heif_image_get_height);
  MORVEX_FIND(lib, a, heif_image_get_plane_readonly);
  MORVEX_FIND(lib, a, heif_image_get_plane);
  MORVEX_FIND(lib, a, heif_image_release);
  MORVEX_FIND(lib, a, heif_image_create);
  MORVEX_FIND(lib, a, heif_image_add_plane);
  MORVEX_FIND(lib, a, heif_image_set_raw_color_profile);
  MORVEX_FIND(lib, a, heif_context_get_encoder_for_format);
  MORVEX_FIND(lib, a, heif_encoder_release);
  MORVEX_FIND(lib, a, heif_encoder_set_lossy_quality);
  MORVEX_FIND(lib, a, heif_encoder_set_lossless);
  MORVEX_FIND(lib, a, heif_encoder_set_parameter_string);
  MORVEX_FIND(lib, a, heif_encoder_set_parameter_integer);
  MORVEX_FIND(lib, a, heif_context_encode_image);
  MORVEX_FIND(lib, a, heif_context_write);
  MORVEX_FIND(lib, a, heif_register_decoder_plugin);
  MORVEX_FIND(lib, a, heif_image_handle_get_nclx_color_profile);
  MORVEX_FIND(lib, a, heif_nclx_color_profile_free);
  MORVEX_FIND(lib, a, heif_nclx_color_profile_alloc);
  MORVEX_FIND(lib, a, heif_nclx_color_profile_set_color_primaries);
  MORVEX_FIND(lib, a, heif_nclx_color_profile_set_transfer_characteristics);
  MORVEX_FIND(lib, a, heif_nclx_color_profile_set_matrix_coefficients);
  MORVEX_FIND(lib, a, heif_image_set_nclx_color_profile);
  MORVEX_FIND(lib, a, heif_image_get_nclx_color_profile);
  MORVEX_FIND(lib, a, heif_image_get_colorspace);
  MORVEX_FIND(lib, a, heif_image_get_chroma_format);
  MORVEX_FIND(lib, a, heif_image_get_bits_per_pixel_range);
  MORVEX_FIND(lib, a, heif_image_handle_get_list_of_metadata_block_IDs);
  MORVEX_FIND(lib, a, heif_image_handle_get_metadata_size);
  MORVEX_FIND(lib, a, heif_image_handle_get_metadata);
  MORVEX_FIND(lib, a, heif_context_add_exif_metadata);
  return a;
}

}  // namespace

// Uses the text alone: a caller that must tell errors apart has to look at the error's code.
std::string heif_message(const heif_error& e) {
  return one_line(e.message, "libheif failed");
}

// The static is initialised once, even with several threads calling, so `side` matters only to the
// call that does the loading. If loading throws, the static stays unset and the next call tries
// again, with its own `side`.
const HeifApi& heif_api(Side side) {
  static const HeifApi api = [&] {
    HeifApi a = load(side);
    use_threaded_hevc_decoder(a);
    use_layered_av1_decoder(a);
    return a;
  }();
  return api;
}

}  // namespace morvex
