// An icon file's directory: the pictures it holds and where each lies. Parsed here only,
// for the built-in reader and for the limits checked before gdk-pixbuf reads an icon.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs.h"

namespace morvex {

struct IcoEntry {
  uint32_t width = 0, height = 0;  // as the directory claims them (0 stands for 256)
  uint64_t area = 0;
  uint32_t bits = 0;
  uint64_t at = 0, size = 0;
};

// Every entry of the directory; fails when the file holds none or ends inside it.
std::vector<IcoEntry> parse_ico_directory(Bytes file);

// An entry's bytes (a DIB or a PNG); fails when they lie beyond the file's end.
Bytes ico_entry_bytes(Bytes file, const IcoEntry& entry);

inline bool is_png_entry(Bytes entry) {
  return entry.size() >= 4 && entry[0] == 0x89 && entry[1] == 'P' && entry[2] == 'N' &&
         entry[3] == 'G';
}

}  // namespace morvex
