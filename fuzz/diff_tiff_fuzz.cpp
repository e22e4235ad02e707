// morvex's TIFF strip path (the common kinds, strips inflated without libtiff) against
// libtiff decoding the same strips itself. Where ours decodes, libtiff decodes the same
// samples; where libtiff refuses the file (its strip decoder, or its RGBA interface,
// which reads every other TIFF in morvex), ours refuses too. Ours may refuse more.
#include <tiffio.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "check.h"
#include "codecs/codecs.h"
#include "codecs/tiff_io.h"
#include "error.h"

namespace {

constexpr uint64_t kMostPixels = uint64_t{1} << 20;

// The samples as libtiff decodes them, strip by strip, or nothing where it refuses.
std::optional<std::vector<uint8_t>> libtiff_samples(morvex::Bytes bytes) {
  morvex::TiffMemory memory{bytes, 0};
  morvex::TiffMessages messages;
  morvex::TiffHandle tif(morvex::open_tiff_memory(memory, messages, size_t{1} << 30));
  if (!tif.tif) return std::nullopt;
  char why[1024];
  if (!TIFFRGBAImageOK(tif.tif, why)) return std::nullopt;
  uint32_t h = 0;
  TIFFGetField(tif.tif, TIFFTAG_IMAGELENGTH, &h);
  const tmsize_t row = TIFFScanlineSize(tif.tif);
  const uint32_t strips = TIFFNumberOfStrips(tif.tif);
  if (row <= 0 || strips == 0) return std::nullopt;
  std::vector<uint8_t> out(size_t(row) * h);
  uint32_t rows_per_strip = h;
  TIFFGetFieldDefaulted(tif.tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  size_t at = 0;
  for (uint32_t s = 0; s < strips && at < out.size(); ++s) {
    const tmsize_t got =
        TIFFReadEncodedStrip(tif.tif, s, out.data() + at, tmsize_t(out.size() - at));
    const size_t want = std::min<size_t>(out.size() - at, size_t(row) * rows_per_strip);
    if (got < 0 || size_t(got) != want) return std::nullopt;
    at += want;
  }
  if (at != out.size()) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const morvex::Bytes bytes(data, size);
  std::optional<std::vector<uint8_t>> ours;
  try {
    morvex::Budget budget;
    std::optional<morvex::Picture> p = morvex::read_tiff_strips(bytes, budget);
    if (!p) return 0;  // not a kind the strip path reads: libtiff reads it in morvex too
    const morvex::Layout l = p->rows->layout();
    FUZZ_CHECK(l.depth == 8 && l.channels >= 1 && l.channels <= 4);
    if (uint64_t(l.width) * l.height > kMostPixels) return 0;
    ours.emplace();
    for (uint32_t y = 0; y < l.height; ++y) {
      const uint8_t* r = p->rows->next_row();
      ours->insert(ours->end(), r, r + l.row_bytes());
    }
  } catch (const morvex::Error& e) {
    FUZZ_CHECK(e.side() == morvex::Side::kRead);
    ours.reset();
  }
  const std::optional<std::vector<uint8_t>> theirs = libtiff_samples(bytes);
  if (!theirs) {
    FUZZ_CHECK(!ours);  // libtiff refuses: so does ours
    return 0;
  }
  if (ours) FUZZ_CHECK(*ours == *theirs);
  return 0;
}
