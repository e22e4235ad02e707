#include "heif_preflight.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "budget.h"
#include "byte_order.h"
#include "iso_boxes.h"

namespace morvex {

// Whether every coded picture the file configures is 8-bit 4:2:0 (HEVC's hvcC, AV1's
// av1C), and there is at least one: such a picture may be asked for as its planes.
bool coded_as_8bit_420(Bytes b) {
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  int found = 0;
  for (size_t at = text.find("hvcC"); at != std::string_view::npos;
       at = text.find("hvcC", at + 4)) {
    // After the name: 16 bytes, then the chroma format and the luma and chroma depths.
    if (at + 4 + 19 > b.size()) return false;
    const uint8_t* c = b.data() + at + 4;
    if ((c[16] & 3) != 1 || (c[17] & 7) != 0 || (c[18] & 7) != 0) return false;
    ++found;
  }
  for (size_t at = text.find("av1C"); at != std::string_view::npos;
       at = text.find("av1C", at + 4)) {
    // The third byte: high depth (0x40), monochrome (0x10), subsampled across and down (0x0C).
    if (at + 4 + 3 > b.size()) return false;
    if ((b[at + 4 + 2] & 0x5C) != 0x0C) return false;
    ++found;
  }
  return found > 0;
}

namespace {

// Reads bits of an HEVC parameter set, its emulation prevention bytes removed.
class BitReader {
 public:
  // HEVC's parameter sets hold emulation prevention bytes; AV1's headers do not.
  explicit BitReader(Bytes nal, bool hevc = true) {
    int zeros = 0;
    for (const uint8_t byte : nal) {
      if (hevc && zeros >= 2 && byte == 3) {  // 00 00 03: the 03 only keeps a start code out
        zeros = 0;
        continue;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      bytes_.push_back(byte);
    }
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    while (n-- > 0) {
      if (at_ >= bytes_.size() * 8) throw std::out_of_range("parameter set ends");
      v = v << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1);
      ++at_;
    }
    return v;
  }
  void skip(size_t n) { at_ += n; }
  // An unsigned Exp-Golomb number.
  uint64_t ue() {
    int zeros = 0;
    while (bits(1) == 0)
      if (++zeros > 32) throw std::out_of_range("bad number");
    return (uint64_t{1} << zeros) - 1 + bits(zeros);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// The coded size in an HEVC sequence parameter set (after its two-byte NAL header).
std::pair<uint64_t, uint64_t> sps_size(Bytes nal) {
  BitReader r(nal.subspan(2));
  r.bits(4);  // video parameter set
  const uint32_t sub_layers = r.bits(3);
  r.bits(1);
  r.skip(88 + 8);  // the general profile, tier and level
  bool profile[8] = {}, level[8] = {};
  for (uint32_t i = 0; i < sub_layers; ++i) profile[i] = r.bits(1), level[i] = r.bits(1);
  if (sub_layers > 0) r.skip(2 * (8 - sub_layers));
  for (uint32_t i = 0; i < sub_layers; ++i) r.skip((profile[i] ? 88 : 0) + (level[i] ? 8 : 0));
  r.ue();                      // its own id
  if (r.ue() == 3) r.bits(1);  // 4:4:4, perhaps as separate planes
  const uint64_t w = r.ue(), h = r.ue();
  return {w, h};
}

}  // namespace

// The largest coded picture any HEVC configuration in the file declares. libde265
// allocates its frames from these sizes, whatever the size properties say, so a file
// whose properties claim a small picture could otherwise make it allocate gigabytes.
std::pair<uint64_t, uint64_t> largest_hevc_picture(Bytes b) {
  uint64_t w = 0, h = 0;
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  for (size_t at = text.find("hvcC"); at != std::string_view::npos;
       at = text.find("hvcC", at + 4)) {
    if (at < 4) continue;
    const size_t end = std::min<size_t>(b.size(), at - 4 + be32(b.data() + at - 4));
    size_t p = at + 4 + 22;  // the configuration's fixed part
    if (p >= end) continue;
    const unsigned arrays = b[p++];
    for (unsigned a = 0; a < arrays && p + 3 <= end; ++a) {
      const unsigned type = b[p] & 0x3F, count = unsigned(b[p + 1]) << 8 | b[p + 2];
      p += 3;
      for (unsigned n = 0; n < count && p + 2 <= end; ++n) {
        const size_t len = size_t(b[p]) << 8 | b[p + 1];
        p += 2;
        if (p + len > end) break;
        if (type == 33 && len > 2) {
          try {
            const auto [sw, sh] = sps_size(b.subspan(p, len));
            w = std::max(w, sw), h = std::max(h, sh);
          } catch (const std::out_of_range&) {
            // libheif and libde265 meet the fault themselves.
          }
        }
        p += len;
      }
    }
  }
  return {w, h};
}

// AV1 has no counterpart of HEVC's configuration arrays: its sequence header, which
// dav1d allocates frames from, leads the picture's own data (and is usually copied into
// the av1C box). Both are read: the boxes found by their names, the data through the
// item locations (iloc) of the file's meta box.

namespace {

// Where each item's first extent lies in the file, for items stored in it.
std::vector<Bytes> item_starts(Bytes b) {
  std::vector<Bytes> out;
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  const size_t at_name = text.find("iloc");
  if (at_name == std::string_view::npos || at_name < 4) return out;
  const size_t box = at_name - 4, end = std::min<size_t>(b.size(), box + be32(b.data() + box));
  size_t p = at_name + 4;
  auto need = [&](size_t n) {
    if (p + n > end) throw std::out_of_range("iloc ends");
  };
  need(6);
  const int version = b[p];
  p += 4;
  const int offset_size = b[p] >> 4, length_size = b[p] & 15, base_size = b[p + 1] >> 4;
  const int index_size = version >= 1 ? b[p + 1] & 15 : 0;
  p += 2;
  const int id_size = version < 2 ? 2 : 4;
  need(size_t(id_size));
  const uint64_t items = be_n(b.data() + p, id_size);
  p += size_t(id_size);
  for (uint64_t i = 0; i < items && i < 4096; ++i) {
    need(size_t(id_size) + (version >= 1 ? 2 : 0) + 2 + size_t(base_size) + 2);
    p += size_t(id_size);
    int method = 0;
    if (version >= 1) method = b[p + 1] & 15, p += 2;
    p += 2;  // data reference
    const uint64_t base = be_n(b.data() + p, base_size);
    p += size_t(base_size);
    const uint64_t extents = be_n(b.data() + p, 2);
    p += 2;
    for (uint64_t e = 0; e < extents; ++e) {
      need(size_t(index_size + offset_size + length_size));
      p += size_t(index_size);
      const uint64_t offset = be_n(b.data() + p, offset_size);
      p += size_t(offset_size);
      const uint64_t length = be_n(b.data() + p, length_size);
      p += size_t(length_size);
      const uint64_t from = base + offset;
      if (e == 0 && method == 0 && from < b.size())
        out.push_back(b.subspan(
            size_t(from), size_t(std::min<uint64_t>(length ? length : b.size(), b.size() - from))));
    }
  }
  return out;
}

// The maximum frame size in an AV1 sequence header (its payload).
std::pair<uint64_t, uint64_t> av1_sequence_size(Bytes payload) {
  BitReader r(payload, false);
  r.bits(3);        // profile
  r.bits(1);        // still picture
  if (r.bits(1)) {  // reduced still picture header
    r.bits(5);
  } else {
    bool decoder_model = false;
    int delay_bits = 0;
    if (r.bits(1)) {  // timing info
      r.skip(64);
      if (r.bits(1)) {  // equal picture interval: a uvlc number
        int zeros = 0;
        while (r.bits(1) == 0)
          if (++zeros >= 32) throw std::out_of_range("bad number");
        r.skip(size_t(zeros));
      }
      decoder_model = r.bits(1);
      if (decoder_model) {
        delay_bits = int(r.bits(5)) + 1;
        r.skip(32 + 5 + 5);
      }
    }
    const bool display_delay = r.bits(1);
    const uint32_t points = r.bits(5) + 1;
    for (uint32_t i = 0; i < points; ++i) {
      r.bits(12);
      if (r.bits(5) > 7) r.bits(1);
      if (decoder_model && r.bits(1)) r.skip(size_t(2 * delay_bits + 1));
      if (display_delay && r.bits(1)) r.bits(4);
    }
  }
  const int wbits = int(r.bits(4)) + 1, hbits = int(r.bits(4)) + 1;
  const uint64_t w = uint64_t(r.bits(wbits)) + 1, h = uint64_t(r.bits(hbits)) + 1;
  return {w, h};
}

// The largest frame the sequence headers among the first OBUs of `obus` declare.
void av1_sizes_in(Bytes obus, uint64_t& w, uint64_t& h) {
  size_t p = 0;
  for (int n = 0; n < 4 && p < obus.size(); ++n) {
    const uint8_t head = obus[p++];
    if (head & 0x80) return;  // the forbidden bit: not an OBU
    const int type = (head >> 3) & 15;
    if (head & 4) ++p;  // extension byte
    uint64_t size = obus.size() - std::min(p, obus.size());
    if (head & 2) {  // a LEB128 size
      size = 0;
      for (int i = 0; i < 8; ++i) {
        if (p >= obus.size()) return;
        const uint8_t byte = obus[p++];
        size |= uint64_t(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) break;
      }
    }
    if (p > obus.size() || size > obus.size() - p) return;
    if (type == 1) {
      const auto [sw, sh] = av1_sequence_size(obus.subspan(p, size_t(size)));
      w = std::max(w, sw), h = std::max(h, sh);
    }
    p += size_t(size);
  }
}

}  // namespace

std::pair<uint64_t, uint64_t> largest_av1_picture(Bytes b) {
  uint64_t w = 0, h = 0;
  try {
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    for (size_t at = text.find("av1C"); at != std::string_view::npos;
         at = text.find("av1C", at + 4)) {
      if (at < 4) continue;
      const size_t end = std::min<size_t>(b.size(), at - 4 + be32(b.data() + at - 4));
      if (at + 8 < end) av1_sizes_in(b.subspan(at + 8, end - at - 8), w, h);
    }
    for (const Bytes start : item_starts(b)) av1_sizes_in(start, w, h);
  } catch (const std::out_of_range&) {
    // libheif and dav1d meet the fault themselves.
  }
  return {w, h};
}

// Whether any of the first OBUs of `obus` belongs to a spatial layer above the first
namespace {

// (its extension header says so).
bool has_upper_layer(Bytes obus) {
  size_t p = 0;
  for (int n = 0; n < 16 && p < obus.size(); ++n) {
    const uint8_t head = obus[p++];
    if (head & 0x80) return false;  // the forbidden bit: not an OBU
    if (head & 4) {                 // extension: temporal id (3 bits), spatial id (2)
      if (p >= obus.size()) return false;
      if ((obus[p] >> 3) & 3) return true;
      ++p;
    }
    if (!(head & 2)) return false;  // no size: the rest is this OBU
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) {
      if (p >= obus.size()) return false;
      const uint8_t byte = obus[p++];
      size |= uint64_t(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) break;
    }
    if (size > obus.size() - p) return false;
    p += size_t(size);
  }
  return false;
}

}  // namespace

std::optional<Av1Layers> av1_layers(Bytes b) {
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  Av1Layers l;
  bool layered = false;
  // Each a property box: its size, its name, then the value.
  if (const size_t at = text.find("a1op"); at != std::string_view::npos && at >= 4 &&
                                           at + 5 <= b.size() && be32(b.data() + at - 4) >= 9) {
    l.operating_point = b[at + 4];
    layered = true;
  }
  if (const size_t at = text.find("lsel"); at != std::string_view::npos && at >= 4 &&
                                           at + 6 <= b.size() && be32(b.data() + at - 4) >= 10) {
    l.layer = uint32_t(b[at + 4]) << 8 | b[at + 5];
    layered = true;
  }
  try {
    for (const Bytes start : item_starts(b)) layered = layered || has_upper_layer(start);
  } catch (const std::out_of_range&) {
    // libheif meets the fault itself.
  }
  if (!layered) return std::nullopt;
  return l;
}

// Whether the file describes a grid picture (one made of tiles): an item information
// entry (infe, version 2 or 3) of item type "grid". Only says how threads are shared out.
bool has_grid(Bytes b) {
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  for (size_t at = text.find("infe"); at != std::string_view::npos;
       at = text.find("infe", at + 4)) {
    if (at + 5 > b.size()) break;
    const int version = b[at + 4];
    // Version, flags, item id (2 or 4 bytes), protection index (2), then the type.
    const size_t type = at + 4 + 4 + (version >= 3 ? 4 : 2) + 2;
    if (version >= 2 && type + 4 <= b.size() && text.substr(type, 4) == "grid") return true;
  }
  return false;
}

// Reads the items of the file's meta box; false where its boxes do not parse (the file
// is then left to libheif).
bool read_heif_items(Bytes b, HeifItems& items) {
  Bytes meta;
  // The first meta box, the one libheif reads.
  for (const auto& [type, body] : IsoBoxes(b))
    if (type == "meta" && body.size() >= 4) {
      meta = body.subspan(4);  // after version, flags
      break;
    }
  if (meta.empty()) return false;
  try {
    std::vector<std::string_view> seen;
    for (const IsoBox& box : IsoBoxes(meta)) {
      const std::string_view type = box.type;
      const Bytes body = box.body;  // a plain name: the lambdas below use it
      // libheif uses the first box of each kind and only parses the others.
      if (std::find(seen.begin(), seen.end(), type) != seen.end()) continue;
      seen.push_back(type);
      // libheif reads an item stored in the idat box from where the box's data starts,
      // up to the box's size counted with its header: past the data, into the next box.
      // So its bytes are taken here to the end of the file.
      if (type == "idat") items.idat = b.subspan(size_t(body.data() - b.data()));
      size_t p = 0;
      auto need = [&](size_t n) {
        if (p + n > body.size()) throw std::out_of_range("box ends");
      };
      auto take = [&](size_t n) {
        need(n);
        p += n;
        return be_n(body.data() + p - n, int(n));
      };
      // Every box read here starts with its version and flags; one too short for them
      // holds nothing (and a sub-box walk from past its end would read outside it).
      if (body.size() < 4) continue;
      const int version = body[0];
      p = 4;
      if (type == "pitm") {
        items.primary = uint32_t(take(version == 0 ? 2 : 4));
      } else if (type == "iinf") {
        take(version == 0 ? 2 : 4);
        for (const auto& [entry, info] : IsoBoxes(body.subspan(p))) {
          if (entry != "infe" || info.size() < 4 || info[0] < 2) continue;
          const size_t id_size = info[0] == 2 ? 2 : 4;
          if (info.size() < 4 + id_size + 2 + 4) continue;
          items.types.emplace_back(
              uint32_t(be_n(info.data() + 4, int(id_size))),
              std::string_view(reinterpret_cast<const char*>(info.data() + 4 + id_size + 2), 4));
        }
      } else if (type == "iloc") {
        need(2);
        // Offsets, lengths and base offsets are read only when their size is 4 or 8 bytes
        // (any other is 0 and reads nothing), extent indexes only in version 2.
        const size_t offset_size = body[p] >> 4, length_size = body[p] & 15,
                     base_size = body[p + 1] >> 4, index_size = version >= 2 ? body[p + 1] & 15 : 0;
        p += 2;
        auto sized = [&](size_t n) { return n == 4 || n == 8 ? take(n) : 0; };
        const size_t id_size = version < 2 ? 2 : 4;
        const uint64_t count = take(id_size);
        for (uint64_t i = 0; i < count && i < 4096; ++i) {
          HeifItems::Location l;
          l.id = uint32_t(take(id_size));
          if (version >= 1) l.method = int(take(2) & 15);
          take(2);  // data reference
          l.base = sized(base_size);
          for (uint64_t e = take(2); e > 0; --e) {
            sized(index_size);
            const uint64_t offset = sized(offset_size);
            l.extents.emplace_back(offset, sized(length_size));
          }
          items.locations.push_back(std::move(l));
        }
      } else if (type == "iref") {
        const size_t id_size = version == 0 ? 2 : 4;
        for (const auto& [kind, ref] : IsoBoxes(body.subspan(p))) {
          if (kind != "dimg" && kind != "auxl") continue;
          if (ref.size() < id_size + 2) continue;
          const uint32_t from = uint32_t(be_n(ref.data(), int(id_size)));
          const size_t count = size_t(be_n(ref.data() + id_size, 2));
          for (size_t n = 0; n < count && id_size + 2 + (n + 1) * id_size <= ref.size(); ++n) {
            const uint32_t to =
                uint32_t(be_n(ref.data() + id_size + 2 + n * id_size, int(id_size)));
            (kind == "dimg" ? items.derived : items.auxiliary).emplace_back(from, to);
          }
        }
      }
    }
  } catch (const std::out_of_range&) {
    return false;
  }
  return true;
}

// What libheif 1.15 holds once it has read the file's boxes, before any picture is
// decoded: it parses every box of the meta box and of the containers inside it, however
// many there are and whether or not it uses them, into objects of its own. A box of eight
// bytes, an item location of six and an extent of none (fields of size 0 read nothing)
// each become tens to hundreds of bytes: 3.3 MB of extra iloc boxes held 876 MB. Counted
// generously from measurements with libheif 1.15: each box, each item location and
// extent, each property association and reference, and the boxes' bytes twice over.
size_t heif_boxes_holding(Bytes file) {
  constexpr size_t kPerBox = 256, kPerItem = 128, kPerExtent = 64, kPerEntry = 64,
                   kPerAssociation = 8, kPerReference = 128, kPerReferenced = 8, kPerNal = 64,
                   kPerImageItem = 1024;
  size_t held = 0;
  auto add = [&held](uint64_t n, size_t each) { held = held + mul_size(size_t(n), each); };
  std::function<void(Bytes, int)> walk = [&](Bytes b, int depth) {
    for (const IsoBox& box : IsoBoxes(b)) {
      // Named, not bound: a lambda below takes `body`, which clang 14 allows of a
      // variable and not of a structured binding.
      const std::string_view type = box.type;
      const Bytes body = box.body;
      add(1, kPerBox);
      add(body.size(), 2);
      if (depth > 8 || body.size() < 4) continue;
      const int version = body[0];
      size_t p = 4;
      auto take = [&](size_t n) {
        if (p + n > body.size()) throw std::out_of_range("box ends");
        p += n;
        return be_n(body.data() + p - n, int(n));
      };
      try {
        if (type == "meta" || type == "iprp" || type == "ipco" || type == "dinf" ||
            type == "grpl") {
          walk(body.subspan(type == "meta" ? 4 : 0), depth + 1);
        } else if (type == "iinf" || type == "dref") {
          const uint64_t entries = take(type == "iinf" && version != 0 ? 4
                                        : type == "iinf"               ? 2
                                                                       : 4);
          add(entries, kPerImageItem);  // an item (or a reference) libheif makes of each
          walk(body.subspan(p), depth + 1);
        } else if (type == "iloc") {
          take(2);
          const size_t id_size = version < 2 ? 2 : 4;
          const size_t sizes = size_t(body[4]) << 8 | body[5];
          const size_t offset_size = sizes >> 12, length_size = (sizes >> 8) & 15,
                       base_size = (sizes >> 4) & 15, index_size = version >= 2 ? sizes & 15 : 0;
          auto sized = [&](size_t n) { return n == 4 || n == 8 ? take(n) : 0; };
          const uint64_t items = take(id_size);
          add(items, kPerItem);
          for (uint64_t i = 0; i < items; ++i) {
            take(id_size);
            if (version >= 1) take(2);
            take(2);
            sized(base_size);
            const uint64_t extents = take(2);
            add(extents, kPerExtent);
            for (uint64_t e = 0; e < extents; ++e)
              sized(index_size), sized(offset_size), sized(length_size);
          }
        } else if (type == "ipma") {
          const bool flags = body[3] & 1;
          const uint64_t entries = take(4);
          add(entries, kPerEntry);
          for (uint64_t i = 0; i < entries; ++i) {
            take(version < 1 ? 2 : 4);
            const uint64_t associations = take(1);
            add(associations, kPerAssociation);
            p += associations * (flags ? 2 : 1);
          }
        } else if (type == "iref") {
          const size_t id_size = version == 0 ? 2 : 4;
          for (const IsoBox& ref : IsoBoxes(body.subspan(p))) {
            add(1, kPerReference);
            if (ref.body.size() >= id_size + 2)
              add(be_n(ref.body.data() + id_size, 2), kPerReferenced);
          }
        } else if (type == "hvcC" && body.size() > 22) {
          p = 22;
          const uint64_t arrays = take(1);
          for (uint64_t a = 0; a < arrays; ++a) {
            take(1);
            const uint64_t nals = take(2);
            add(nals, kPerNal);
            for (uint64_t n = 0; n < nals; ++n) p += take(2);
          }
        }
      } catch (const std::out_of_range&) {
        // A box that ends early is refused by libheif, once what came before it is held.
      }
    }
  };
  walk(file, 0);
  return held;
}

// Whether an AV1 picture libheif decodes for the primary picture holds no data. libheif
// 1.15 hands such an item's empty data to dav1d, which refuses it, and never frees the
// reference it made for it (40 bytes a decode). The decode fails anyway; refused here,
// nothing is lost.
bool has_empty_av1_picture(const HeifItems& items) {
  for (const uint32_t id : items.decoded()) {
    const HeifItems::Location* l = items.location_of(id);
    if (items.type_of(id) != "av01" || !l) continue;
    uint64_t length = 0;
    for (const auto& extent : l->extents) length += extent.second;
    if (length == 0) return true;
  }
  return false;
}

// The most data any item of the file is stored as: libheif copies an item's every extent
// out of the file (or the idat box) when it reads the file's boxes and again before
// decoding it, and the extents of one item may each span the whole file.
uint64_t largest_item_data(const HeifItems& items, Bytes file) {
  uint64_t most = 0;
  for (const HeifItems::Location& location : items.locations) {
    const HeifItems::Location* l = &location;
    if (l->method > 1) continue;
    const uint64_t size = l->method == 1 ? items.idat.size() : file.size();
    uint64_t data = 0;
    for (const auto& [offset, length] : l->extents) {
      const uint64_t at = l->base + offset;
      if (at < l->base || at >= size) break;  // libheif refuses the picture here
      data += length == 0 ? size - at : std::min(length, size - at);
    }
    most = std::max(most, data);
  }
  return most;
}

// The largest canvas (in pixels) that a grid or an overlay among the pictures libheif
// decodes describes. libheif makes the canvas at that size, whatever the size property
// (which morvex's other counts go by) says.
uint64_t largest_canvas(const HeifItems& items, Bytes file) {
  uint64_t most = 0;
  for (const uint32_t id : items.decoded()) {
    const std::string_view type = items.type_of(id);
    const HeifItems::Location* l = items.location_of(id);
    if ((type != "grid" && type != "iovl") || !l || l->method > 1) continue;
    // The description's first bytes, gathered from its extents.
    const Bytes from = l->method == 1 ? items.idat : file;
    std::vector<uint8_t> d;
    for (const auto& [offset, length] : l->extents) {
      const uint64_t at = l->base + offset;
      if (at < l->base || at >= from.size()) break;
      const size_t n = size_t(std::min<uint64_t>({length, from.size() - at, 32 - d.size()}));
      d.insert(d.end(), from.begin() + ptrdiff_t(at), from.begin() + ptrdiff_t(at + n));
      if (d.size() >= 32) break;
    }
    // Version and flags; a grid's rows and columns (each less one), or an overlay's four
    // 16-bit fill values; then the canvas's width and height, of 32 bits where the flags
    // say so, else 16.
    if (d.size() < 2) continue;
    const size_t at = type == "grid" ? 4 : 2 + 8, n = d[1] & 1 ? 4 : 2;
    if (d.size() < at + 2 * n) continue;
    most = std::max(most, be_n(d.data() + at, int(n)) * be_n(d.data() + at + n, int(n)));
  }
  return most;
}

}  // namespace morvex
