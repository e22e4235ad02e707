// BMP reading for the common forms (uncompressed bitmaps with palettes or bit fields),
// straight from the file's bytes: each would otherwise load gdk-pixbuf with GLib and a
// loader module, 2.5 ms on every small picture, more than the rest of the conversion.
// Other forms (run-length coded, OS/2 headers, embedded JPEG) go to gdk-pixbuf.
#include <optional>

#include "byte_order.h"
#include "codecs.h"
#include "dib.h"

namespace morvex {

namespace {

// Where the pixel rows start, from the 14-byte file header before the DIB.
size_t bmp_pixels_at(Bytes bytes) {
  if (bytes.size() < 18) fail_read("broken BMP: the file ends too soon (truncated)");
  if (bytes[0] != 'B' || bytes[1] != 'M') fail_read("broken BMP: it does not start with BM");
  return le32(bytes.data() + 10);
}

}  // namespace

bool bmp_needs_pixbuf(Bytes bytes) {
  try {
    return !plain_dib_rows(bytes, 14, bmp_pixels_at(bytes), false, "BMP");
  } catch (const Error&) {
    return false;  // refused before gdk-pixbuf would be asked
  }
}

Picture read_bmp(Bytes bytes, const Wanted&, Budget& budget) {
  std::optional<Rows> rows = plain_dib_rows(bytes, 14, bmp_pixels_at(bytes), false, "BMP");
  if (!rows) return read_pixbuf(bytes, FileType::kBmp, budget);
  return {std::move(*rows), 1, {}};
}

}  // namespace morvex
