// The stages of a conversion, in the order they run:
//   open -> shrink -> orient -> flatten -> save
// with prefetch between open and shrink, and after shrink, so that decoding, scaling and
// encoding run side by side.
// Each takes rows from the one before and hands rows on; only orient, and decoders of
// pictures that cannot be read a row at a time, hold a whole picture.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "budget.h"
#include "colour_space.h"
#include "rows.h"
#include "sink.h"

namespace morvex {

// Every type morvex reads; codec_table.h says which it writes.
enum class FileType { kPng, kJpeg, kBmp, kIco, kTiff, kGif, kWebp, kXpm, kHeic, kAvif, kJxl, kSvg };

// An ICC colour profile, as stored in the file.
using Profile = std::vector<uint8_t>;

class Animation;

struct Picture {
  // A reader says what it knows; the rest keeps its default.
  Picture() = default;
  Picture(Rows r, int o = 1, Profile p = {}, Encoding e = {})
      : rows(std::move(r)), orientation(o), profile(std::move(p)), encoding(e) {}

  Rows rows;
  int orientation = 1;  // EXIF orientation, 1..8; 1 is upright as stored
  Profile profile;      // empty when the file has none
  Encoding encoding;    // what else the file says of its colours (PNG's gAMA, cHRM, sRGB)
  // The camera's EXIF block as stored (JPEG's APP1, PNG's eXIf, WebP's EXIF chunk, HEIF's
  // Exif item), perhaps with an "Exif\0\0" prefix; empty when the file has none.
  std::vector<uint8_t> exif;
  // The frames after the first, for an animated GIF or WebP; null for a still picture.
  // Only a writer that keeps animations asks for them.
  std::unique_ptr<Animation> animation;
};

// The frames after the first of an animated picture, each a whole canvas the size of
// the first, decoded when asked for.
class Animation {
 public:
  virtual ~Animation() = default;
  // The next frame, or null after the last; `duration_ms` gets its time on screen.
  virtual Rows next_frame(int& duration_ms, Budget& budget) = 0;
  int first_duration_ms = 100;  // the first frame's time on screen
  int loop_count = 0;           // how often it plays; 0 for ever
};

// The profile, if it describes the colours of rows with `channels` channels (grey or
// RGB) and is not unreasonably large; else an empty one. A CMYK picture's profile, say,
// no longer applies once its colours are RGB.
Profile profile_for(const Profile& profile, int channels);

// The gate every decoded picture, animation frame and canvas passes, whatever reader made
// it, before any stage allocates or indexes by its size: sides of 1 to kMaxSide, at most
// kMaxPixels in all, one row within what the budget has left, and channels and depth
// the stages know. `what` names the type in the message. Throws Error.
void check_decoded(const Layout& layout, const char* what, const Budget& budget);

// A reader's picture through the gate: its rows checked now, and each later frame of its
// animation as it is made, which must also be the size of the first.
Picture gated(Picture picture, const char* what, const Budget& budget);

// open: recognises the picture by its bytes (not by its name) and starts decoding it.
// A JPEG decoder may shrink while decoding, to the smallest size not below want_w x
// want_h, the size as shown (as stored, its sides swap for a picture turned by a
// quarter). `bytes` must outlive the rows.
Picture open_picture(std::span<const uint8_t> bytes, uint32_t want_w, uint32_t want_h,
                     Budget& budget);

// prefetch: runs everything before it on a second thread, a few rows ahead (only for
// pictures large enough to gain from it).
Rows prefetch(Rows in, Budget& budget);

// shrink: resamples to exactly width x height (up or down) and to 8 bits per sample.
Rows shrink(Rows in, uint32_t width, uint32_t height, Budget& budget);

// orient: turns and mirrors the picture by its EXIF orientation, so it comes out the way
// a viewer shows it. Orientations 5 to 8 swap width and height.
Rows orient(Rows in, int orientation, Budget& budget);

// flatten: lays a picture with alpha onto white, for types without transparency.
Rows flatten(Rows in);

// What save() writes beside the pixels.
struct Metadata {
  Profile profile;            // an ICC profile that describes the rows, or empty
  std::vector<uint8_t> exif;  // an EXIF block ready for the output (exif_for_output()), or empty
};

// The stages every later frame of an animation goes through, as the first did: its
// colours to sRGB where the first's were converted, scaling, turning upright.
using FrameStages = std::function<Rows(Rows frame, Budget& budget)>;

// save: encodes 8-bit rows as `type` with quality setting `quality` (already checked).
// Writes the profile and the EXIF block too, where the type holds them, so colour-managed
// viewers show the colours as the original's and the camera's data stays. Fails for a
// type morvex does not write. An animation's later frames go through `frame_stages` and
// are written too, where the type keeps animations; elsewhere only the first frame is
// written.
void save(RowSource& rows, FileType type, int quality, const Metadata& metadata, Sink& sink,
          Budget& budget, Animation* animation = nullptr, const FrameStages& frame_stages = {});

}  // namespace morvex
