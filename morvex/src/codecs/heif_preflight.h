// What morvex reads from a HEIF or AVIF file's own bytes before libheif decodes it.
//
// Why: libheif 1.15 (Debian's) has no limits of its own on what a file makes it hold,
// beyond the longest side it is told. It keeps every box of the meta box and its
// containers, however many, as objects tens to hundreds of times their size (3.3 MB of
// iloc boxes held 876 MB); it copies every extent of an item, each of which may span the
// file, once while reading the boxes and again before decoding; its decoders (libde265,
// dav1d) allocate frames from the coded sizes in the HEVC parameter sets and the AV1
// sequence headers, whatever the size properties say; and a grid's or an overlay's
// canvas is made at the size its description gives. So these are counted here, from the
// file, and taken from the budget before libheif reads the file ("reading this HEIF's
// boxes") and before it decodes ("decoding this HEIF"); the largest coded side also
// becomes libheif's side limit when the file is read again. An AV1 picture without data,
// whose reference libheif 1.15 leaks, is refused here too.
//
// Beside the limits, three readings say how to decode: whether every coded picture is
// 8-bit 4:2:0 (read as planes), which layer of a layered AVIF is shown, and whether the
// picture is a grid (how the threads are shared).
//
// When it can go: libheif 1.19 brought limits of its own (heif_security_limits, set on
// a context: items, extents per item, children per box, tiles, pixels, and from the
// struct's second version max_total_memory). Once morvex builds against such a libheif,
// those limits, set from the budget, replace the counts of boxes, items and canvases
// here; the coded sizes stay counted unless libheif hands a frame limit to its decoders
// too. The three readings for decoding stay either way (they could move beside the glue).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "av1_layers.h"
#include "codec_table.h"

namespace morvex {

// Whether every coded picture the file configures is 8-bit 4:2:0, and there is one.
bool coded_as_8bit_420(Bytes b);

// The largest coded picture (width, height) any HEVC configuration declares, and any AV1
// sequence header (in an av1C box or leading an item's data); 0 x 0 where none.
std::pair<uint64_t, uint64_t> largest_hevc_picture(Bytes b);
std::pair<uint64_t, uint64_t> largest_av1_picture(Bytes b);

// How a layered AVIF says which of its pictures is shown: the operating point (a1op) and
// the layer (lsel; 0xFFFF, or none, for the highest). Nothing for a picture of one layer.
struct Av1Layers {
  int operating_point = 0;
  uint32_t layer = kHighestLayer;
};
std::optional<Av1Layers> av1_layers(Bytes b);

// Whether the file describes a grid picture (one made of tiles).
bool has_grid(Bytes b);

// The items of a HEIF's meta box, read as libheif 1.15 reads them, for what morvex checks
// before libheif decodes.
struct HeifItems {
  struct Location {
    uint32_t id = 0;
    int method = 0;  // 0: in the file, 1: in the idat box, 2: another item's (unsupported)
    uint64_t base = 0;
    std::vector<std::pair<uint64_t, uint64_t>> extents;  // offset, length
  };
  uint32_t primary = 0;
  std::vector<std::pair<uint32_t, std::string_view>> types;  // item, its type
  std::vector<Location> locations;
  Bytes idat;  // from the idat box's data to the end of the file
  std::vector<std::pair<uint32_t, uint32_t>> derived;    // derived item, an item it uses
  std::vector<std::pair<uint32_t, uint32_t>> auxiliary;  // auxiliary item, its master

  std::string_view type_of(uint32_t id) const {
    for (const auto& [item, type] : types)
      if (item == id) return type;
    return {};
  }
  const Location* location_of(uint32_t id) const {
    for (const Location& l : locations)
      if (l.id == id) return &l;
    return nullptr;
  }
  // The items libheif decodes for the primary picture: the primary item itself, the
  // items that are its auxiliary pictures (alpha among them) and the items any of these
  // is derived from (a grid's tiles, an overlay's pictures).
  std::vector<uint32_t> decoded() const {
    std::vector<uint32_t> out{primary};
    auto add = [&](uint32_t id) {
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    };
    for (size_t at = 0; at < out.size() && out.size() < 4096; ++at) {
      const uint32_t id = out[at];
      for (const auto& [aux, master] : auxiliary)
        if (master == id) add(aux);
      for (const auto& [item, used] : derived)
        if (item == id) add(used);
    }
    return out;
  }
};

// Reads the items of the file's meta box; false where its boxes do not parse (the file
// is then left to libheif).
bool read_heif_items(Bytes b, HeifItems& items);

// What libheif 1.15 holds, in bytes, once it has read the file's boxes.
size_t heif_boxes_holding(Bytes file);

// Whether an AV1 picture libheif decodes for the primary picture holds no data.
bool has_empty_av1_picture(const HeifItems& items);

// The most data any item of the file is stored as.
uint64_t largest_item_data(const HeifItems& items, Bytes file);

// The largest canvas (in pixels) of a grid or an overlay among the pictures decoded.
uint64_t largest_canvas(const HeifItems& items, Bytes file);

}  // namespace morvex
