// morvex's whole conversion in memory: decode whatever picture the bytes
// hold (png, jpeg, gif, tiff, webp, bmp, ico, xpm, told apart by content),
// scale it to a size the input chooses, turn it upright and encode it as the
// type the input chooses. A picture either converts into one that reads back
// at the size asked for, or is refused with morvex's own error; anything else
// (another exception, a crash, a sanitizer finding) is a fault.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "check.h"
#include "colour_space.h"
#include "error.h"
#include "pipeline.h"
#include "shown_size.h"

namespace {

constexpr morvex::FileType kTypes[] = {morvex::FileType::kPng, morvex::FileType::kJpeg,
                                       morvex::FileType::kBmp, morvex::FileType::kIco,
                                       morvex::FileType::kTiff};

}  // namespace

// The first four bytes choose the job: output type, quality, width and height
// (1 to 128, small enough to keep each run quick); the rest is the picture.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  morvex::Job job;
  job.type = kTypes[data[0] % 5];
  const morvex::QualityRange q = morvex::quality_range(job.type);
  job.quality = q.lowest + data[1] % (q.highest - q.lowest + 1);
  job.width = 1 + data[2] % 128;
  job.height = 1 + data[3] % 128;
  const std::span<const uint8_t> picture(data + 4, size - 4);
  // What decides, before confinement, whether the colour library is opened reads the
  // picture's chunks and an icon's directory too.
  morvex::load_colour_library_for(picture);

  // The header readers of `morvex --size` give a size or refuse with morvex's own error.
  try {
    morvex::Budget budget;
    const morvex::ShownSize shown = morvex::shown_size(picture, budget);
    FUZZ_CHECK(shown.width > 0 && shown.height > 0);
  } catch (const morvex::Error& e) {
    FUZZ_CHECK(e.side() == morvex::Side::kRead);
  }

  std::vector<uint8_t> out;
  try {
    out = morvex::convert_bytes(picture, job);
  } catch (const morvex::Error& e) {
    FUZZ_CHECK(e.side() == morvex::Side::kRead);
    FUZZ_CHECK(e.what()[0] != '\0');
    return 0;
  }
  // What was written reads back, at the size asked for: W x H is the size as
  // shown, and the output carries no orientation.
  FUZZ_CHECK(!out.empty());
  morvex::Budget budget;
  morvex::Picture back;
  try {
    back = morvex::open_picture(out, job.width, job.height, budget);
  } catch (const morvex::Error& e) {
    std::fprintf(stderr, "written picture does not read back: %s\n", e.what());
    std::abort();
  }
  const morvex::Layout& l = back.rows->layout();
  FUZZ_CHECK(l.width == job.width && l.height == job.height);
  return 0;
}
