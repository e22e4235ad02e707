// Little- and big-endian numbers read from a file's bytes.
#pragma once

#include <cstdint>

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

}  // namespace morvex
