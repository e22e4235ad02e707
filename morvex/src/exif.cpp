#include "exif.h"

#include <algorithm>
#include <cstring>

namespace morvex {

namespace {

// Tags, as the EXIF standard numbers them.
constexpr uint32_t kImageWidth = 0x0100, kImageLength = 0x0101, kOrientation = 0x0112,
                   kExifDirectory = 0x8769, kGpsDirectory = 0x8825,
                   kInteroperabilityDirectory = 0xA005, kPixelXDimension = 0xA002,
                   kPixelYDimension = 0xA003;
constexpr uint32_t kShort = 3, kLong = 4;

// Bytes per value of each TIFF field type; 0 for a type this code does not know.
size_t type_size(uint32_t type) {
  switch (type) {
    case 1:    // BYTE
    case 2:    // ASCII
    case 6:    // SBYTE
    case 7:    // UNDEFINED
    case 129:  // UTF-8
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
      return 8;
    default:
      return 0;
  }
}

class ExifEditor {
 public:
  ExifEditor(std::span<const uint8_t> tiff, uint32_t width, uint32_t height)
      : d_(tiff.begin(), tiff.end()), width_(width), height_(height) {
    le_ = d_[0] == 'I';
  }

  std::vector<uint8_t> edit() {
    if (u16(2) != 42) return {};
    if (!directory(u32(4), Directory::kMain, 0)) return {};
    // Everything a kept directory refers to lies before kept_end_; what follows is the
    // thumbnail directory and its picture, unlinked above. A field of an unknown type
    // has an unknown extent, so then nothing is cut (the thumbnail stays unlinked).
    if (extents_known_) d_.resize(std::min(d_.size(), kept_end_ + (kept_end_ & 1)));
    return std::move(d_);
  }

 private:
  enum class Directory { kMain, kExif, kOther };

  uint32_t u16(size_t at) const {
    return le_ ? d_[at] | d_[at + 1] << 8 : d_[at] << 8 | d_[at + 1];
  }
  uint32_t u32(size_t at) const {
    return le_ ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  }
  void put16(size_t at, uint32_t v) {
    d_[at + (le_ ? 0 : 1)] = uint8_t(v);
    d_[at + (le_ ? 1 : 0)] = uint8_t(v >> 8);
  }
  void put32(size_t at, uint32_t v) {
    put16(at + (le_ ? 0 : 2), v & 0xFFFF);
    put16(at + (le_ ? 2 : 0), v >> 16);
  }

  // A single SHORT or LONG value, set to v.
  void set_number(size_t entry, uint32_t v) {
    const uint32_t type = u16(entry + 2);
    if (u32(entry + 4) != 1) return;
    if (type == kShort && v <= 0xFFFF) put16(entry + 8, v);
    if (type == kLong) put32(entry + 8, v);
  }

  // Checks and edits the directory at `offset` and those it points to; false when
  // anything lies outside the block.
  bool directory(uint32_t offset, Directory kind, int depth) {
    const size_t n = d_.size();
    // Directories follow the 8-byte header, each at most once (depth bounds a loop).
    if (depth > 3 || offset < 8 || offset > n - 2) return false;
    const size_t count = u16(offset);
    const size_t entries_end = size_t(offset) + 2 + 12 * count;
    if (entries_end > n) return false;
    const bool has_next = entries_end + 4 <= n;
    if (kind == Directory::kMain && !has_next) return false;
    kept_end_ = std::max(kept_end_, has_next ? entries_end + 4 : entries_end);
    for (size_t i = 0; i < count; ++i) {
      const size_t at = size_t(offset) + 2 + 12 * i;
      const uint32_t tag = u16(at), type = u16(at + 2), values = u32(at + 4);
      const size_t each = type_size(type);
      if (each == 0) {
        extents_known_ = false;
        continue;
      }
      const uint64_t bytes = uint64_t(values) * each;
      if (bytes > 4) {
        const uint64_t from = u32(at + 8);
        if (from > n || bytes > n - from) return false;
        kept_end_ = std::max(kept_end_, size_t(from + bytes));
      }
      if (kind == Directory::kMain) {
        if (tag == kOrientation) {
          // Whatever form it had, one SHORT of 1: no reader turns the output again.
          put16(at + 2, kShort);
          put32(at + 4, 1);
          put32(at + 8, 0);
          put16(at + 8, 1);
        }
        if (tag == kImageWidth) set_number(at, width_);
        if (tag == kImageLength) set_number(at, height_);
        if ((tag == kExifDirectory || tag == kGpsDirectory) && values == 1 &&
            (type == kLong || type == 13) &&
            !directory(u32(at + 8), tag == kExifDirectory ? Directory::kExif : Directory::kOther,
                       depth + 1))
          return false;
      } else if (kind == Directory::kExif) {
        if (tag == kPixelXDimension) set_number(at, width_);
        if (tag == kPixelYDimension) set_number(at, height_);
        if (tag == kInteroperabilityDirectory && values == 1 && (type == kLong || type == 13) &&
            !directory(u32(at + 8), Directory::kOther, depth + 1))
          return false;
      }
    }
    // The main directory's successor is the thumbnail's: no longer linked.
    if (kind == Directory::kMain) put32(entries_end, 0);
    return true;
  }

  std::vector<uint8_t> d_;
  uint32_t width_, height_;
  bool le_ = true;
  size_t kept_end_ = 8;
  bool extents_known_ = true;
};

}  // namespace

std::span<const uint8_t> exif_tiff(std::span<const uint8_t> b) {
  if (b.size() >= 6 && std::memcmp(b.data(), "Exif\0\0", 6) == 0) b = b.subspan(6);
  if (b.size() < 8 || !((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M'))) return {};
  return b;
}

std::vector<uint8_t> exif_for_output(std::span<const uint8_t> block, uint32_t width,
                                     uint32_t height) {
  const std::span<const uint8_t> tiff = exif_tiff(block);
  if (tiff.empty() || tiff.size() > kMaxExifBytes) return {};
  return ExifEditor(tiff, width, height).edit();
}

int exif_orientation(const uint8_t* p, size_t n) {
  if (n >= 6 && std::memcmp(p, "Exif\0\0", 6) == 0) p += 6, n -= 6;
  if (n < 8) return 1;
  const bool le = p[0] == 'I' && p[1] == 'I';
  if (!le && !(p[0] == 'M' && p[1] == 'M')) return 1;
  auto u16 = [&](size_t at) -> uint32_t {
    return le ? p[at] | p[at + 1] << 8 : p[at] << 8 | p[at + 1];
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return le ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  if (u16(2) != 42) return 1;
  const uint32_t ifd = u32(4);
  if (ifd > n - 2) return 1;
  const uint32_t entries = u16(ifd);
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t at = size_t(ifd) + 2 + size_t(i) * 12;
    if (at + 12 > n) return 1;
    if (u16(at) == 0x0112 && u16(at + 2) == 3) {  // Orientation, SHORT
      const uint32_t v = u16(at + 8);
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

}  // namespace morvex
