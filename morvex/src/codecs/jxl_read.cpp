// JPEG XL through libjxl (opened when such a picture turns up), decoded on several
// threads: the first frame of an animation, 8 bits a sample, alpha unpremultiplied. The
// orientation in its header is applied by the orient stage, after scaling, as EXIF's is.
// A CMYK picture (its black an extra channel, its profile CMYK) becomes RGB through its
// profile, as a CMYK JPEG does.
#include <cstring>
#include <memory>
#include <vector>

#include "byte_order.h"
#include "codecs.h"
#include "colour_space.h"
#include "exif.h"
#include "iso_boxes.h"
#include "jxl_api.h"
#include "loaded.h"

namespace morvex {

bool is_jxl(Bytes b) {
  static constexpr uint8_t kContainer[] = {0,   0,   0,    0x0C, 'J',  'X',
                                           'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  return (b.size() >= 2 && b[0] == 0xFF && b[1] == 0x0A) ||
         (b.size() >= sizeof kContainer &&
          std::equal(kContainer, kContainer + sizeof kContainer, b.data()));
}

namespace {

// A libjxl decoder, destroyed with its owner.
struct Decoder {
  const JxlApi& api;
  JxlDecoder* d;
  explicit Decoder(const JxlApi& a) : api(a), d(a.JxlDecoderCreate(nullptr)) {
    if (!d) throw std::bad_alloc();
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() { api.JxlDecoderDestroy(d); }
};

// The EXIF block in a container's Exif box, past the offset of its TIFF header; empty for
// a bare codestream, and for a box compressed with Brotli ("brob"), which is left.
std::vector<uint8_t> container_exif(Bytes b) {
  static constexpr uint8_t kSignature[] = {0,   0,   0,    0x0C, 'J',  'X',
                                           'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  if (b.size() < sizeof kSignature || std::memcmp(b.data(), kSignature, sizeof kSignature) != 0)
    return {};
  for (const auto& [type, body] : IsoBoxes(b)) {
    if (type == "Exif") {
      const size_t n = body.size();
      if (n <= 4 || n > kMaxExifBytes || be32(body.data()) > n - 4) break;
      return {body.begin() + 4 + be32(body.data()), body.end()};
    }
  }
  return {};
}

// The index of the extra channel that holds a CMYK picture's black, or -1.
int black_channel(const JxlApi& api, JxlDecoder* d, const JxlBasicInfo& info) {
  for (uint32_t i = 0; i < info.num_extra_channels; ++i) {
    JxlExtraChannelInfo channel;
    if (api.JxlDecoderGetExtraChannelInfo(d, i, &channel) == JXL_DEC_SUCCESS &&
        channel.type == JXL_CHANNEL_BLACK)
      return int(i);
  }
  return -1;
}

// The colour channels (cyan, magenta, yellow) and the black, 0 for full ink as JPEG XL
// stores them, made RGB through the picture's CMYK profile in place; alpha stays.
void cmyk_to_rgb(const CmykProfile& profile, std::vector<uint8_t>& pixels,
                 const std::vector<uint8_t>& black, const Layout& l) {
  std::vector<uint8_t> cmyk(size_t(l.width) * 4), rgb(size_t(l.width) * 3);
  const size_t step = size_t(l.channels);
  for (uint32_t y = 0; y < l.height; ++y) {
    uint8_t* row = pixels.data() + size_t(y) * l.row_bytes();
    const uint8_t* k = black.data() + size_t(y) * l.width;
    for (uint32_t x = 0; x < l.width; ++x) {
      std::memcpy(&cmyk[size_t(x) * 4], row + x * step, 3);
      cmyk[size_t(x) * 4 + 3] = k[x];
    }
    profile.to_rgb(cmyk.data(), rgb.data(), l.width);
    for (uint32_t x = 0; x < l.width; ++x) std::memcpy(row + x * step, &rgb[size_t(x) * 3], 3);
  }
}

}  // namespace

Header read_jxl_header(Bytes bytes) {
  const JxlApi& api = jxl_api(Side::kRead);
  const Decoder dec(api);
  auto broken = [](const char* why) { fail_read(std::string("broken JPEG XL: ") + why); };
  // The stored size and the orientation, as read_jxl() keeps them.
  if (api.JxlDecoderSubscribeEvents(dec.d, JXL_DEC_BASIC_INFO) != JXL_DEC_SUCCESS ||
      api.JxlDecoderSetKeepOrientation(dec.d, JXL_TRUE) != JXL_DEC_SUCCESS ||
      api.JxlDecoderSetInput(dec.d, bytes.data(), bytes.size()) != JXL_DEC_SUCCESS)
    broken("cannot start the decoder");
  api.JxlDecoderCloseInput(dec.d);
  QuietStderr silent;
  const JxlDecoderStatus status = api.JxlDecoderProcessInput(dec.d);
  if (status == JXL_DEC_NEED_MORE_INPUT) broken("the file ends too soon (truncated)");
  JxlBasicInfo info;
  if (status != JXL_DEC_BASIC_INFO || api.JxlDecoderGetBasicInfo(dec.d, &info) != JXL_DEC_SUCCESS)
    broken("bad header");
  check_picture_size(info.xsize, info.ysize, "JPEG XL");
  const int orientation = int(info.orientation);
  return {info.xsize, info.ysize, orientation >= 1 && orientation <= 8 ? orientation : 1};
}

Picture read_jxl(Bytes bytes, const Wanted&, Budget& budget) {
  const JxlApi& api = jxl_api(Side::kRead);
  const Decoder dec(api);
  JxlDecoder* d = dec.d;
  JxlRunner runner(api);
  auto broken = [](const char* why) { fail_read(std::string("broken JPEG XL: ") + why); };
  if (api.JxlDecoderSubscribeEvents(
          d, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
      api.JxlDecoderSetKeepOrientation(d, JXL_TRUE) != JXL_DEC_SUCCESS ||
      api.JxlDecoderSetUnpremultiplyAlpha(d, JXL_TRUE) != JXL_DEC_SUCCESS ||
      api.JxlDecoderSetInput(d, bytes.data(), bytes.size()) != JXL_DEC_SUCCESS ||
      api.JxlDecoderSetParallelRunner(d, api.JxlResizableParallelRunner, runner.get()) !=
          JXL_DEC_SUCCESS)
    broken("cannot start the decoder");
  api.JxlDecoderCloseInput(d);

  Layout l;
  int orientation = 1;
  Profile profile;
  std::vector<uint8_t> pixels;
  int black = -1;  // the extra channel of a CMYK picture's black
  std::vector<uint8_t> black_samples;
  JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  SignalsBlocked quiet;  // libjxl's pool threads run inside
  QuietStderr silent;
  for (;;) {
    const JxlDecoderStatus status = api.JxlDecoderProcessInput(d);
    if (status == JXL_DEC_ERROR) broken("cannot decode");
    if (status == JXL_DEC_NEED_MORE_INPUT) broken("the file ends too soon (truncated)");
    if (status == JXL_DEC_BASIC_INFO) {
      JxlBasicInfo info;
      if (api.JxlDecoderGetBasicInfo(d, &info) != JXL_DEC_SUCCESS) broken("bad header");
      check_picture_size(info.xsize, info.ysize, "JPEG XL");
      l.width = info.xsize;
      l.height = info.ysize;
      const bool grey = info.num_color_channels == 1, alpha = info.alpha_bits > 0;
      l.channels = (grey ? 1 : 3) + (alpha ? 1 : 0);
      format.num_channels = uint32_t(l.channels);
      black = black_channel(api, d, info);
      if (black >= 0 && grey) broken("a black channel beside grey");
      orientation = info.orientation >= 1 && info.orientation <= 8 ? int(info.orientation) : 1;
      // Our rows, and libjxl's own frame of floats (three or four a pixel) beside them,
      // with our copy of a CMYK picture's black; and every extra channel besides alpha,
      // which libjxl holds whole whether or not it is asked for (about five bytes a pixel
      // each, measured with libjxl 0.7).
      const size_t extra = info.num_extra_channels - (alpha && info.num_extra_channels > 0 ? 1 : 0);
      budget.take(mul_size(mul_size(l.width, l.height),
                           size_t(l.channels) * 5 + extra * 6 + (black >= 0 ? 1 : 0)),
                  "this JPEG XL");
      runner.fit(l.width, l.height);
    } else if (status == JXL_DEC_COLOR_ENCODING) {
      size_t size = 0;
      if (api.JxlDecoderGetICCProfileSize(d, &format, JXL_COLOR_PROFILE_TARGET_DATA, &size) ==
              JXL_DEC_SUCCESS &&
          size > 0 && size <= (size_t{4} << 20)) {
        profile.resize(size);
        if (api.JxlDecoderGetColorAsICCProfile(d, &format, JXL_COLOR_PROFILE_TARGET_DATA,
                                               profile.data(), size) != JXL_DEC_SUCCESS)
          profile.clear();
      }
    } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      size_t size = 0;
      if (api.JxlDecoderImageOutBufferSize(d, &format, &size) != JXL_DEC_SUCCESS ||
          size != l.row_bytes() * l.height)
        broken("unexpected pixel layout");
      pixels.resize(size);
      if (api.JxlDecoderSetImageOutBuffer(d, &format, pixels.data(), size) != JXL_DEC_SUCCESS)
        broken("unexpected pixel layout");
      if (black >= 0) {
        const JxlPixelFormat one{1, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
        if (api.JxlDecoderExtraChannelBufferSize(d, &one, &size, uint32_t(black)) !=
                JXL_DEC_SUCCESS ||
            size != size_t(l.width) * l.height)
          broken("unexpected pixel layout");
        black_samples.resize(size);
        if (api.JxlDecoderSetExtraChannelBuffer(d, &one, black_samples.data(), size,
                                                uint32_t(black)) != JXL_DEC_SUCCESS)
          broken("unexpected pixel layout");
      }
    } else if (status == JXL_DEC_FULL_IMAGE) {
      break;  // the first frame; any others are not decoded
    } else if (status == JXL_DEC_SUCCESS) {
      broken("it holds no picture");
    }
  }
  if (black >= 0) {
    // Its inks mean nothing without the profile that says what they print as.
    const std::unique_ptr<CmykProfile> inks = CmykProfile::open(profile, true);
    if (!inks)
      fail_read(
          "a CMYK JPEG XL without a usable CMYK profile (or lcms2 to apply it) cannot be "
          "converted");
    cmyk_to_rgb(*inks, pixels, black_samples, l);
    profile.clear();  // spent: it describes the inks, not the RGB rows
  }
  Picture picture{std::make_unique<HeldRows>(l, std::move(pixels)), orientation,
                  std::move(profile)};
  picture.exif = container_exif(bytes);
  return picture;
}

}  // namespace morvex
