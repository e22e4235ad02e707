// `morvex --size` against the conversion: for any bytes, the size --size prints is the
// size the decoder's picture is shown at (its rows as stored, turned by its orientation),
// whatever the type. A decoder may refuse what --size measured (a header cannot show
// damaged pixels), but never decode a picture --size refused or measured otherwise:
// TorBelk names and scales every output by --size.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "check.h"
#include "codec_table.h"
#include "error.h"
#include "shown_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const morvex::Codec* codec = morvex::codec_for_bytes(bytes);
  // A vector picture has no size of its own to compare: it is drawn at the size asked.
  if (!codec || codec->type == morvex::FileType::kSvg) return 0;
  std::optional<morvex::ShownSize> said;
  try {
    morvex::Budget budget;
    said = morvex::shown_size(bytes, budget);
  } catch (const morvex::Error& e) {
    FUZZ_CHECK(e.side() == morvex::Side::kRead);
  }
  try {
    morvex::Budget budget;
    // The largest size asked for: no reader shrinks while it decodes.
    const morvex::Picture picture =
        morvex::open_picture(bytes, morvex::kMaxSide, morvex::kMaxSide, budget);
    uint32_t w = picture.rows->layout().width, h = picture.rows->layout().height;
    if (picture.orientation >= 5) std::swap(w, h);
    FUZZ_CHECK(said.has_value());
    FUZZ_CHECK(said->width == w && said->height == h);
  } catch (const morvex::Error& e) {
    FUZZ_CHECK(e.side() == morvex::Side::kRead);
  }
  return 0;
}
