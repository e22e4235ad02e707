// BMP and ICO writers. Both formats are a small header before raw pixels, which a
// library would not make simpler: BMP is 24-bit BGR, an icon 32-bit BGRA with its mask,
// the forms every reader takes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs.h"

namespace morvex {

namespace {

void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF), put16(v, x >> 16);
}

// BITMAPINFOHEADER: bottom-up rows, no compression.
void put_info_header(std::vector<uint8_t>& v, uint32_t w, uint32_t h, int bits, uint32_t size) {
  put32(v, 40);
  put32(v, w);
  put32(v, h);
  put16(v, 1);
  put16(v, uint32_t(bits));
  put32(v, 0);
  put32(v, size);
  put32(v, 2835);  // 72 dpi
  put32(v, 2835);
  put32(v, 0);
  put32(v, 0);
}

// One row of the output as B, G, R[, A] whatever the input's channels.
void to_bgr(const Layout& l, const uint8_t* p, uint8_t* o, bool with_alpha) {
  for (uint32_t x = 0; x < l.width; ++x, p += l.channels) {
    const uint8_t r = p[0], g = l.is_grey() ? p[0] : p[1], b = l.is_grey() ? p[0] : p[2];
    *o++ = b, *o++ = g, *o++ = r;
    if (with_alpha) *o++ = l.has_alpha() ? p[l.channels - 1] : 255;
  }
}

}  // namespace

void write_bmp(RowSource& rows, Sink& sink) {
  const Layout& l = rows.layout();
  const size_t stride = (size_t(l.width) * 3 + 3) & ~size_t{3};
  const uint64_t pixels = uint64_t(stride) * l.height;
  if (pixels + 54 > 0xFFFFFFFFu) fail_write("too large for a BMP file (4 GiB at most)");
  std::vector<uint8_t> header;
  header.push_back('B'), header.push_back('M');
  put32(header, uint32_t(54 + pixels));
  put32(header, 0);
  put32(header, 54);
  put_info_header(header, l.width, l.height, 24, uint32_t(pixels));
  sink.write(header.data(), header.size());
  // Rows are stored bottom-up; each goes straight to its place in the file.
  std::vector<uint8_t> row(stride, 0);
  for (uint32_t y = 0; y < l.height; ++y) {
    to_bgr(l, rows.next_row(), row.data(), false);
    sink.seek(54 + uint64_t(l.height - 1 - y) * stride);
    sink.write(row.data(), stride);
    if (!sink.ok()) sink.check();
  }
  sink.seek(54 + pixels);
  sink.check();
}

void write_ico(RowSource& rows, Sink& sink) {
  const Layout& l = rows.layout();
  if (l.width > 256 || l.height > 256) fail_write("an icon holds at most 256x256 pixels");
  const size_t stride = size_t(l.width) * 4;
  const size_t mask_stride = ((l.width + 31) / 32) * 4;
  const size_t image = stride * l.height, mask = mask_stride * l.height;
  std::vector<uint8_t> pixels(image), bits(mask, 0);
  std::vector<uint8_t> row(stride);
  for (uint32_t y = 0; y < l.height; ++y) {
    to_bgr(l, rows.next_row(), row.data(), true);
    const uint32_t at = l.height - 1 - y;
    std::memcpy(&pixels[stride * at], row.data(), stride);
    // The AND mask marks fully transparent pixels for readers that ignore alpha.
    for (uint32_t x = 0; x < l.width; ++x)
      if (row[x * 4 + 3] == 0) bits[mask_stride * at + x / 8] |= uint8_t(0x80 >> (x % 8));
  }
  std::vector<uint8_t> out;
  put16(out, 0);
  put16(out, 1);  // icon
  put16(out, 1);  // one picture
  out.push_back(uint8_t(l.width == 256 ? 0 : l.width));
  out.push_back(uint8_t(l.height == 256 ? 0 : l.height));
  out.push_back(0);  // no palette
  out.push_back(0);
  put16(out, 1);   // planes
  put16(out, 32);  // bits per pixel
  put32(out, uint32_t(40 + image + mask));
  put32(out, 22);  // the picture starts after this one entry
  put_info_header(out, l.width, l.height * 2, 32, uint32_t(image + mask));
  out.insert(out.end(), pixels.begin(), pixels.end());
  out.insert(out.end(), bits.begin(), bits.end());
  sink.write(out.data(), out.size());
  sink.check();
}

}  // namespace morvex
