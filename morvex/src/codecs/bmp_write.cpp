// BMP writing: a small header before 24-bit BGR rows, the form every reader takes; a
// library would not make it simpler.
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "codecs.h"
#include "dib.h"

namespace morvex {

void write_bmp(RowSource& rows, const WriteSettings&, Sink& sink, Budget&) {
  const Layout& l = rows.layout();
  const size_t stride = (size_t(l.width) * 3 + 3) & ~size_t{3};
  const uint64_t pixels = uint64_t(stride) * l.height;
  if (pixels + 54 > 0xFFFFFFFFu) fail_write("too large for a BMP file (4 GiB at most)");
  std::vector<uint8_t> header;
  header.push_back('B'), header.push_back('M');
  put_le32(header, uint32_t(54 + pixels));
  put_le32(header, 0);
  put_le32(header, 54);
  put_dib_header(header, l.width, l.height, 24, uint32_t(pixels));
  sink.write(header.data(), header.size());
  // Rows are stored bottom-up; each goes straight to its place in the file.
  std::vector<uint8_t> row(stride, 0);
  for (uint32_t y = 0; y < l.height; ++y) {
    dib_pixels(l, rows.next_row(), row.data(), false);
    sink.seek(54 + uint64_t(l.height - 1 - y) * stride);
    sink.write(row.data(), stride);
    if (!sink.ok()) sink.check();
  }
  sink.seek(54 + pixels);
  sink.check();
}

}  // namespace morvex
