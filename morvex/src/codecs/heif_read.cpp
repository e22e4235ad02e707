// HEIC, HEIF and AVIF through libheif (opened when such a picture turns up), with its
// HEVC and AV1 decoders. The primary picture is read, never a thumbnail; a grid picture
// made of tiles, as phones write them, comes whole, its tiles decoded on several threads.
// libheif applies the rotation and mirror properties while decoding, so the rows arrive
// upright; an EXIF orientation inside is not applied again, as HEIF readers are to
// ignore it in favour of those properties.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "byte_order.h"
#include "codecs.h"
#include "heif_api.h"
#include "loaded.h"
#include "parallel.h"

namespace morvex {

namespace {

// Rows straight from the decoded picture, which libheif holds; samples of more than 8
// bits widened to the full 16-bit range.
class HeifRows final : public RowSource {
 public:
  HeifRows(const Layout& layout, const uint8_t* plane, size_t stride, int bits)
      : plane_(plane), stride_(stride), bits_(bits) {
    layout_ = layout;
    if (layout_.depth == 16) row_.resize(layout_.samples_per_row());
  }
  const uint8_t* next_row() override {
    const uint8_t* p = plane_ + stride_ * y_++;
    if (layout_.depth == 8) return p;
    const uint32_t top = (1u << bits_) - 1;
    for (size_t i = 0; i < row_.size(); ++i) {
      const uint32_t v = p[2 * i] | p[2 * i + 1] << 8;  // little-endian, as asked for
      row_[i] = uint16_t((std::min<uint32_t>(v, top) * 65535u + top / 2) / top);
    }
    return reinterpret_cast<const uint8_t*>(row_.data());
  }

  // Keeps libheif's objects (and so the plane) alive as long as the rows.
  std::unique_ptr<HeifObjects> objects;

 private:
  const uint8_t* plane_;
  size_t stride_;
  int bits_;
  size_t y_ = 0;
  std::vector<uint16_t> row_;
};

// Reads bits of an HEVC parameter set, its emulation prevention bytes removed.
class BitReader {
 public:
  explicit BitReader(Bytes nal) {
    int zeros = 0;
    for (const uint8_t byte : nal) {
      if (zeros >= 2 && byte == 3) {  // 00 00 03: the 03 only keeps a start code out
        zeros = 0;
        continue;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      bytes_.push_back(byte);
    }
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    while (n-- > 0) {
      if (at_ >= bytes_.size() * 8) throw std::out_of_range("parameter set ends");
      v = v << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1);
      ++at_;
    }
    return v;
  }
  void skip(size_t n) { at_ += n; }
  // An unsigned Exp-Golomb number.
  uint64_t ue() {
    int zeros = 0;
    while (bits(1) == 0)
      if (++zeros > 32) throw std::out_of_range("bad number");
    return (uint64_t{1} << zeros) - 1 + bits(zeros);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// The coded size in an HEVC sequence parameter set (after its two-byte NAL header).
std::pair<uint64_t, uint64_t> sps_size(Bytes nal) {
  BitReader r(nal.subspan(2));
  r.bits(4);  // video parameter set
  const uint32_t sub_layers = r.bits(3);
  r.bits(1);
  r.skip(88 + 8);  // the general profile, tier and level
  bool profile[8] = {}, level[8] = {};
  for (uint32_t i = 0; i < sub_layers; ++i) profile[i] = r.bits(1), level[i] = r.bits(1);
  if (sub_layers > 0) r.skip(2 * (8 - sub_layers));
  for (uint32_t i = 0; i < sub_layers; ++i) r.skip((profile[i] ? 88 : 0) + (level[i] ? 8 : 0));
  r.ue();                      // its own id
  if (r.ue() == 3) r.bits(1);  // 4:4:4, perhaps as separate planes
  const uint64_t w = r.ue(), h = r.ue();
  return {w, h};
}

// The largest coded picture any HEVC configuration in the file declares. libde265
// allocates its frames from these sizes, whatever the size properties say, so a file
// whose properties claim a small picture could otherwise make it allocate gigabytes.
std::pair<uint64_t, uint64_t> largest_hevc_picture(Bytes b) {
  uint64_t w = 0, h = 0;
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  for (size_t at = text.find("hvcC"); at != std::string_view::npos;
       at = text.find("hvcC", at + 4)) {
    if (at < 4) continue;
    const size_t end = std::min<size_t>(b.size(), at - 4 + be32(b.data() + at - 4));
    size_t p = at + 4 + 22;  // the configuration's fixed part
    if (p >= end) continue;
    const unsigned arrays = b[p++];
    for (unsigned a = 0; a < arrays && p + 3 <= end; ++a) {
      const unsigned type = b[p] & 0x3F, count = unsigned(b[p + 1]) << 8 | b[p + 2];
      p += 3;
      for (unsigned n = 0; n < count && p + 2 <= end; ++n) {
        const size_t len = size_t(b[p]) << 8 | b[p + 1];
        p += 2;
        if (p + len > end) break;
        if (type == 33 && len > 2) {
          try {
            const auto [sw, sh] = sps_size(b.subspan(p, len));
            w = std::max(w, sw), h = std::max(h, sh);
          } catch (const std::out_of_range&) {
            // libheif and libde265 meet the fault themselves.
          }
        }
        p += len;
      }
    }
  }
  return {w, h};
}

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
  check(api.heif_context_read_from_memory_without_copy(o.context, bytes.data(), bytes.size(),
                                                       nullptr));
  check(api.heif_context_get_primary_image_handle(o.context, &o.handle));
  const int w = api.heif_image_handle_get_width(o.handle);
  const int h = api.heif_image_handle_get_height(o.handle);
  check_picture_size(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0)), "HEIF");
  const bool alpha = api.heif_image_handle_has_alpha_channel(o.handle);
  // Deeper pictures are asked for as 16-bit samples: asked for as 8 bits, libheif 1.15
  // builds conversion tables of gigabytes for some of them.
  const int bits = api.heif_image_handle_get_luma_bits_per_pixel(o.handle);
  if (bits < 1 || bits > 16) fail_read("broken HEIF: " + std::to_string(bits) + " bits a sample");
  Layout l;
  l.channels = alpha ? 4 : 3;
  l.depth = bits > 8 ? 16 : 8;
  // The interleaved rows we read, and the planes libheif decodes into first (at most
  // three samples a pixel, of the same depth).
  const size_t sample = size_t(l.depth / 8);
  budget.take(mul_size(mul_size(size_t(w), size_t(h)), sample * (size_t(l.channels) + 3)),
              "this HEIF");
  // And the frames libde265 allocates from the coded sizes, about six bytes a pixel for
  // each tile decoded at once: as many tiles at once as the budget holds, up to the
  // worker threads.
  const auto [coded_w, coded_h] = largest_hevc_picture(bytes);
  size_t decoders = worker_count();
  if (coded_w > 0 && coded_h > 0) {
    check_picture_size(coded_w, coded_h, "HEIF");
    const size_t each = mul_size(size_t(coded_w * coded_h), 6);
    budget.take(each, "decoding this HEIF");
    decoders = 1 + std::min(worker_count() - 1, budget.left() / 2 / each);
    budget.take(each * (decoders - 1), "decoding this HEIF");
  }
  api.heif_context_set_max_decoding_threads(o.context, int(decoders));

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
    const heif_chroma chroma =
        l.depth == 8
            ? (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB)
            : (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE);
    check(api.heif_decode_image(o.handle, &o.image, heif_colorspace_RGB, chroma, o.options));
  }
  int stride = 0;
  const uint8_t* plane =
      api.heif_image_get_plane_readonly(o.image, heif_channel_interleaved, &stride);
  l.width = uint32_t(std::max(api.heif_image_get_width(o.image, heif_channel_interleaved), 0));
  l.height = uint32_t(std::max(api.heif_image_get_height(o.image, heif_channel_interleaved), 0));
  if (!plane || uint64_t(l.width) * l.height != uint64_t(w) * h || size_t(stride) < l.row_bytes())
    fail_read("broken HEIF: the decoded picture is not the size its header says");
  auto rows = std::make_unique<HeifRows>(l, plane, size_t(stride), bits);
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
