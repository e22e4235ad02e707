// Every picture type morvex knows, in one table: how it is recognised (by its bytes,
// never by its name), read and written, what its quality setting means, and which
// library does the work and how that library is loaded. A type added to morvex is a
// reader and a writer (one file each, in codecs/) and a row of this table.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "stages.h"

namespace morvex {

using Bytes = std::span<const uint8_t>;

// Random access to a file's bytes: `n` bytes from offset `at` into `out`; false where the
// file ends before them.
using ReadAt = std::function<bool(uint64_t at, uint8_t* out, size_t n)>;

// The size a picture is about to be scaled to, as it is shown (upright). A reader may
// decode smaller where its format allows (never below this size), or draw a vector
// picture at it; one whose picture is turned by a quarter compares it with its stored
// size through stored().
struct Wanted {
  uint32_t width = 0;
  uint32_t height = 0;
  // The same size as stored, for a picture of this orientation (1 to 8): orientations
  // 5 to 8 are turned by a quarter, so the sides swap.
  Wanted stored(int orientation) const { return orientation >= 5 ? Wanted{height, width} : *this; }
};

// What a picture's header alone tells: its size as stored, and its orientation (1 to 8;
// 1 for a reader whose rows come upright whatever the file holds).
struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  int orientation = 1;
};

// What a writer is told besides the rows.
struct WriteSettings {
  int quality = 0;  // within the type's QualityRange, already checked
  Bytes profile;    // an ICC profile that describes the rows, or empty
  Bytes exif;       // an EXIF block's TIFF structure, upright and without thumbnail, or empty
  // For a writer that keeps animations: the frames after the first, scaled like it (null
  // after the last), each with its time on screen and valid until the next call. Empty
  // for a still picture.
  std::function<RowSource*(int& duration_ms)> next_frame;
  int first_duration_ms = 100;
  int loop_count = 0;  // 0: for ever
};

struct QualityRange {
  int lowest, highest, fallback;
  const char* meaning;
};

// A library a codec needs: linked into morvex (there once the program runs), or opened
// with dlopen() when a picture first needs it, so that other pictures do not pay for
// loading it at every start.
struct Library {
  const char* name;    // for people: "libpng", "gdk-pixbuf"
  const char* soname;  // the file dlopen() opens; null when linked in
};

struct Codec {
  FileType type;
  const char* name;        // the type's name in messages and in --help: "png", "jpg"
  const char* title;       // the format's name: "PNG", "JPEG"
  const char* extensions;  // what OUT may end in for this type, lower case, space separated
  bool (*recognises)(Bytes bytes);

  Picture (*read)(Bytes bytes, const Wanted& wanted, Budget& budget);
  Library reader_library;
  // Opens the reader's on-demand library if reading these bytes will need it; null when
  // everything the reader needs is linked in.
  void (*load_for_reading)(Bytes bytes) = nullptr;
  // Reads the header alone, for `morvex --size`: far quicker than read() for a large or
  // progressive picture. Null where read() starts as quickly. Throws Error as read() does.
  Header (*read_header)(Bytes bytes) = nullptr;
  // The same through random access, for a type whose header may lie anywhere in a large
  // file (TIFF): the file is then not read whole. Null for the others.
  Header (*read_header_at)(const ReadAt& read_at) = nullptr;

  // Null for a type morvex reads but does not write.
  void (*write)(RowSource& rows, const WriteSettings& settings, Sink& sink,
                Budget& budget) = nullptr;
  Library writer_library = {"", nullptr};
  void (*load_for_writing)() = nullptr;  // opens the writer's on-demand library, if any
  bool keeps_alpha = true;               // false: alpha is laid onto white before writing
  bool keeps_profile = false;            // the type holds an ICC profile
  bool keeps_exif = false;               // the type holds an EXIF block
  bool keeps_frames = false;             // the type holds an animation
  uint32_t max_side = kMaxSide;          // the longest side the type holds
  QualityRange quality = {0, 100, 0, "accepted and unused"};
  // What --help says of writing this type beyond Q, the alpha and the side limit: one
  // sentence a line, or empty.
  const char* notes = "";
};

// The table, in the order types are tried when recognising bytes.
std::span<const Codec> codecs();
const Codec& codec_for(FileType type);
// The codec whose reader takes these bytes, or null.
const Codec* codec_for_bytes(Bytes bytes);

// The extensions of every type morvex reads ("jpg, jpeg, png, ..."), or writes
// (".jpg, .jpeg, .png, ..."), in the table's order: what messages, --help and the
// manual pages list.
std::string read_extensions();
std::string written_extensions();

// Decodes the header and starts the rows of a picture of `type`, whatever its bytes
// claim to be; open_picture() is this after recognising the type. For fuzzing one
// decoder at a time.
Picture read_as(FileType type, Bytes bytes, const Wanted& wanted, Budget& budget);

// Opens every library that reading `in` and writing as `out` will need, so that nothing
// is loaded after this returns (a confined process may not open files). Faults in `in`
// are left for reading to report.
void load_libraries(Bytes in, FileType out);

}  // namespace morvex
