// One decoder on its own: the bytes are read as the type this target is built for
// (MORVEX_FUZZ_TYPE, whatever they claim to be) and every row is pulled, so the header,
// the rows and the refusals of that reader and of the library glue under it are all
// reached without the scaler and the encoders in the way. A picture either decodes into
// rows of the size its layout says, or is refused with morvex's own read error; anything
// else (another exception, a crash, a sanitizer finding) is a fault.
#include <cstdint>
#include <cstring>
#include <span>

#include "check.h"
#include "codec_table.h"
#include "error.h"

namespace {

// Rows of pictures larger than this are not pulled: the header and the first rows are,
// which is where a reader's checks are, and each run stays quick.
constexpr uint64_t kMostPixelsPulled = uint64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  // An odd size asks for a small picture (JPEG's scaled decoding, SVG drawn small), an
  // even one for the whole.
  const uint32_t side = size % 2 ? 24 : 1u << 16;
  morvex::Budget budget;
  try {
    morvex::Picture picture =
        morvex::read_as(morvex::FileType::MORVEX_FUZZ_TYPE, bytes, {side, side}, budget);
    FUZZ_CHECK(picture.rows != nullptr);
    const morvex::Layout layout = picture.rows->layout();
    FUZZ_CHECK(layout.width >= 1 && layout.height >= 1);
    FUZZ_CHECK(layout.channels >= 1 && layout.channels <= 4);
    FUZZ_CHECK(layout.depth == 8 || layout.depth == 16);
    FUZZ_CHECK(picture.orientation >= 1 && picture.orientation <= 8);
    const uint64_t pixels = uint64_t(layout.width) * layout.height;
    const uint32_t rows = pixels <= kMostPixelsPulled ? layout.height : 1;
    volatile uint8_t sink = 0;
    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t* row = picture.rows->next_row();
      FUZZ_CHECK(row != nullptr);
      // Touch the first and last byte, so a short row shows under the sanitizers.
      sink = sink + row[0] + row[layout.row_bytes() - 1];
    }
  } catch (const morvex::Error& e) {
    FUZZ_CHECK(e.side() == morvex::Side::kRead);
  }
  return 0;
}
