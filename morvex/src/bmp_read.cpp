// BMP and ICO reading for the common forms: uncompressed 1, 4, 8, 16, 24 and 32-bit
// bitmaps with palettes or bit fields, and icons of such bitmaps or PNGs. Each would
// otherwise load gdk-pixbuf with GLib and a loader module, 2.5 ms on every small picture,
// more than the rest of the conversion. Rows are read straight from the file's bytes.
// Other forms (run-length coded, OS/2 headers, embedded JPEG) go to gdk-pixbuf.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "byte_order.h"
#include "codecs.h"

namespace morvex {

namespace {

// One channel held in a bit field: where it sits and how to widen it to 8 bits.
struct Field {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t top = 0;  // mask >> shift

  explicit Field(uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    top = m >> shift;
  }
  uint8_t get(uint32_t v) const {
    return top == 0 ? 0 : uint8_t((((v & mask) >> shift) * 255 + top / 2) / top);
  }
};

// A device-independent bitmap: the part of a BMP after its file header, and what an icon
// holds for each picture.
struct Dib {
  uint32_t width = 0, height = 0;
  bool bottom_up = true;
  int bits = 0;
  Field red, green, blue, alpha;
  std::vector<uint8_t> palette;  // RGB triples
  Bytes pixels;                  // the rows, as stored
  size_t stride = 0;
  Bytes mask;  // icons: the 1-bit transparency mask after the pixels
  size_t mask_stride = 0;
};

// Reads the header at `dib`; pixel rows at `pixels` (BMP: the file's offset; icons: right
// after the palette). Returns nothing for forms left to gdk-pixbuf.
std::optional<Dib> parse_dib(Bytes file, size_t dib_at, std::optional<size_t> pixels_at, bool icon,
                             const char* what) {
  auto broken = [&](const char* why) -> std::optional<Dib> {
    fail_read(std::string("broken ") + what + ": " + why);
  };
  if (dib_at + 16 > file.size()) return broken("the file ends too soon (truncated)");
  const uint8_t* h = file.data() + dib_at;
  const uint32_t size = le32(h);
  if (size != 40 && size != 52 && size != 56 && size != 108 && size != 124) return std::nullopt;
  if (dib_at + size > file.size()) return broken("the file ends too soon (truncated)");
  Dib d;
  const int32_t w = int32_t(le32(h + 4)), ht = int32_t(le32(h + 8));
  d.bits = int(le16(h + 14));
  const uint32_t compression = le32(h + 16);
  if (w <= 0 || ht == 0 || ht == INT32_MIN) return broken("bad size");
  d.width = uint32_t(w);
  d.bottom_up = ht > 0;
  d.height = uint32_t(ht > 0 ? ht : -ht) / (icon ? 2 : 1);
  check_picture_size(d.width, d.height, what);
  if (d.bits != 1 && d.bits != 4 && d.bits != 8 && d.bits != 16 && d.bits != 24 && d.bits != 32)
    return std::nullopt;
  size_t after_header = dib_at + size;
  if (compression == 3 || compression == 6) {  // bit fields
    if (d.bits != 16 && d.bits != 32) return std::nullopt;
    const uint8_t* m = h + 40;
    size_t masks = compression == 6 ? 4 : 3;
    if (size == 40) {  // the masks follow the header
      if (after_header + 4 * masks > file.size()) return broken("the file ends too soon");
      m = file.data() + after_header;
      after_header += 4 * masks;
    } else if (size < 40 + 4 * masks) {
      return std::nullopt;
    }
    d.red = Field(le32(m)), d.green = Field(le32(m + 4)), d.blue = Field(le32(m + 8));
    if (masks == 4 || size >= 56) d.alpha = Field(le32(m + 12));
  } else if (compression == 0) {
    if (d.bits == 16) d.red = Field(0x7C00), d.green = Field(0x03E0), d.blue = Field(0x001F);
    if (d.bits == 32) d.red = Field(0xFF0000), d.green = Field(0xFF00), d.blue = Field(0xFF);
    // (A plain 32-bit bitmap's fourth byte is unused; icons keep alpha there.)
    if (d.bits == 32 && icon) d.alpha = Field(0xFF000000);
  } else {
    return std::nullopt;  // run-length coded, JPEG or PNG inside
  }
  if (d.bits <= 8) {
    uint32_t colours = le32(h + 32);
    if (colours == 0 || colours > (1u << d.bits)) colours = 1u << d.bits;
    if (after_header + size_t(colours) * 4 > file.size()) return broken("the file ends too soon");
    d.palette.assign(size_t(3) << d.bits, 0);
    for (uint32_t i = 0; i < colours; ++i) {
      const uint8_t* c = file.data() + after_header + size_t(i) * 4;
      d.palette[3 * i] = c[2], d.palette[3 * i + 1] = c[1], d.palette[3 * i + 2] = c[0];
    }
    after_header += size_t(colours) * 4;
  }
  d.stride = ((size_t(d.width) * d.bits + 31) / 32) * 4;
  const size_t at = pixels_at.value_or(after_header);
  const uint64_t bytes = uint64_t(d.stride) * d.height;
  if (at > file.size() || bytes > file.size() - at)
    return broken("the file ends too soon (truncated)");
  d.pixels = file.subspan(at, size_t(bytes));
  if (icon) {
    d.mask_stride = ((size_t(d.width) + 31) / 32) * 4;
    const uint64_t mask_bytes = uint64_t(d.mask_stride) * d.height;
    if (at + bytes + mask_bytes <= file.size()) d.mask = file.subspan(at + bytes, mask_bytes);
  }
  return d;
}

class DibRows final : public RowSource {
 public:
  explicit DibRows(Dib d) : d_(std::move(d)) {
    layout_.width = d_.width;
    layout_.height = d_.height;
    layout_.channels = d_.alpha.mask || !d_.mask.empty() ? 4 : 3;
    layout_.depth = 8;
    row_.resize(layout_.row_bytes());
    // A 32-bit icon whose alpha is zero everywhere was written by a program that knew
    // only the mask; then the mask decides.
    if (d_.alpha.mask && !d_.mask.empty()) {
      all_clear_ = true;
      for (uint32_t y = 0; y < d_.height && all_clear_; ++y)
        for (uint32_t x = 0; x < d_.width && all_clear_; ++x)
          all_clear_ = d_.pixels[d_.stride * y + x * 4 + 3] == 0;
    }
  }

  const uint8_t* next_row() override {
    const uint32_t y = y_++;
    const uint32_t stored = d_.bottom_up ? d_.height - 1 - y : y;
    const uint8_t* p = d_.pixels.data() + d_.stride * stored;
    const int c = layout_.channels;
    uint8_t* o = row_.data();
    if (d_.bits == 24) {  // the common case, kept to one tight loop
      for (uint32_t x = 0; x < d_.width; ++x, o += c, p += 3) {
        o[0] = p[2], o[1] = p[1], o[2] = p[0];
        if (c == 4) o[3] = mask_alpha(stored, x);
      }
      return row_.data();
    }
    for (uint32_t x = 0; x < d_.width; ++x, o += c) {
      uint8_t a = 255;
      switch (d_.bits) {
        case 16:
        case 32: {
          const uint32_t v = d_.bits == 16 ? le16(p + 2 * x) : le32(p + 4 * x);
          o[0] = d_.red.get(v), o[1] = d_.green.get(v), o[2] = d_.blue.get(v);
          if (d_.alpha.mask && !all_clear_) a = d_.alpha.get(v);
          break;
        }
        default: {  // 1, 4 or 8 bits of palette index, leftmost pixel in the high bits
          const size_t bit = size_t(x) * d_.bits;
          const unsigned index = (p[bit / 8] >> (8 - d_.bits - bit % 8)) & ((1u << d_.bits) - 1);
          std::memcpy(o, &d_.palette[3 * index], 3);
        }
      }
      if (!d_.alpha.mask || all_clear_) a = std::min(a, mask_alpha(stored, x));
      if (c == 4) o[3] = a;
    }
    return row_.data();
  }

  // 0 where an icon's mask marks the pixel transparent, else 255.
  uint8_t mask_alpha(uint32_t stored, uint32_t x) const {
    if (d_.mask.empty()) return 255;
    const uint8_t* m = d_.mask.data() + d_.mask_stride * stored;
    return m[x / 8] & (0x80 >> (x % 8)) ? 0 : 255;
  }

 private:
  Dib d_;
  bool all_clear_ = false;
  uint32_t y_ = 0;
  std::vector<uint8_t> row_;
};

}  // namespace

Picture read_bmp(Bytes bytes, Budget& budget) {
  if (bytes.size() < 18) fail_read("broken BMP: the file ends too soon (truncated)");
  auto d = parse_dib(bytes, 14, size_t(le32(bytes.data() + 10)), false, "BMP");
  if (!d) return read_pixbuf(bytes, "bmp", budget);
  return {std::make_unique<DibRows>(std::move(*d)), 1, {}};
}

Picture read_ico(Bytes bytes, Budget& budget) {
  if (bytes.size() < 6) fail_read("broken ICO: the file ends too soon (truncated)");
  const uint32_t count = le16(bytes.data() + 4);
  if (count == 0) fail_read("ICO holds no picture");
  if (bytes.size() < 6 + size_t(count) * 16) fail_read("broken ICO: the file ends too soon");
  // The largest picture, and of those the deepest.
  size_t best = 0;
  uint64_t best_area = 0;
  uint32_t best_bits = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = bytes.data() + 6 + size_t(i) * 16;
    const uint64_t area = uint64_t(e[0] ? e[0] : 256) * (e[1] ? e[1] : 256);
    const uint32_t bits = le16(e + 6);
    if (area > best_area || (area == best_area && bits > best_bits))
      best = i, best_area = area, best_bits = bits;
  }
  const uint8_t* e = bytes.data() + 6 + best * 16;
  const uint64_t size = le32(e + 8), at = le32(e + 12);
  if (at + size > bytes.size() || size < 16) fail_read("broken ICO: the file ends too soon");
  const Bytes entry = bytes.subspan(at, size);
  if (std::memcmp(entry.data(), "\x89PNG", 4) == 0) return read_png(entry, budget);
  auto d = parse_dib(entry, 0, std::nullopt, true, "ICO");
  if (!d) return read_pixbuf(bytes, "ico", budget);
  return {std::make_unique<DibRows>(std::move(*d)), 1, {}};
}

}  // namespace morvex
