#include "shown_size.h"

#include <algorithm>
#include <utility>

#include "codec_table.h"

namespace morvex {

namespace {

// A header's size passes the same limits as a decoded picture's, so --size refuses what a
// conversion would.
ShownSize as_shown(const Header& header, const Codec& codec) {
  check_picture_size(header.width, header.height, codec.title);
  ShownSize size{header.width, header.height};
  if (header.orientation >= 5) std::swap(size.width, size.height);
  return size;
}

}  // namespace

ShownSize shown_size_of_file(uint64_t file_size, const ReadAt& read_at,
                             const std::function<std::vector<uint8_t>()>& read_whole,
                             Budget& budget) {
  // The start of the file: enough to recognise a type whose header is read at random, whose
  // signature comes before the others' in the table. Any other type is recognised again
  // from every byte.
  constexpr uint64_t kStart = 4096;
  std::vector<uint8_t> start(size_t(std::min(file_size, kStart)));
  if (!start.empty() && read_at(0, start.data(), start.size())) {
    const Codec* codec = codec_for_bytes(start);
    if (codec && codec->read_header_at) return as_shown(codec->read_header_at(read_at), *codec);
  }
  return shown_size(read_whole(), budget);
}

ShownSize shown_size(std::span<const uint8_t> bytes, Budget& budget) {
  const Codec* codec = codec_for_bytes(bytes);
  // The header alone: a large or progressive picture is not decoded for its size.
  if (codec && codec->read_header) return as_shown(codec->read_header(bytes), *codec);
  // Asking for the largest size keeps a reader that shrinks while it decodes at full
  // size, and has a vector picture measured at its own size.
  const Picture picture = open_picture(bytes, kMaxSide, kMaxSide, budget);
  ShownSize size{picture.rows->layout().width, picture.rows->layout().height};
  if (picture.orientation >= 5) std::swap(size.width, size.height);
  return size;
}

}  // namespace morvex
