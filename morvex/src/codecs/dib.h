// The device-independent bitmap (DIB): what a BMP holds after its file header, and what
// an icon holds for each picture that is not a PNG. Its header is parsed here only, for
// the built-in reader, for the limits checked before gdk-pixbuf reads other forms, and
// written here for the BMP and ICO writers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codecs.h"

namespace morvex {

// The header's fields, as stored.
struct DibHeader {
  uint32_t size = 0;  // 12 (OS/2), 40, 52, 56, 108 or 124
  int64_t width = 0;
  int64_t height = 0;  // negative: rows top-down; an icon's counts its mask too
  int bits = 0;
  uint32_t compression = 0;  // 0 none, 1 and 2 run-length, 3 and 6 bit fields, 4 JPEG, 5 PNG
  uint32_t colours = 0;      // the colour table's length; 0 means all 2^bits
};

// Reads the header at the start of `dib`, refusing one the bytes end inside.
DibHeader parse_dib_header(Bytes dib, const char* what);

// The header's height as a number of rows: without its sign, and without an icon's mask.
uint64_t dib_rows(const DibHeader& h, bool icon);

// The rows of a DIB in one of the common forms: uncompressed 1, 4, 8, 16, 24 and 32-bit,
// with palettes or bit fields. `dib_at` is where the header starts; the pixel rows are
// at `pixels_at` (BMP: the file header says) or right after the colour table (icons).
// Nothing for the other forms (run-length coded, OS/2 headers, JPEG or PNG inside),
// which gdk-pixbuf reads; fails on a header the file cannot hold.
std::optional<Rows> plain_dib_rows(Bytes file, size_t dib_at, std::optional<size_t> pixels_at,
                                   bool icon, const char* what);

// Appends a 40-byte header: bottom-up rows, no compression, 72 dpi.
void put_dib_header(std::vector<uint8_t>& v, uint32_t width, uint32_t height, int bits,
                    uint32_t pixel_bytes);

// One row of 8-bit rows as DIBs store it: B, G, R[, A], whatever the input's channels.
void dib_pixels(const Layout& l, const uint8_t* row, uint8_t* out, bool with_alpha);

}  // namespace morvex
