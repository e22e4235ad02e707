// The libheif calls the HEIC and AVIF reader and writer use, found at run time.
#pragma once

#include <libheif/heif.h>

#include <string>

#include "error.h"

namespace morvex {

// One pointer for each libheif function, under the function's own name. decltype takes the exact
// signature from heif.h without making the program link to libheif; the leading :: is needed
// because the member's name would otherwise hide the function's. A new member also needs its
// MORVEX_FIND line in heif_api.cpp, or it stays null.
struct HeifApi {
  decltype(&::heif_context_alloc) heif_context_alloc;
  decltype(&::heif_context_free) heif_context_free;
  decltype(&::heif_context_set_maximum_image_size_limit) heif_context_set_maximum_image_size_limit;
  decltype(&::heif_context_set_max_decoding_threads) heif_context_set_max_decoding_threads;
  // The context keeps pointing into the caller's buffer, which must outlive it.
  decltype(&::heif_context_read_from_memory_without_copy)
      heif_context_read_from_memory_without_copy;
  decltype(&::heif_context_get_primary_image_handle) heif_context_get_primary_image_handle;
  decltype(&::heif_image_handle_release) heif_image_handle_release;
  decltype(&::heif_image_handle_get_width) heif_image_handle_get_width;
  decltype(&::heif_image_handle_get_height) heif_image_handle_get_height;
  decltype(&::heif_image_handle_has_alpha_channel) heif_image_handle_has_alpha_channel;
  // Gives -1 where the depth is not known.
  decltype(&::heif_image_handle_get_luma_bits_per_pixel) heif_image_handle_get_luma_bits_per_pixel;
  decltype(&::heif_image_handle_get_color_profile_type) heif_image_handle_get_color_profile_type;
  // Asked first: the call that fetches the profile is not told how large the caller's buffer is.
  decltype(&::heif_image_handle_get_raw_color_profile_size)
      heif_image_handle_get_raw_color_profile_size;
  decltype(&::heif_image_handle_get_raw_color_profile) heif_image_handle_get_raw_color_profile;
  decltype(&::heif_decoding_options_alloc) heif_decoding_options_alloc;
  decltype(&::heif_decoding_options_free) heif_decoding_options_free;
  decltype(&::heif_decode_image) heif_decode_image;
  decltype(&::heif_image_get_width) heif_image_get_width;
  decltype(&::heif_image_get_height) heif_image_get_height;
  // Rows are a stride apart, which may be more than the width's bytes, and the pointer is good
  // only while the image lives.
  decltype(&::heif_image_get_plane_readonly) heif_image_get_plane_readonly;
  decltype(&::heif_image_get_plane) heif_image_get_plane;
  decltype(&::heif_image_release) heif_image_release;
  decltype(&::heif_image_create) heif_image_create;
  // A created image has no pixel memory until its planes are added.
  decltype(&::heif_image_add_plane) heif_image_add_plane;
  decltype(&::heif_image_set_raw_color_profile) heif_image_set_raw_color_profile;
  decltype(&::heif_context_get_encoder_for_format) heif_context_get_encoder_for_format;
  decltype(&::heif_encoder_release) heif_encoder_release;
  decltype(&::heif_encoder_set_lossy_quality) heif_encoder_set_lossy_quality;
  decltype(&::heif_encoder_set_lossless) heif_encoder_set_lossless;
  // Parameter names belong to the encoder in use, so another encoder may refuse the same name.
  decltype(&::heif_encoder_set_parameter_string) heif_encoder_set_parameter_string;
  decltype(&::heif_encoder_set_parameter_integer) heif_encoder_set_parameter_integer;
  decltype(&::heif_context_encode_image) heif_context_encode_image;
  decltype(&::heif_context_write) heif_context_write;
  // Registers for the whole process, not for one context.
  decltype(&::heif_register_decoder_plugin) heif_register_decoder_plugin;
  // Allocates the profile it gives back, to be freed with heif_nclx_color_profile_free.
  decltype(&::heif_image_handle_get_nclx_color_profile) heif_image_handle_get_nclx_color_profile;
  decltype(&::heif_nclx_color_profile_free) heif_nclx_color_profile_free;
  // The colour description a decoder finds in the coded stream, handed on and read back.
  decltype(&::heif_nclx_color_profile_alloc) heif_nclx_color_profile_alloc;
  decltype(&::heif_nclx_color_profile_set_color_primaries)
      heif_nclx_color_profile_set_color_primaries;
  decltype(&::heif_nclx_color_profile_set_transfer_characteristics)
      heif_nclx_color_profile_set_transfer_characteristics;
  decltype(&::heif_nclx_color_profile_set_matrix_coefficients)
      heif_nclx_color_profile_set_matrix_coefficients;
  decltype(&::heif_image_set_nclx_color_profile) heif_image_set_nclx_color_profile;
  decltype(&::heif_image_get_nclx_color_profile) heif_image_get_nclx_color_profile;
  decltype(&::heif_image_get_colorspace) heif_image_get_colorspace;
  decltype(&::heif_image_get_chroma_format) heif_image_get_chroma_format;
  // The depth of the values, not of their storage: 10 for a 10-bit plane kept in 16-bit samples.
  decltype(&::heif_image_get_bits_per_pixel_range) heif_image_get_bits_per_pixel_range;
  // EXIF, read and written.
  decltype(&::heif_image_handle_get_list_of_metadata_block_IDs)
      heif_image_handle_get_list_of_metadata_block_IDs;
  decltype(&::heif_image_handle_get_metadata_size) heif_image_handle_get_metadata_size;
  decltype(&::heif_image_handle_get_metadata) heif_image_handle_get_metadata;
  // Puts the four-byte TIFF header offset before the data itself, whereas a block read from a file
  // still has it in front.
  decltype(&::heif_context_add_exif_metadata) heif_context_add_exif_metadata;
};

// Opens libheif on first use; a missing library fails on `side`.
const HeifApi& heif_api(Side side);

// Frees libheif's objects, also when a reader or writer fails half way.
struct HeifObjects {
  // Held by reference, so the table must outlive this object; the one from heif_api does.
  const HeifApi& api;
  // Each pointer is owned once set. Setting it again without releasing the old object leaks that
  // one, and code that releases an object early must null its pointer, or the destructor frees it
  // twice.
  heif_context* context = nullptr;
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  heif_encoder* encoder = nullptr;
  heif_decoding_options* options = nullptr;
  explicit HeifObjects(const HeifApi& a) : api(a) {}
  // A copy would free the same objects a second time. With copying deleted there is no implicit
  // move either.
  HeifObjects(const HeifObjects&) = delete;
  HeifObjects& operator=(const HeifObjects&) = delete;
  // Objects never made are still null and are skipped. The context goes last, after the things
  // obtained through it.
  ~HeifObjects() {
    if (options) api.heif_decoding_options_free(options);
    if (encoder) api.heif_encoder_release(encoder);
    if (image) api.heif_image_release(image);
    if (handle) api.heif_image_handle_release(handle);
    if (context) api.heif_context_free(context);
  }
};

// The result is a string of its own, so it can still be used once the libheif object that reported
// the error is freed.
std::string heif_message(const heif_error& e);

}  // namespace morvex
