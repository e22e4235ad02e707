// BMP, ICO or XPM (MORVEX_FUZZ_TYPE): morvex's own reader against gdk-pixbuf's, on the
// forms ours reads (the rest go to gdk-pixbuf anyway). Where both decode, the pixels are
// the same; where gdk-pixbuf refuses, ours refuses too. Ours may refuse more.
#include <bit>
#include <cstdint>
#include <optional>
#include <span>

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

// gdk-pixbuf's ICO loader reads no 16-bit entry and no bit fields, which ours reads: for
// such an icon its refusal says nothing.
bool icon_gdk_pixbuf_cannot_read(morvex::Bytes b) {
  if (morvex::FileType::MORVEX_FUZZ_TYPE != morvex::FileType::kIco || b.size() < 6) return false;
  const size_t count = b[4] | b[5] << 8;
  for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= b.size(); ++i) {
    const uint8_t* e = b.data() + 6 + 16 * i;
    const size_t at = e[12] | e[13] << 8 | size_t(e[14]) << 16 | size_t(e[15]) << 24;
    if (at + 20 > b.size()) continue;
    const unsigned bits = b[at + 14] | b[at + 15] << 8, compression = b[at + 16];
    if (bits == 16 || compression == 3 || compression == 6) return true;
  }
  return false;
}

// A bitmap with a colour bit field of 1 to 3 bits: gdk-pixbuf widens such a field by
// shifting it alone (a 1-bit field that is set gives 128), where ours spreads it over the
// whole range (255), as a 4-bit or wider field is in both. Ours is right; the colours
// of such a bitmap are not compared.
bool bitmap_narrow_bit_field(morvex::Bytes b) {
  if (morvex::FileType::MORVEX_FUZZ_TYPE != morvex::FileType::kBmp || b.size() < 66) return false;
  auto le32 = [&](size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
  };
  const uint32_t compression = le32(30);
  if (compression != 3 && compression != 6) return false;
  for (size_t at = 54; at < 66; at += 4) {
    const int bits = std::popcount(le32(at));
    if (bits >= 1 && bits <= 3) return true;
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
    FUZZ_CHECK(!ours || icon_gdk_pixbuf_cannot_read(bytes));  // it refuses: so do we
    return 0;
  }
  // Two differences explained: gdk-pixbuf keeps no alpha for a 16-bit bitmap's alpha
  // field, which ours honours (without alpha in its picture, the colours are compared);
  // bit fields narrower than 8 bits are widened by rounding here, by repeating their
  // bits in gdk-pixbuf (5 bits of 24: 197 here, 198 there), at most one apart.
  if (ours && bitmap_narrow_bit_field(bytes)) {
    FUZZ_CHECK(ours->width == theirs->width && ours->height == theirs->height);
    return 0;
  }
  if (ours)
    fuzz::expect_same(*ours, *theirs, "BMP/ICO/XPM against gdk-pixbuf", !theirs_has_alpha, 1);
  return 0;
}
