// The PNG chunk walker and the ISO box walker: each checks a stated length against the
// bytes there are, for every reader that walks a file's chunks or boxes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/iso_boxes.h"
#include "codecs/png_chunks.h"

namespace morvex {
namespace {

std::vector<uint8_t> be32_bytes(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// A chunk or box as stored: a 32-bit length (as given, not necessarily true), the type,
// then `data`.
std::vector<uint8_t> record(uint32_t length, const char* type, const std::string& data) {
  std::vector<uint8_t> out = be32_bytes(length);
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PngChunks, StopsAtTheFirstChunkThatRunsPastTheEnd) {
  const std::vector<uint8_t> signature(8, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    std::vector<std::string> types;  // the chunks walked
    size_t left;                     // bytes left where the walk stopped
  };
  const Case cases[] = {
      {"two whole chunks",
       signature + record(2, "tEXt", "ab\1\2\3\4") + record(0, "IEND", "1234"),
       {"tEXt", "IEND"},
       0},
      {"a length one past the end",
       signature + record(1, "tEXt", "a1234") + record(1, "gAMA", "a123"),
       {"tEXt"},
       12},
      {"a length near 4 GiB", signature + record(0xFFFFFFF0u, "IDAT", "abcd"), {}, 12},
      {"fewer than a chunk's twelve bytes", signature + record(0, "IEND", ""), {}, 8},
  };
  for (const Case& c : cases) {
    PngChunks chunks(c.file);
    std::vector<std::string> types;
    while (const std::optional<PngChunk> chunk = chunks.next()) {
      types.emplace_back(chunk->type);
      EXPECT_EQ(chunk->whole.size(), chunk->data.size() + 12) << c.what;
    }
    EXPECT_EQ(types, c.types) << c.what;
    EXPECT_EQ(chunks.left(), c.left) << c.what;
  }
}

TEST(PngChunks, TellsASoundCrcFromAWrongOne) {
  // The CRC of "IEND" with no data, as every PNG ends.
  const std::vector<uint8_t> sound =
      std::vector<uint8_t>(8, 0) + be32_bytes(0) +
      std::vector<uint8_t>{'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  std::vector<uint8_t> wrong = sound;
  wrong.back() ^= 1;
  EXPECT_TRUE(PngChunks(sound).next()->crc_sound());
  EXPECT_FALSE(PngChunks(wrong).next()->crc_sound());
}

TEST(IsoBoxes, ReadsEachFormOfSizeAndStopsAtOneThatDoesNotFit) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<std::string, size_t>> boxes;  // type, body size
  };
  const std::vector<uint8_t> large =
      be32_bytes(1) + std::vector<uint8_t>{'m', 'd', 'a', 't'} + be32_bytes(0) + be32_bytes(19);
  const Case cases[] = {
      {"32-bit sizes",
       record(12, "ftyp", "heic") + record(8, "free", ""),
       {{"ftyp", 4}, {"free", 0}}},
      {"a 64-bit size", large + std::vector<uint8_t>{1, 2, 3}, {{"mdat", 3}}},
      {"a 64-bit size cut short",
       record(8, "free", "") + be32_bytes(1) + std::vector<uint8_t>{'m', 'd', 'a', 't', 0, 0},
       {{"free", 0}}},
      {"size 0 runs to the end",
       record(8, "free", "") + record(0, "mdat", "abcde"),
       {{"free", 0}, {"mdat", 5}}},
      {"a size smaller than its header", record(7, "free", "") + record(8, "skip", ""), {}},
      {"a size past the end", record(8, "free", "") + record(13, "meta", "abcd"), {{"free", 0}}},
      {"fewer than eight bytes", std::vector<uint8_t>{0, 0, 0, 8, 'f', 'r', 'e'}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, size_t>> boxes;
    for (const auto& [type, body] : IsoBoxes(c.bytes)) boxes.emplace_back(type, body.size());
    EXPECT_EQ(boxes, c.boxes) << c.what;
  }
}

}  // namespace
}  // namespace morvex
