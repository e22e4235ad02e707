// Little- and big-endian numbers, read from a file's bytes and appended to a header being
// written. Every codec takes its byte order from here: BMP and ICO are little-endian,
// PNG and the ISO media boxes (HEIF, AVIF, a JPEG XL container) big-endian.
#pragma once

#include <cstdint>
#include <vector>

namespace morvex {

inline uint32_t le16(const uint8_t* p) {
  return p[0] | p[1] << 8;
}
inline uint32_t le32(const uint8_t* p) {
  return le16(p) | le16(p + 2) << 16;
}
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
// An unsigned number of `n` bytes (0 to 8) at p, big-endian: ISO boxes give the widths
// of some of their fields in the file.
inline uint64_t be_n(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

inline void put_le16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8));
}
inline void put_le32(std::vector<uint8_t>& v, uint32_t x) {
  put_le16(v, x & 0xFFFF), put_le16(v, x >> 16);
}
inline void put_be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int shift = 24; shift >= 0; shift -= 8) v.push_back(uint8_t(x >> shift));
}

}  // namespace morvex
