// HEIC, HEIF and AVIF through libheif (opened when such a picture turns up), with its
// HEVC and AV1 decoders. The primary picture is read, never a thumbnail; a grid picture
// made of tiles, as phones write them, comes whole, its tiles decoded on several threads.
// libheif applies the rotation and mirror properties while decoding, so the rows arrive
// upright; an EXIF orientation inside is not applied again, as HEIF readers are to
// ignore it in favour of those properties.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "av1_layers.h"
#include "byte_order.h"
#include "codecs.h"
#include "colour_space.h"
#include "exif.h"
#include "heif_api.h"
#include "heif_preflight.h"
#include "hevc_decoder.h"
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

// Rows of 8-bit RGB made from the 4:2:0 planes libheif decoded, a row at a time as they
// are asked for: libheif's own conversion makes the whole RGB picture on one thread
// before the first row can be scaled (60 ms for 2560 x 1600). The sums are those of
// libheif's conversion of such pictures: the matrix's weights of red and blue (`kr`,
// `kb`), limited range (luma 16 to 235, chroma 16 to 240) stretched to full, each chroma
// sample serving its 2 x 2 pixels.
class HeifYccRows final : public RowSource {
 public:
  struct Plane {
    const uint8_t* data;
    size_t stride;
  };
  HeifYccRows(uint32_t width, uint32_t height, Plane y, Plane cb, Plane cr, bool rgb,
              double kr = 0.299, double kb = 0.114, bool full_range = true)
      : y_(y), cb_(cb), cr_(cr), rgb_(rgb) {
    layout_.width = width;
    layout_.height = height;
    layout_.channels = 3;
    layout_.depth = 8;
    row_.resize(layout_.row_bytes());
    // Every term in 1/65536ths, the rounding in the luma term.
    const double kg = 1.0 - kr - kb;
    const double luma_scale = full_range ? 1.0 : 255.0 / 219,
                 chroma_scale = full_range ? 1.0 : 255.0 / 224;
    for (int v = 0; v < 256; ++v) {
      const double c = (v - 128) * chroma_scale * 65536.0;
      luma_[v] = int32_t(std::lround((v - (full_range ? 0 : 16)) * luma_scale * 65536.0)) + 32768;
      cr_red_[v] = int32_t(std::lround(2.0 * (1.0 - kr) * c));
      cb_blue_[v] = int32_t(std::lround(2.0 * (1.0 - kb) * c));
      cb_green_[v] = int32_t(std::lround(-2.0 * kb * (1.0 - kb) / kg * c));
      cr_green_[v] = int32_t(std::lround(-2.0 * kr * (1.0 - kr) / kg * c));
    }
  }

  const uint8_t* next_row() override {
    if (rgb_) {  // planes of red, green and blue, each at full resolution
      const size_t at = row_at_++;
      const uint8_t *r = y_.data + y_.stride * at, *g = cb_.data + cb_.stride * at,
                    *b = cr_.data + cr_.stride * at;
      uint8_t* o = row_.data();
      for (uint32_t x = 0; x < layout_.width; ++x, o += 3) o[0] = r[x], o[1] = g[x], o[2] = b[x];
      return row_.data();
    }
    const uint8_t* py = y_.data + y_.stride * row_at_;
    const uint8_t* pb = cb_.data + cb_.stride * (row_at_ / 2);
    const uint8_t* pr = cr_.data + cr_.stride * (row_at_ / 2);
    ++row_at_;
    uint8_t* o = row_.data();
    auto clamp8 = [](int32_t v) { return uint8_t(std::clamp(v >> 16, 0, 255)); };
    for (uint32_t x = 0; x < layout_.width; ++x, o += 3) {
      const int32_t l = luma_[py[x]];
      const uint8_t b = pb[x / 2], r = pr[x / 2];
      o[0] = clamp8(l + cr_red_[r]);
      o[1] = clamp8(l + cb_green_[b] + cr_green_[r]);
      o[2] = clamp8(l + cb_blue_[b]);
    }
    return row_.data();
  }

  // Keeps libheif's objects (and so the planes) alive as long as the rows.
  std::unique_ptr<HeifObjects> objects;

 private:
  Plane y_, cb_, cr_;
  bool rgb_;
  size_t row_at_ = 0;
  int32_t luma_[256], cr_red_[256], cb_blue_[256], cb_green_[256], cr_green_[256];
  std::vector<uint8_t> row_;
};

// While it lives, AV1 pictures are decoded by our own dav1d decoder (on the threads the
// helper places allow, which libheif's does not take), at the layer the file selects or,
// for a picture of one layer, its only one.
struct LayeredAv1 {
  explicit LayeredAv1(const std::optional<Av1Layers>& l) : on(true) {
    const Av1Layers chosen = l.value_or(Av1Layers{});
    decode_av1_layers(chosen.operating_point, chosen.layer);
  }
  ~LayeredAv1() { stop_decoding_av1_layers(); }
  LayeredAv1(const LayeredAv1&) = delete;
  LayeredAv1& operator=(const LayeredAv1&) = delete;
  bool on;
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

void check_heif(const heif_error& e) {
  if (e.code != heif_error_Ok) fail_read("broken HEIF: " + heif_message(e));
}

// Reads the file's boxes into a new context, libheif told no side may reach `side_limit`,
// and takes its primary picture.
void open_context(const HeifApi& api, HeifObjects& o, Bytes bytes, int side_limit) {
  o.context = api.heif_context_alloc();
  if (!o.context) throw std::bad_alloc();
  api.heif_context_set_maximum_image_size_limit(o.context, side_limit);
  check_heif(api.heif_context_read_from_memory_without_copy(o.context, bytes.data(), bytes.size(),
                                                            nullptr));
  check_heif(api.heif_context_get_primary_image_handle(o.context, &o.handle));
}

// Opens the file and its primary picture, whose size (with the rotation and mirror
// properties applied, as decoding gives it) is checked.
std::pair<int, int> open_primary(const HeifApi& api, HeifObjects& o, Bytes bytes, Budget& budget) {
  HeifItems items;
  const uint64_t item_data = read_heif_items(bytes, items) ? largest_item_data(items, bytes) : 0;
  budget.take(heif_boxes_holding(bytes) + size_t(item_data), "reading this HEIF's boxes");
  open_context(api, o, bytes, int(kMaxSide));
  const int w = api.heif_image_handle_get_width(o.handle);
  const int h = api.heif_image_handle_get_height(o.handle);
  check_picture_size(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0)), "HEIF");
  // The coded pictures are decoded whole, padded to whole blocks past the size shown: they
  // pass the same limits, for --size as for the conversion.
  const auto [hevc_w, hevc_h] = largest_hevc_picture(bytes);
  const auto [av1_w, av1_h] = largest_av1_picture(bytes);
  const uint64_t coded_w = std::max(hevc_w, av1_w), coded_h = std::max(hevc_h, av1_h);
  if (coded_w > 0 && coded_h > 0) check_picture_size(coded_w, coded_h, "HEIF");
  return {w, h};
}

Header read_heif_header(Bytes bytes) {
  const HeifApi& api = heif_api(Side::kRead);
  HeifObjects o(api);
  Budget budget;  // what --size holds beside the file's bytes
  budget.take(bytes.size(), "reading this file");
  const auto [w, h] = open_primary(api, o, bytes, budget);
  return {uint32_t(w), uint32_t(h), 1};
}

// The colour description of the primary picture: its nclx box, else one on the decoded
// picture `image`, else unspecified. Sets *trusted to false where libheif found fault with
// the description it gave, *found to whether there was one.
CodedColours coded_colours(const HeifApi& api, const heif_image_handle* handle,
                           const heif_image* image, bool* trusted = nullptr,
                           bool* found = nullptr) {
  heif_color_profile_nclx* nclx = nullptr;
  // libheif hands back a description it finds fault with too (a value it does not know),
  // so it is freed either way.
  heif_error e = api.heif_image_handle_get_nclx_color_profile(handle, &nclx);
  if (!nclx && image) e = api.heif_image_get_nclx_color_profile(image, &nclx);
  CodedColours c;
  if (nclx) {
    c.primaries = int(nclx->color_primaries);
    c.transfer = int(nclx->transfer_characteristics);
    c.matrix = int(nclx->matrix_coefficients);
    c.full_range = nclx->full_range_flag != 0;
    api.heif_nclx_color_profile_free(nclx);
  }
  if (trusted) *trusted = !nclx || e.code == heif_error_Ok;
  if (found) *found = nclx != nullptr;
  return c;
}

// The weights of red and blue in luma for the matrices of H.273 the YCbCr rows do.
std::optional<std::pair<double, double>> luma_weights(int matrix) {
  switch (matrix) {
    case 1:  // BT.709
      return std::pair{0.2126, 0.0722};
    case 2:  // unspecified: BT.601, as libheif takes it
    case 5:  // BT.470 B/G
    case 6:  // BT.601
      return std::pair{0.299, 0.114};
    case 4:  // FCC
      return std::pair{0.30, 0.11};
    case 7:  // SMPTE 240M
      return std::pair{0.212, 0.087};
    case 9:  // BT.2020, non-constant luminance
      return std::pair{0.2627, 0.0593};
    default:
      return std::nullopt;
  }
}

// The picture decoded as its 8-bit 4:2:0 planes, turned into RGB rows as they are read;
// nothing where its colour description (the file's, or the stream's) names sums the rows
// do not do, or libheif gives other planes (libheif then converts it, as before). For
// AV1, libheif 1.15 turns the planes it is asked for into RGB and back (float sums over
// every pixel, 20 to 30 ms for 2560 x 1600); asked for the picture as it is, it converts
// once, into planes of red, green and blue, which are interleaved here a row at a time.
// Sets *colours to the picture's colour description, *described to whether it has one.
Rows read_planes(const HeifApi& api, std::unique_ptr<HeifObjects>& objects, int w, int h, bool av1,
                 CodedColours* colours, bool* described) {
  HeifObjects& o = *objects;
  bool trusted = false;
  const CodedColours stated = coded_colours(api, o.handle, nullptr, &trusted);
  if (!trusted || !luma_weights(stated.matrix)) return nullptr;
  {
    SignalsBlocked quiet;  // libheif's tile threads start inside
    check_heif(api.heif_decode_image(o.handle, &o.image,
                                     av1 ? heif_colorspace_undefined : heif_colorspace_YCbCr,
                                     av1 ? heif_chroma_undefined : heif_chroma_420, o.options));
  }
  *colours = coded_colours(api, o.handle, o.image, &trusted, described);
  const auto weights = luma_weights(colours->matrix);
  const bool rgb = api.heif_image_get_colorspace(o.image) == heif_colorspace_RGB &&
                   api.heif_image_get_chroma_format(o.image) == heif_chroma_444;
  bool usable =
      rgb || (api.heif_image_get_colorspace(o.image) == heif_colorspace_YCbCr &&
              api.heif_image_get_chroma_format(o.image) == heif_chroma_420 && trusted && weights);
  HeifYccRows::Plane planes[3];
  const heif_channel channels[3] = {rgb ? heif_channel_R : heif_channel_Y,
                                    rgb ? heif_channel_G : heif_channel_Cb,
                                    rgb ? heif_channel_B : heif_channel_Cr};
  for (int c = 0; c < 3 && usable; ++c) {
    const bool half = c > 0 && !rgb;
    const uint64_t want_w = half ? (uint64_t(w) + 1) / 2 : uint64_t(w);
    const uint64_t want_h = half ? (uint64_t(h) + 1) / 2 : uint64_t(h);
    int stride = 0;
    planes[c].data = api.heif_image_get_plane_readonly(o.image, channels[c], &stride);
    planes[c].stride = size_t(std::max(stride, 0));
    usable = planes[c].data && api.heif_image_get_bits_per_pixel_range(o.image, channels[c]) == 8 &&
             uint64_t(api.heif_image_get_width(o.image, channels[c])) == want_w &&
             uint64_t(api.heif_image_get_height(o.image, channels[c])) == want_h &&
             planes[c].stride >= want_w;
  }
  if (!usable) {
    api.heif_image_release(o.image);
    o.image = nullptr;
    return nullptr;
  }
  const auto [kr, kb] = weights.value_or(std::pair{0.299, 0.114});
  auto rows = std::make_unique<HeifYccRows>(uint32_t(w), uint32_t(h), planes[0], planes[1],
                                            planes[2], rgb, kr, kb, colours->full_range);
  rows->objects = std::move(objects);
  return rows;
}

// A picture without an ICC profile whose colour description is not sRGB's: high dynamic
// range tone-mapped to sRGB, other primaries or transfers given the ICC profile that
// says the same (kept where the output holds one, applied where not). Where the file
// describes nothing, an HEVC stream's own primaries and transfer count (its range and
// matrix libheif has applied already).
Picture as_shown(Picture picture, CodedColours colours, bool described, Budget& budget) {
  if (!picture.profile.empty()) return picture;
  if (const auto stream = described ? std::nullopt : last_hevc_stream_colours()) {
    colours.primaries = stream->primaries;
    colours.transfer = stream->transfer;
  }
  if (is_hdr(colours))
    picture.rows = sdr_from_hdr(std::move(picture.rows), colours, budget);
  else
    picture.profile = profile_for_coded(colours);
  return picture;
}

Picture read_heif(Bytes bytes, const Wanted&, Budget& budget) {
  const HeifApi& api = heif_api(Side::kRead);
  auto objects = std::make_unique<HeifObjects>(api);
  HeifObjects& o = *objects;
  const auto [w, h] = open_primary(api, o, bytes, budget);
  HeifItems items;
  const bool items_read = read_heif_items(bytes, items);
  if (items_read && has_empty_av1_picture(items))
    fail_read("broken HEIF: an AV1 picture in it holds no data");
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
  // And the frames libde265 or dav1d allocates from the coded sizes, about six bytes a pixel for
  // each tile decoded at once: as many tiles at once as the budget holds, up to the
  // worker threads.
  const auto [hevc_w, hevc_h] = largest_hevc_picture(bytes);
  const auto [av1_w, av1_h] = largest_av1_picture(bytes);
  const uint64_t coded_w = std::max(hevc_w, av1_w), coded_h = std::max(hevc_h, av1_h);
  size_t decoders = worker_count();
  const size_t item_data = items_read ? size_t(largest_item_data(items, bytes)) : 0;
  if (coded_w > 0 && coded_h > 0) {  // within the limits: open_primary() checked them
    // A coded picture larger than the one shown is also converted whole by libheif.
    const uint64_t coded = coded_w * coded_h, shown = uint64_t(w) * uint64_t(h);
    // Each decoder holds a picture's data too.
    size_t each = mul_size(size_t(coded), 6) + item_data;
    if (coded > shown) each += mul_size(size_t(coded - shown), sample * (size_t(l.channels) + 3));
    budget.take(each, "decoding this HEIF");
    decoders = 1 + std::min(worker_count() - 1, budget.left() / 2 / each);
    budget.take(each * (decoders - 1), "decoding this HEIF");
  }
  // A grid's or an overlay's canvas larger than the picture shown is made whole too.
  if (const uint64_t canvas = items_read ? largest_canvas(items, bytes) : 0,
      shown = uint64_t(w) * uint64_t(h);
      canvas > shown)
    budget.take(mul_size(size_t(canvas - shown), sample * (size_t(l.channels) + 3)),
                "decoding this HEIF");
  // libheif sizes a grid picture from its description, which may claim far more than its
  // size property: read again, with libheif told no side may pass the sizes counted here.
  // (libheif refuses a side equal to its limit, hence the one more.)
  const uint64_t longest = std::max({uint64_t(w), uint64_t(h), coded_w, coded_h}) + 1;
  if (longest < kMaxSide) {
    api.heif_image_handle_release(o.handle);
    o.handle = nullptr;
    api.heif_context_free(o.context);
    o.context = nullptr;
    open_context(api, o, bytes, int(longest));
  }
  // Held until the picture is decoded. A grid's tiles are decoded side by side on
  // libheif's threads, one place each (with none, one after another on this thread); a
  // single picture gets every place for libde265's workers.
  const ThreadLease helpers(worker_count() - 1);
  const bool grid = has_grid(bytes);
  api.heif_context_set_max_decoding_threads(o.context,
                                            grid ? int(std::min(decoders, helpers.count())) : 0);
  set_hevc_threads(grid ? 1 : int(helpers.count()));

  Profile profile;
  const heif_color_profile_type kind = api.heif_image_handle_get_color_profile_type(o.handle);
  if (kind == heif_color_profile_type_prof || kind == heif_color_profile_type_rICC) {
    profile.resize(api.heif_image_handle_get_raw_color_profile_size(o.handle));
    if (profile.size() > (size_t{4} << 20) ||
        api.heif_image_handle_get_raw_color_profile(o.handle, profile.data()).code != heif_error_Ok)
      profile.clear();
  }
  // The first Exif item: the offset of its TIFF header, then the block. Kept for the
  // output only; the rows come upright whatever its orientation says.
  std::vector<uint8_t> exif;
  heif_item_id exif_id = 0;
  if (api.heif_image_handle_get_list_of_metadata_block_IDs(o.handle, "Exif", &exif_id, 1) == 1) {
    const size_t size = api.heif_image_handle_get_metadata_size(o.handle, exif_id);
    if (size > 4 && size <= kMaxExifBytes) {
      exif.resize(size);
      if (api.heif_image_handle_get_metadata(o.handle, exif_id, exif.data()).code ==
              heif_error_Ok &&
          be32(exif.data()) <= size - 4)
        exif.erase(exif.begin(), exif.begin() + 4 + be32(exif.data()));
      else
        exif.clear();
    }
  }

  o.options = api.heif_decoding_options_alloc();
  if (!o.options) throw std::bad_alloc();
  const LayeredAv1 layered(av1_layers(bytes));
  forget_hevc_stream_colours();  // an earlier picture's says nothing of this one
  if (!alpha && bits == 8 && coded_as_8bit_420(bytes)) {
    // AV1 only where no HEVC configuration is in the file.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    CodedColours colours;
    bool described = false;
    if (Rows rows = read_planes(api, objects, w, h, text.find("hvcC") == std::string_view::npos,
                                &colours, &described)) {
      Picture picture{std::move(rows), 1, std::move(profile)};
      picture.exif = std::move(exif);
      return as_shown(std::move(picture), colours, described, budget);
    }
  }
  {
    SignalsBlocked quiet;  // libheif's tile threads start inside
    const heif_chroma chroma =
        l.depth == 8
            ? (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB)
            : (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE);
    check_heif(api.heif_decode_image(o.handle, &o.image, heif_colorspace_RGB, chroma, o.options));
  }
  int stride = 0;
  const uint8_t* plane =
      api.heif_image_get_plane_readonly(o.image, heif_channel_interleaved, &stride);
  l.width = uint32_t(std::max(api.heif_image_get_width(o.image, heif_channel_interleaved), 0));
  l.height = uint32_t(std::max(api.heif_image_get_height(o.image, heif_channel_interleaved), 0));
  // Both sides, not the area alone: a size property with its sides swapped would otherwise
  // pass, and the picture be scaled out of shape.
  if (!plane || l.width != uint32_t(w) || l.height != uint32_t(h) || size_t(stride) < l.row_bytes())
    fail_read("broken HEIF: the decoded picture is not the size its header says");
  bool described = false;
  const CodedColours colours = coded_colours(api, o.handle, o.image, nullptr, &described);
  auto rows = std::make_unique<HeifRows>(l, plane, size_t(stride), bits);
  rows->objects = std::move(objects);
  Picture picture{std::move(rows), 1, std::move(profile)};
  picture.exif = std::move(exif);
  return as_shown(std::move(picture), colours, described, budget);
}

Picture read_heic(Bytes bytes, const Wanted& wanted, Budget& budget) {
  return read_heif(bytes, wanted, budget);
}
Picture read_avif(Bytes bytes, const Wanted& wanted, Budget& budget) {
  return read_heif(bytes, wanted, budget);
}

}  // namespace morvex
