// ICO writing: one 32-bit BGRA picture with its transparency mask, the form every reader
// takes.
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "codecs.h"
#include "dib.h"

namespace morvex {

void write_ico(RowSource& rows, const WriteSettings&, Sink& sink, Budget&) {
  const Layout& l = rows.layout();
  if (l.width > 256 || l.height > 256) fail_write("an icon holds at most 256x256 pixels");
  const size_t stride = size_t(l.width) * 4;
  const size_t mask_stride = ((l.width + 31) / 32) * 4;
  const size_t image = stride * l.height, mask = mask_stride * l.height;
  std::vector<uint8_t> pixels(image), bits(mask, 0);
  std::vector<uint8_t> row(stride);
  for (uint32_t y = 0; y < l.height; ++y) {
    dib_pixels(l, rows.next_row(), row.data(), true);
    const uint32_t at = l.height - 1 - y;
    std::memcpy(&pixels[stride * at], row.data(), stride);
    // The AND mask marks fully transparent pixels for readers that ignore alpha.
    for (uint32_t x = 0; x < l.width; ++x)
      if (row[x * 4 + 3] == 0) bits[mask_stride * at + x / 8] |= uint8_t(0x80 >> (x % 8));
  }
  std::vector<uint8_t> out;
  put_le16(out, 0);
  put_le16(out, 1);  // icon
  put_le16(out, 1);  // one picture
  out.push_back(uint8_t(l.width == 256 ? 0 : l.width));
  out.push_back(uint8_t(l.height == 256 ? 0 : l.height));
  out.push_back(0);  // no palette
  out.push_back(0);
  put_le16(out, 1);   // planes
  put_le16(out, 32);  // bits per pixel
  put_le32(out, uint32_t(40 + image + mask));
  put_le32(out, 22);  // the picture starts after this one entry
  put_dib_header(out, l.width, l.height * 2, 32, uint32_t(image + mask));
  out.insert(out.end(), pixels.begin(), pixels.end());
  out.insert(out.end(), bits.begin(), bits.end());
  sink.write(out.data(), out.size());
  sink.check();
}

}  // namespace morvex
