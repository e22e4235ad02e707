// HEIC, HEIF and AVIF through libheif (opened when such a picture turns up), with its
// HEVC and AV1 decoders. The primary picture is read, never a thumbnail; a grid picture
// made of tiles, as phones write them, comes whole, its tiles decoded on several threads.
// libheif applies the rotation and mirror properties while decoding, so the rows arrive
// upright; an EXIF orientation inside is not applied again, as HEIF readers are to
// ignore it in favour of those properties.
#include <cstring>
#include <string>

#include "codecs.h"
#include "heif_api.h"
#include "loaded.h"
#include "parallel.h"

namespace morvex {

namespace {

// Rows straight from the decoded picture, which libheif holds.
class HeifRows final : public RowSource {
 public:
  HeifRows(const Layout& layout, const uint8_t* plane, size_t stride)
      : plane_(plane), stride_(stride) {
    layout_ = layout;
  }
  const uint8_t* next_row() override { return plane_ + stride_ * y_++; }

  // Keeps libheif's objects (and so the plane) alive as long as the rows.
  std::unique_ptr<HeifObjects> objects;

 private:
  const uint8_t* plane_;
  size_t stride_;
  size_t y_ = 0;
};

}  // namespace

bool is_heif(Bytes b, bool avif) {
  // An ISO media file: a box called "ftyp" first, naming its brands.
  if (b.size() < 16 || std::memcmp(b.data() + 4, "ftyp", 4) != 0) return false;
  const size_t box =
      std::min<size_t>(b.size(), uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
  bool is_avif = false, is_heic = false, is_image = false;
  for (size_t at = 8; at + 4 <= box; at += at == 8 ? 8 : 4) {  // major brand, version, others
    const std::string brand(reinterpret_cast<const char*>(b.data() + at), 4);
    if (brand == "avif" || brand == "avis") is_avif = true;
    if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx" ||
        brand == "heim" || brand == "heis" || brand == "hevm" || brand == "hevs")
      is_heic = true;
    if (brand == "mif1" || brand == "msf1") is_image = true;
  }
  return avif ? is_avif : !is_avif && (is_heic || is_image);
}

Header read_heif_header(Bytes bytes) {
  const HeifApi& api = heif_api(Side::kRead);
  HeifObjects o(api);
  auto check = [](const heif_error& e) {
    if (e.code != heif_error_Ok) fail_read("broken HEIF: " + heif_message(e));
  };
  o.context = api.heif_context_alloc();
  if (!o.context) throw std::bad_alloc();
  api.heif_context_set_maximum_image_size_limit(o.context, int(kMaxSide));
  check(api.heif_context_read_from_memory_without_copy(o.context, bytes.data(), bytes.size(),
                                                       nullptr));
  check(api.heif_context_get_primary_image_handle(o.context, &o.handle));
  // The size with the rotation and mirror properties applied, as decoding gives it.
  const int w = api.heif_image_handle_get_width(o.handle);
  const int h = api.heif_image_handle_get_height(o.handle);
  check_picture_size(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0)), "HEIF");
  return {uint32_t(w), uint32_t(h), 1};
}

Picture read_heif(Bytes bytes, const Wanted&, Budget& budget) {
  const HeifApi& api = heif_api(Side::kRead);
  auto objects = std::make_unique<HeifObjects>(api);
  HeifObjects& o = *objects;
  auto check = [](const heif_error& e) {
    if (e.code != heif_error_Ok) fail_read("broken HEIF: " + heif_message(e));
  };
  o.context = api.heif_context_alloc();
  if (!o.context) throw std::bad_alloc();
  api.heif_context_set_maximum_image_size_limit(o.context, int(kMaxSide));
  api.heif_context_set_max_decoding_threads(o.context, int(worker_count()));
  check(api.heif_context_read_from_memory_without_copy(o.context, bytes.data(), bytes.size(),
                                                       nullptr));
  check(api.heif_context_get_primary_image_handle(o.context, &o.handle));
  const int w = api.heif_image_handle_get_width(o.handle);
  const int h = api.heif_image_handle_get_height(o.handle);
  check_picture_size(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0)), "HEIF");
  const bool alpha = api.heif_image_handle_has_alpha_channel(o.handle);
  Layout l;
  l.channels = alpha ? 4 : 3;
  // The interleaved rows we read, and the planes (up to 16 bits a sample) libheif decodes
  // into first.
  budget.take(mul_size(mul_size(size_t(w), size_t(h)), size_t(l.channels) + 6), "this HEIF");

  Profile profile;
  const heif_color_profile_type kind = api.heif_image_handle_get_color_profile_type(o.handle);
  if (kind == heif_color_profile_type_prof || kind == heif_color_profile_type_rICC) {
    profile.resize(api.heif_image_handle_get_raw_color_profile_size(o.handle));
    if (profile.size() > (size_t{4} << 20) ||
        api.heif_image_handle_get_raw_color_profile(o.handle, profile.data()).code != heif_error_Ok)
      profile.clear();
  }

  o.options = api.heif_decoding_options_alloc();
  if (!o.options) throw std::bad_alloc();
  {
    SignalsBlocked quiet;  // libheif's tile threads start inside
    check(api.heif_decode_image(o.handle, &o.image, heif_colorspace_RGB,
                                alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                                o.options));
  }
  int stride = 0;
  const uint8_t* plane =
      api.heif_image_get_plane_readonly(o.image, heif_channel_interleaved, &stride);
  l.width = uint32_t(std::max(api.heif_image_get_width(o.image, heif_channel_interleaved), 0));
  l.height = uint32_t(std::max(api.heif_image_get_height(o.image, heif_channel_interleaved), 0));
  if (!plane || uint64_t(l.width) * l.height != uint64_t(w) * h || size_t(stride) < l.row_bytes())
    fail_read("broken HEIF: the decoded picture is not the size its header says");
  auto rows = std::make_unique<HeifRows>(l, plane, size_t(stride));
  rows->objects = std::move(objects);
  return {std::move(rows), 1, std::move(profile)};
}

Picture read_heic(Bytes bytes, const Wanted& wanted, Budget& budget) {
  return read_heif(bytes, wanted, budget);
}
Picture read_avif(Bytes bytes, const Wanted& wanted, Budget& budget) {
  return read_heif(bytes, wanted, budget);
}

}  // namespace morvex
