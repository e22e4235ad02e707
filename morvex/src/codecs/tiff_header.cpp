// A TIFF's size and orientation from its first directory alone, read through random
// access: the directory may lie anywhere in the file (often at its end, after the
// strips), so `morvex --size` of a large scan reads a few hundred bytes, not the file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs.h"

namespace morvex {

namespace {

constexpr uint32_t kImageWidth = 256, kImageLength = 257, kOrientation = 274;
// The integer types a size or orientation may be given in, as libtiff reads them.
constexpr uint32_t kByte = 1, kShort = 3, kLong = 4, kSByte = 6, kSShort = 8, kSLong = 9,
                   kLong8 = 16, kSLong8 = 17;
// More entries than any writer puts in a directory (libtiff's tags number a few hundred).
constexpr uint64_t kMaxEntries = 4096;

[[noreturn]] void broken(const char* why) {
  fail_read(std::string("broken TIFF: ") + why);
}

}  // namespace

Header read_tiff_header_at(const ReadAt& read_at) {
  uint8_t head[16];
  if (!read_at(0, head, 8)) broken("the file ends too soon");
  const bool le = head[0] == 'I';
  auto number = [le](const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(p[le ? i : bytes - 1 - i]) << (8 * i);
    return v;
  };
  const bool big = number(head + 2, 2) == 43;  // BigTIFF: 64-bit offsets and counts
  uint64_t directory = number(head + 4, 4);
  if (big) {
    if (!read_at(8, head + 8, 8) || number(head + 4, 2) != 8) broken("not a BigTIFF header");
    directory = number(head + 8, 8);
  }
  const int count_bytes = big ? 8 : 2, entry_bytes = big ? 20 : 12, value_bytes = big ? 8 : 4;
  uint8_t count_field[8];
  if (directory < 8 || !read_at(directory, count_field, size_t(count_bytes)))
    broken("its first directory lies outside the file");
  const uint64_t count = number(count_field, count_bytes);
  if (count == 0 || count > kMaxEntries) broken("its first directory has no sound entry count");
  std::vector<uint8_t> entries(size_t(count) * size_t(entry_bytes));
  if (!read_at(directory + uint64_t(count_bytes), entries.data(), entries.size()))
    broken("its first directory runs past the end of the file");
  // The first entry of each tag counts, as in libtiff, which ignores a repeated one; the
  // decoder takes its size and orientation from here too.
  Header h{0, 0, 1};
  bool seen_width = false, seen_height = false, seen_orientation = false;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + i * size_t(entry_bytes);
    const uint64_t tag = number(e, 2), type = number(e + 2, 2), values = number(e + 4, big ? 8 : 4);
    bool* seen = tag == kImageWidth    ? &seen_width
                 : tag == kImageLength ? &seen_height
                 : tag == kOrientation ? &seen_orientation
                                       : nullptr;
    if (!seen || *seen) continue;
    *seen = true;
    const uint8_t* value = e + entry_bytes - value_bytes;  // inline, left-justified
    const int bytes = type == kByte || type == kSByte              ? 1
                      : type == kShort || type == kSShort          ? 2
                      : type == kLong || type == kSLong            ? 4
                      : (type == kLong8 || type == kSLong8) && big ? 8
                                                                   : 0;
    if (values != 1 || bytes == 0) continue;
    const uint64_t v = number(value, bytes);
    const bool is_signed = type == kSByte || type == kSShort || type == kSLong || type == kSLong8;
    if (is_signed && (v >> (8 * bytes - 1)) != 0) continue;  // negative
    if (tag == kImageWidth) h.width = uint32_t(std::min<uint64_t>(v, UINT32_MAX));
    if (tag == kImageLength) h.height = uint32_t(std::min<uint64_t>(v, UINT32_MAX));
    if (tag == kOrientation && v >= 1 && v <= 8) h.orientation = int(v);
  }
  if (h.width == 0 || h.height == 0) broken("its first directory gives no size");
  check_picture_size(h.width, h.height, "TIFF");
  return h;
}

Header read_tiff_header(Bytes bytes) {
  return read_tiff_header_at([bytes](uint64_t at, uint8_t* out, size_t n) {
    if (at > bytes.size() || n > bytes.size() - at) return false;
    std::memcpy(out, bytes.data() + at, n);
    return true;
  });
}

}  // namespace morvex
