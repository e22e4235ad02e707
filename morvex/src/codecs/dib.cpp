#include "dib.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "byte_order.h"

namespace morvex {

DibHeader parse_dib_header(Bytes dib, const char* what) {
  auto truncated = [&] {
    fail_read(std::string("broken ") + what + ": the file ends too soon (truncated)");
  };
  if (dib.size() < 16) truncated();
  const uint8_t* p = dib.data();
  DibHeader h;
  h.size = le32(p);
  if (h.size == 12) {  // OS/2: 16-bit sizes
    h.width = le16(p + 4), h.height = le16(p + 6), h.bits = int(le16(p + 10));
    return h;
  }
  h.width = int32_t(le32(p + 4)), h.height = int32_t(le32(p + 8));
  h.bits = int(le16(p + 14));
  if (h.size >= 40) {
    if (dib.size() < 40) truncated();
    h.compression = le32(p + 16);
    h.colours = le32(p + 32);
  }
  return h;
}

uint64_t dib_rows(const DibHeader& h, bool icon) {
  const uint64_t rows = uint64_t(h.height < 0 ? -h.height : h.height);
  return icon ? rows / 2 : rows;
}

void put_dib_header(std::vector<uint8_t>& v, uint32_t width, uint32_t height, int bits,
                    uint32_t pixel_bytes) {
  put_le32(v, 40);
  put_le32(v, width);
  put_le32(v, height);
  put_le16(v, 1);
  put_le16(v, uint32_t(bits));
  put_le32(v, 0);
  put_le32(v, pixel_bytes);
  put_le32(v, 2835);  // 72 dpi
  put_le32(v, 2835);
  put_le32(v, 0);
  put_le32(v, 0);
}

// One row of the output as B, G, R[, A] whatever the input's channels.
void dib_pixels(const Layout& l, const uint8_t* p, uint8_t* o, bool with_alpha) {
  for (uint32_t x = 0; x < l.width; ++x, p += l.channels) {
    const uint8_t r = p[0], g = l.is_grey() ? p[0] : p[1], b = l.is_grey() ? p[0] : p[2];
    *o++ = b, *o++ = g, *o++ = r;
    if (with_alpha) *o++ = l.has_alpha() ? p[l.channels - 1] : 255;
  }
}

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

// The header at `dib_at` with its bit fields and colour table, and where the rows lie.
std::optional<Dib> parse_dib(Bytes file, size_t dib_at, std::optional<size_t> pixels_at, bool icon,
                             const char* what) {
  auto broken = [&](const char* why) -> std::optional<Dib> {
    fail_read(std::string("broken ") + what + ": " + why);
  };
  if (dib_at > file.size()) return broken("the file ends too soon (truncated)");
  const DibHeader header = parse_dib_header(file.subspan(dib_at), what);
  const uint32_t size = header.size;
  if (size != 40 && size != 52 && size != 56 && size != 108 && size != 124) return std::nullopt;
  if (dib_at + size > file.size()) return broken("the file ends too soon (truncated)");
  const uint8_t* h = file.data() + dib_at;
  Dib d;
  d.bits = header.bits;
  const uint32_t compression = header.compression;
  if (header.width <= 0 || header.height == 0 || header.height == INT32_MIN)
    return broken("bad size");
  d.width = uint32_t(header.width);
  d.bottom_up = header.height > 0;
  d.height = uint32_t(dib_rows(header, icon));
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
    // A colour mask that is empty, or a mask whose bits are not side by side, says
    // nothing sound: gdk-pixbuf then falls back to masks of its own, and such a rare file
    // is left to it, so that it looks as it always has on this desktop.
    for (const Field* f : {&d.red, &d.green, &d.blue, &d.alpha})
      if ((f->mask == 0 && f != &d.alpha) || (f->top & (f->top + 1)) != 0) return std::nullopt;
    // Masks that share bits: the same.
    if ((d.red.mask & d.green.mask) || ((d.red.mask | d.green.mask) & d.blue.mask) ||
        ((d.red.mask | d.green.mask | d.blue.mask) & d.alpha.mask))
      return std::nullopt;
  } else if (compression == 0) {
    if (d.bits == 16) d.red = Field(0x7C00), d.green = Field(0x03E0), d.blue = Field(0x001F);
    if (d.bits == 32) d.red = Field(0xFF0000), d.green = Field(0xFF00), d.blue = Field(0xFF);
    // (A plain 32-bit bitmap's fourth byte is unused; icons keep alpha there.)
    if (d.bits == 32 && icon) d.alpha = Field(0xFF000000);
  } else {
    return std::nullopt;  // run-length coded, JPEG or PNG inside
  }
  // A colour table longer than the file, whatever the depth (one may come with any):
  // refused, as it is before gdk-pixbuf reads other forms.
  if (header.colours > (file.size() - dib_at) / 4) return broken("bad colour count");
  if (d.bits <= 8) {
    uint32_t colours = header.colours;
    // More colours than the pixels can index: the table's length, and so where the
    // pixels start, is in doubt. gdk-pixbuf refuses such a file; so does this.
    if (colours > (1u << d.bits)) return broken("bad colour count");
    if (colours == 0) colours = 1u << d.bits;
    if (after_header + size_t(colours) * 4 > file.size()) return broken("the file ends too soon");
    d.palette.assign(size_t(3) << d.bits, 0);
    for (uint32_t i = 0; i < colours; ++i) {
      const uint8_t* c = file.data() + after_header + size_t(i) * 4;
      d.palette[3 * i] = c[2], d.palette[3 * i + 1] = c[1], d.palette[3 * i + 2] = c[0];
    }
    after_header += size_t(colours) * 4;
  }
  d.stride = ((size_t(d.width) * d.bits + 31) / 32) * 4;
  // An icon's rows follow its colour table, which a deeper picture may carry too (as a
  // hint for showing it with fewer colours).
  if (d.bits > 8 && !pixels_at) after_header += size_t(header.colours) * 4;
  const size_t at = pixels_at.value_or(after_header);
  // Rows that would start inside the headers or the colour table (a file header's offset
  // of 0, say): gdk-pixbuf reads them from after the table instead; left to it.
  if (at < after_header) return std::nullopt;
  const uint64_t bytes = uint64_t(d.stride) * d.height;
  if (at > file.size() || bytes > file.size() - at)
    return broken("the file ends too soon (truncated)");
  d.pixels = file.subspan(at, size_t(bytes));
  if (icon) {
    d.mask_stride = ((size_t(d.width) + 31) / 32) * 4;
    const uint64_t mask_bytes = uint64_t(d.mask_stride) * d.height;
    // A mask cut short by the entry's end: gdk-pixbuf reads on past it; left to it.
    if (at + bytes + mask_bytes > file.size()) return std::nullopt;
    d.mask = file.subspan(at + bytes, mask_bytes);
  }
  return d;
}

class DibRows final : public RowSource {
 public:
  explicit DibRows(Dib d) : d_(std::move(d)) {
    layout_.width = d_.width;
    layout_.height = d_.height;
    // An alpha field that is zero everywhere was written by a program that knew no
    // alpha: a bitmap is then opaque (as gdk-pixbuf and browsers show it), an icon's
    // mask decides.
    if (d_.alpha.mask) {
      all_clear_ = true;
      // Through the alpha field, at the pixel's own size (16 or 32 bits).
      for (uint32_t y = 0; y < d_.height && all_clear_; ++y) {
        const uint8_t* p = d_.pixels.data() + d_.stride * y;
        for (uint32_t x = 0; x < d_.width && all_clear_; ++x)
          all_clear_ = ((d_.bits == 16 ? le16(p + 2 * x) : le32(p + 4 * x)) & d_.alpha.mask) == 0;
      }
    }
    layout_.channels = (d_.alpha.mask && !all_clear_) || !d_.mask.empty() ? 4 : 3;
    layout_.depth = 8;
    row_.resize(layout_.row_bytes());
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

std::optional<Rows> plain_dib_rows(Bytes file, size_t dib_at, std::optional<size_t> pixels_at,
                                   bool icon, const char* what) {
  auto d = parse_dib(file, dib_at, pixels_at, icon, what);
  if (!d) return std::nullopt;
  return std::make_unique<DibRows>(std::move(*d));
}

}  // namespace morvex
