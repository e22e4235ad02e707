// WebP through libwebp (which libtiff loads anyway): still pictures only.
#include <webp/decode.h>

#include <vector>

#include "codecs.h"

namespace morvex {

Picture read_webp(Bytes bytes, const Wanted&, Budget& budget) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK)
    fail_read("broken WebP: cannot read its header");
  if (f.has_animation) fail_read("animated WebP is not supported");
  check_picture_size(uint32_t(f.width), uint32_t(f.height), "WebP");
  Layout l;
  l.width = uint32_t(f.width);
  l.height = uint32_t(f.height);
  l.channels = f.has_alpha ? 4 : 3;
  budget.take(mul_size(l.row_bytes(), l.height), "this WebP");
  std::vector<uint8_t> pixels(l.row_bytes() * l.height);
  const int stride = static_cast<int>(l.row_bytes());
  const bool ok = f.has_alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), pixels.data(),
                                                   pixels.size(), stride) != nullptr
                              : WebPDecodeRGBInto(bytes.data(), bytes.size(), pixels.data(),
                                                  pixels.size(), stride) != nullptr;
  if (!ok) fail_read("broken WebP: cannot decode");
  return {std::make_unique<HeldRows>(l, std::move(pixels)), 1, {}};
}

}  // namespace morvex
