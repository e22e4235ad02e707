/*
 * Builds a tiled HEIC file byte by byte. make_grid_heic cuts the source into squares, has heif-enc
 * code each one, and uses read_tile to take the decoder configuration and coded data back out of
 * each result. It then writes one file in which a grid item refers to those tiles. The small
 * helpers at the top write and read big-endian numbers and length-prefixed boxes, and both
 * directions rest on them.
 */
#include "support/heif_grid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace testing_support {

namespace {

using Bytes = std::string;

Bytes u8(unsigned v) {
  return Bytes(1, char(v & 0xFF));
}
// High byte first, and bits above the low 16 are dropped: 0x0102 becomes the bytes 01 02. u32
// relies on that cut for its lower half.
Bytes u16(unsigned v) {
  return u8(v >> 8) + u8(v);
}
Bytes u32(uint32_t v) {
  return u16(v >> 16) + u16(v);
}
// Reads n bytes as one big-endian number. With n = 0 it gives 0, which read_tile relies on for
// iloc fields of zero width. Reading past the end throws, because at() checks the range.
uint64_t get(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | uint8_t(b.at(at + i));
  return v;
}

// The size field counts its own four bytes and the four of the type, so a payload of 4 bytes gives
// a size of 12. The type must have exactly four characters.
Bytes box(const char* type, const Bytes& payload) {
  return u32(uint32_t(8 + payload.size())) + type + payload;
}
Bytes full_box(const char* type, int version, uint32_t flags, const Bytes& payload) {
  return box(type, u8(version) + u8(flags >> 16) + u16(flags) + payload);
}

// The boxes in `b` from `at` to `end`: {type, payload start, payload end}.
struct Box {
  std::string type;
  size_t begin, end;
};
std::vector<Box> boxes(std::string_view b, size_t at, size_t end) {
  std::vector<Box> out;
  while (at + 8 <= end) {
    uint64_t size = get(b, at, 4);
    size_t head = 8;
    // A size of 1 means that the real size follows as 64 bits, which makes the header 16 bytes
    // long. A size of 0 means that the box reaches to the end of its container.
    if (size == 1) size = get(b, at + 8, 8), head = 16;
    if (size == 0) size = end - at;
    out.push_back({std::string(b.substr(at + 4, 4)), at + head, size_t(at + size)});
    at += size;
  }
  return out;
}
const Box* find(const std::vector<Box>& list, const char* type) {
  for (const Box& x : list)
    if (x.type == type) return &x;
  return nullptr;
}

// One coded tile out of a HEIC file that heif-enc wrote: its decoder configuration box
// (hvcC, whole) and its coded data.
struct Tile {
  Bytes hvcc, data;
};

// Follows the primary item's id from pitm to its extents in iloc. If a needed box is missing, the
// tile comes back with empty fields, which the caller checks for.
Tile read_tile(const std::string& file) {
  const std::string b = read_file(file);
  Tile t;
  const std::vector<Box> top = boxes(b, 0, b.size());
  const Box* meta = find(top, "meta");
  if (!meta) return t;
  // meta starts with four bytes of version and flags; its inner boxes come after them.
  const std::vector<Box> in_meta = boxes(b, meta->begin + 4, meta->end);
  const Box* pitm = find(in_meta, "pitm");
  const Box* iloc = find(in_meta, "iloc");
  const Box* iprp = find(in_meta, "iprp");
  if (!pitm || !iloc || !iprp) return t;
  // Version 0 of pitm holds a 16-bit item id, later ones a 32-bit id.
  const uint64_t primary = get(b, pitm->begin + 4, b[pitm->begin] == 0 ? 2 : 4);
  // The box lists are kept in names: find() points into them.
  const std::vector<Box> in_iprp = boxes(b, iprp->begin, iprp->end);
  if (const Box* ipco = find(in_iprp, "ipco")) {
    const std::vector<Box> in_ipco = boxes(b, ipco->begin, ipco->end);
    // begin lies just after the header, so going back 8 bytes takes in the size and type too, and
    // the box can be copied into the new ipco as it is.
    if (const Box* hvcc = find(in_ipco, "hvcC"))
      t.hvcc = b.substr(hvcc->begin - 8, hvcc->end - hvcc->begin + 8);
  }
  // iloc: find the primary item's extents.
  const int version = uint8_t(b[iloc->begin]);
  size_t at = iloc->begin + 4;
  // Each byte packs two field widths of four bits: 0x44 means offsets of 4 bytes and lengths of 4
  // bytes.
  const int offset_size = uint8_t(b[at]) >> 4, length_size = uint8_t(b[at]) & 15;
  const int base_size = uint8_t(b[at + 1]) >> 4;
  const int index_size = version >= 1 ? uint8_t(b[at + 1]) & 15 : 0;
  at += 2;
  const size_t id_size = version < 2 ? 2 : 4;
  const uint64_t count = get(b, at, id_size);
  at += id_size;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t id = get(b, at, id_size);
    at += id_size;
    if (version >= 1) at += 2;  // construction method: 0 (file offsets) from heif-enc
    at += 2;                    // data reference index
    const uint64_t base = get(b, at, base_size);
    at += base_size;
    const uint64_t extents = get(b, at, 2);
    at += 2;
    // Extents of other items are read as well, since at must pass them to reach the next entry.
    // Those of the primary item are joined in order.
    for (uint64_t e = 0; e < extents; ++e) {
      at += index_size;
      const uint64_t off = get(b, at, offset_size);
      at += offset_size;
      const uint64_t len = get(b, at, length_size);
      at += length_size;
      if (id == primary) t.data += b.substr(base + off, len);
    }
  }
  return t;
}

}  // namespace

void make_grid_heic(const std::string& source, const std::string& out, const std::string& work,
                    const GridHeic& g) {
  const int n = g.columns * g.rows;
  std::vector<Tile> tiles;
  for (int i = 0; i < n; ++i) {
    const std::string png = work + "/tile" + std::to_string(i) + ".png";
    const std::string heic = work + "/tile" + std::to_string(i) + ".heic";
    // Tiles are numbered row by row. With 2 columns and a tile of 256, tile 3 has column 3 % 2 = 1
    // and row 3 / 2 = 1, giving "256x256+256+256".
    const std::string crop = std::to_string(g.tile) + "x" + std::to_string(g.tile) + "+" +
                             std::to_string(i % g.columns * g.tile) + "+" +
                             std::to_string(i / g.columns * g.tile);
    RunResult r = run({"convert-im6.q16", source, "-crop", crop, "+repage", png});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"heif-enc", "-q", "90", png, "-o", heic});
    ASSERT_EQ(r.status, 0) << r.err;
    tiles.push_back(read_tile(heic));
    // Stops here if read_tile found no configuration or no data, rather than writing a grid with a
    // hole in it.
    ASSERT_FALSE(tiles.back().hvcc.empty() || tiles.back().data.empty()) << heic;
  }
  // Item 1 is the grid, items 2.. the tiles. Properties, numbered from 1: each tile's
  // hvcC, then the tiles' size, the grid's size, and the rotation.
  const int tile_size_prop = n + 1, grid_size_prop = n + 2, rotation_prop = n + 3;
  Bytes ipco;
  // The order of these boxes sets the property numbers used in ipma. With two tiles, the hvcC
  // boxes are 1 and 2, the tile size 3, the grid size 4 and the rotation 5.
  for (const Tile& t : tiles) ipco += t.hvcc;
  ipco += full_box("ispe", 0, 0, u32(g.tile) + u32(g.tile));
  ipco += full_box("ispe", 0, 0, u32(g.width) + u32(g.height));
  ipco += box("irot", u8(g.quarter_turns & 3));
  Bytes ipma = u32(n + 1);
  // Each entry holds the item id, the number of properties and then their numbers. The top bit,
  // 0x80, marks a property a reader must understand; the other seven bits hold the number, so n +
  // 3 must not pass 127.
  ipma += u16(1) + u8(g.quarter_turns ? 2 : 1) + u8(grid_size_prop);
  if (g.quarter_turns) ipma += u8(0x80 | rotation_prop);
  for (int i = 0; i < n; ++i) ipma += u16(2 + i) + u8(2) + u8(0x80 | (i + 1)) + u8(tile_size_prop);

  Bytes iinf = u16(n + 1) + full_box("infe", 2, 0, u16(1) + u16(0) + "grid" + u8(0));
  // From item 1 to n tiles. A reader fills the grid row by row in the order of these ids, so it
  // must match the order in which the tiles were cut.
  Bytes dimg = u16(1) + u16(n);
  for (int i = 0; i < n; ++i) {
    iinf += full_box("infe", 2, 1, u16(2 + i) + u16(0) + "hvc1" + u8(0));  // hidden
    dimg += u16(2 + i);
  }
  // The grid's own data: version, flags, rows and columns each less one, then the output size.
  // Flags of 0 mean that width and height take 16 bits each.
  const Bytes descriptor =
      u8(0) + u8(0) + u8(g.rows - 1) + u8(g.columns - 1) + u16(g.width) + u16(g.height);
  const Bytes ftyp = box("ftyp", Bytes("heic") + u32(0) + "mif1heic");

  // The item locations point into mdat, which follows meta: lay meta out once to learn
  // its size (the same whatever the offsets), then with the real offsets.
  auto make_meta = [&](uint32_t data_start) {
    // Offsets and lengths take 4 bytes each whatever their values, which keeps the size of meta
    // the same in both passes. The offsets run on in the order mdat is filled: descriptor first,
    // then the tiles.
    Bytes iloc = u8(0x44) + u8(0) + u16(n + 1);
    uint32_t at = data_start;
    iloc += u16(1) + u16(0) + u16(1) + u32(at) + u32(uint32_t(descriptor.size()));
    at += uint32_t(descriptor.size());
    for (int i = 0; i < n; ++i) {
      iloc += u16(2 + i) + u16(0) + u16(1) + u32(at) + u32(uint32_t(tiles[i].data.size()));
      at += uint32_t(tiles[i].data.size());
    }
    return full_box("meta", 0, 0,
                    full_box("hdlr", 0, 0, u32(0) + "pict" + u32(0) + u32(0) + u32(0) + u8(0)) +
                        full_box("pitm", 0, 0, u16(1)) + full_box("iloc", 0, 0, iloc) +
                        full_box("iinf", 0, 0, iinf) + full_box("iref", 0, 0, box("dimg", dimg)) +
                        box("iprp", box("ipco", ipco) + full_box("ipma", 0, 0, ipma)));
  };
  const size_t meta_size = make_meta(0).size();
  Bytes mdat = descriptor;
  for (const Tile& t : tiles) mdat += t.data;
  // The 8 skips the header of mdat. ftyp is 24 bytes long, so a meta of 500 bytes puts the
  // descriptor at 24 + 500 + 8 = 532.
  write_file(out, ftyp + make_meta(uint32_t(ftyp.size() + meta_size + 8)) + box("mdat", mdat));
}

}  // namespace testing_support
