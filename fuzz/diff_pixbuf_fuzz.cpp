// BMP, ICO or XPM (MORVEX_FUZZ_TYPE): morvex's own reader against gdk-pixbuf's, on the
// forms ours reads (the rest go to gdk-pixbuf anyway). Where both decode, the pixels are
// the same; where gdk-pixbuf refuses, ours refuses too. Ours may refuse more. The forms
// where gdk-pixbuf is wrong and ours right are listed below, each with what is compared
// for it.
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec_table.h"
#include "codecs/codecs.h"
#include "compare.h"
#include "error.h"

namespace {

bool ours_reads(morvex::Bytes bytes) {
  using morvex::FileType;
  switch (FileType::MORVEX_FUZZ_TYPE) {
    case FileType::kBmp:
      return !morvex::bmp_needs_pixbuf(bytes);
    case FileType::kIco:
      return !morvex::ico_needs_pixbuf(bytes);
    default:
      return !morvex::xpm_needs_pixbuf(bytes);
  }
}

uint32_t le(morvex::Bytes b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
  return v;
}

// Where the DIB headers start: a bitmap's, or each of an icon's entries' (whole ones).
std::vector<size_t> dib_headers(morvex::Bytes b) {
  using morvex::FileType;
  if (FileType::MORVEX_FUZZ_TYPE == FileType::kBmp) return {14};
  std::vector<size_t> at;
  if (FileType::MORVEX_FUZZ_TYPE != FileType::kIco || b.size() < 6) return at;
  for (size_t i = 0; i < le(b, 4, 2) && 6 + 16 * (i + 1) <= b.size(); ++i)
    if (le(b, 6 + 16 * i + 12, 4) + 40 <= b.size()) at.push_back(le(b, 6 + 16 * i + 12, 4));
  return at;
}

// Forms gdk-pixbuf refuses and ours reads, as their format says: its ICO loader reads no
// 16-bit entry and no bit fields, its BMP loader no alpha bit fields (compression 6), and
// neither a 32-bit picture with a colour table of more than one colour ("oversize
// palette": as if 2^32 were 1). For these its refusal says nothing.
bool gdk_pixbuf_cannot_read(morvex::Bytes b) {
  const bool icon = morvex::FileType::MORVEX_FUZZ_TYPE == morvex::FileType::kIco;
  for (size_t at : dib_headers(b)) {
    const uint32_t bits = le(b, at + 14, 2), compression = le(b, at + 16, 4);
    if (compression == 6 || (icon && (bits == 16 || compression == 3))) return true;
    if (bits == 32 && le(b, at + 32, 4) > 1) return true;
  }
  return false;
}

// A 32-bit bitmap or icon whose alpha bytes are all zero, written by a program that knew
// no alpha: gdk-pixbuf shows it wholly transparent, ours (as Windows and browsers do)
// opaque, an icon through its mask. Only the colours are compared.
bool alpha_all_zero(morvex::Bytes b) {
  const bool icon = morvex::FileType::MORVEX_FUZZ_TYPE == morvex::FileType::kIco;
  for (size_t at : dib_headers(b)) {
    if (le(b, at + 14, 2) != 32) continue;
    const int32_t height = int32_t(le(b, at + 8, 4));
    const uint64_t w = le(b, at + 4, 4), h = uint64_t(height < 0 ? -int64_t(height) : height);
    const uint64_t from = icon ? at + le(b, at, 4) + uint64_t(le(b, at + 32, 4)) * 4 : le(b, 10, 4);
    const uint64_t n = w * (icon ? h / 2 : h) * 4;
    // The alpha field: a bitmap's bit fields say where (after the colour masks), else
    // the fourth byte.
    const uint32_t compression = le(b, at + 16, 4);
    const uint32_t alpha =
        !icon && (compression == 3 || compression == 6) ? le(b, at + 52, 4) : 0xFF000000u;
    if (n == 0 || from + n > b.size() || alpha == 0) continue;
    bool zero = true;
    for (uint64_t i = 0; i < n && zero; i += 4) zero = (le(b, from + i, 4) & alpha) == 0;
    if (zero) return true;
  }
  return false;
}

// Forms where both read, and gdk-pixbuf's colours are wrong; only the sizes are
// compared:
// - a bit field of 1 to 3 bits, which gdk-pixbuf widens by a shift alone (a set
//   1-bit field gives 128), where ours spreads it over the whole range (255), as a 4-bit
//   or wider field is in both;
// - an icon whose colour table is shorter than its bits can index: for a pixel whose
//   index lies past the table, gdk-pixbuf's ICO loader takes a colour from the bytes
//   after the table, ours black (as gdk-pixbuf's BMP loader and browsers do);
// - an icon whose DIB header is longer than 40 bytes: gdk-pixbuf's ICO loader reads the
//   colour table from byte 40 on, ours after the header, where the format puts it;
// - a 1-bit icon, which gdk-pixbuf's ICO loader shows black and white whatever its
//   colour table holds;
// - a bitmap with a colour table or bit fields whose rows do not start right after
//   them, where its file header says: gdk-pixbuf's BMP loader then reads other bytes
//   (or none: black).
bool gdk_pixbuf_colours_wrong(morvex::Bytes b) {
  const bool icon = morvex::FileType::MORVEX_FUZZ_TYPE == morvex::FileType::kIco;
  for (size_t at : dib_headers(b)) {
    const uint32_t size = le(b, at, 4), bits = le(b, at + 14, 2), compression = le(b, at + 16, 4);
    const uint32_t colours = le(b, at + 32, 4);
    if (icon && (size > 40 || bits == 1 || (bits <= 8 && colours > 0 && colours < (1u << bits))))
      return true;
    const bool fields = compression == 3 || compression == 6;
    const uint64_t table = bits <= 8              ? uint64_t(colours ? colours : 1u << bits) * 4
                           : size == 40 && fields ? (compression == 3 ? 12 : 16)
                                                  : 0;
    if (!icon && (bits <= 8 || fields) && le(b, 10, 4) != 14 + size + table) return true;
    if (!icon && (compression == 3 || compression == 6))
      for (size_t m = at + 40; m < at + 56; m += 4) {  // red, green, blue, alpha
        const int field = std::popcount(le(b, m, 4));
        if (field >= 1 && field <= 3) return true;
      }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const morvex::Bytes bytes(data, size);
  constexpr morvex::FileType type = morvex::FileType::MORVEX_FUZZ_TYPE;
  if (!ours_reads(bytes)) return 0;
  std::optional<fuzz::Rgba> ours, theirs;
  bool theirs_has_alpha = false;
  try {
    morvex::Budget budget;
    morvex::Picture p = morvex::read_as(type, bytes, {1u << 16, 1u << 16}, budget);
    if (uint64_t(p.rows->layout().width) * p.rows->layout().height > (1u << 20)) return 0;
    ours = fuzz::rgba8(*p.rows);
  } catch (const morvex::Error&) {
  }
  try {
    morvex::Budget budget;
    morvex::Picture p = morvex::read_pixbuf(bytes, type, budget);
    if (uint64_t(p.rows->layout().width) * p.rows->layout().height > (1u << 20)) return 0;
    theirs_has_alpha = p.rows->layout().has_alpha();
    theirs = fuzz::rgba8(*p.rows);
  } catch (const morvex::Error&) {
  }
  if (!theirs) {
    FUZZ_CHECK(!ours || gdk_pixbuf_cannot_read(bytes));  // it refuses: so do we
    return 0;
  }
  // Two differences explained: gdk-pixbuf keeps no alpha for a 16-bit bitmap's alpha
  // field, which ours honours (without alpha in its picture, the colours are compared);
  // bit fields narrower than 8 bits are widened by rounding here, by repeating their
  // bits in gdk-pixbuf (5 bits of 24: 197 here, 198 there), at most one apart.
  if (ours && gdk_pixbuf_colours_wrong(bytes)) {
    FUZZ_CHECK(ours->width == theirs->width && ours->height == theirs->height);
    return 0;
  }
  if (ours)
    fuzz::expect_same(*ours, *theirs, "BMP/ICO/XPM against gdk-pixbuf",
                      !theirs_has_alpha || alpha_all_zero(bytes), 1);
  return 0;
}
