// HEIC, HEIF and AVIF through libheif (opened when such a picture turns up), with its
// HEVC and AV1 decoders. The primary picture is read, never a thumbnail; a grid picture
// made of tiles, as phones write them, comes whole, its tiles decoded on several threads.
// libheif applies the rotation and mirror properties while decoding, so the rows arrive
// upright; an EXIF orientation inside is not applied again, as HEIF readers are to
// ignore it in favour of those properties.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "av1_layers.h"
#include "byte_order.h"
#include "codecs.h"
#include "colour_space.h"
#include "exif.h"
#include "heif_api.h"
#include "hevc_decoder.h"
#include "loaded.h"
#include "parallel.h"

namespace morvex {

namespace {

// Rows straight from the decoded picture, which libheif holds; samples of more than 8
// bits widened to the full 16-bit range.
class HeifRows final : public RowSource {
 public:
  HeifRows(const Layout& layout, const uint8_t* plane, size_t stride, int bits)
      : plane_(plane), stride_(stride), bits_(bits) {
    layout_ = layout;
    if (layout_.depth == 16) row_.resize(layout_.samples_per_row());
  }
  const uint8_t* next_row() override {
    const uint8_t* p = plane_ + stride_ * y_++;
    if (layout_.depth == 8) return p;
    const uint32_t top = (1u << bits_) - 1;
    for (size_t i = 0; i < row_.size(); ++i) {
      const uint32_t v = p[2 * i] | p[2 * i + 1] << 8;  // little-endian, as asked for
      row_[i] = uint16_t((std::min<uint32_t>(v, top) * 65535u + top / 2) / top);
    }
    return reinterpret_cast<const uint8_t*>(row_.data());
  }

  // Keeps libheif's objects (and so the plane) alive as long as the rows.
  std::unique_ptr<HeifObjects> objects;

 private:
  const uint8_t* plane_;
  size_t stride_;
  int bits_;
  size_t y_ = 0;
  std::vector<uint16_t> row_;
};

// Rows of 8-bit RGB made from the 4:2:0 planes libheif decoded, a row at a time as they
// are asked for: libheif's own conversion makes the whole RGB picture on one thread
// before the first row can be scaled (60 ms for 2560 x 1600). The sums are those of
// libheif's conversion of such pictures: the matrix's weights of red and blue (`kr`,
// `kb`), limited range (luma 16 to 235, chroma 16 to 240) stretched to full, each chroma
// sample serving its 2 x 2 pixels.
class HeifYccRows final : public RowSource {
 public:
  struct Plane {
    const uint8_t* data;
    size_t stride;
  };
  HeifYccRows(uint32_t width, uint32_t height, Plane y, Plane cb, Plane cr, bool rgb,
              double kr = 0.299, double kb = 0.114, bool full_range = true)
      : y_(y), cb_(cb), cr_(cr), rgb_(rgb) {
    layout_.width = width;
    layout_.height = height;
    layout_.channels = 3;
    layout_.depth = 8;
    row_.resize(layout_.row_bytes());
    // Every term in 1/65536ths, the rounding in the luma term.
    const double kg = 1.0 - kr - kb;
    const double luma_scale = full_range ? 1.0 : 255.0 / 219,
                 chroma_scale = full_range ? 1.0 : 255.0 / 224;
    for (int v = 0; v < 256; ++v) {
      const double c = (v - 128) * chroma_scale * 65536.0;
      luma_[v] = int32_t(std::lround((v - (full_range ? 0 : 16)) * luma_scale * 65536.0)) + 32768;
      cr_red_[v] = int32_t(std::lround(2.0 * (1.0 - kr) * c));
      cb_blue_[v] = int32_t(std::lround(2.0 * (1.0 - kb) * c));
      cb_green_[v] = int32_t(std::lround(-2.0 * kb * (1.0 - kb) / kg * c));
      cr_green_[v] = int32_t(std::lround(-2.0 * kr * (1.0 - kr) / kg * c));
    }
  }

  const uint8_t* next_row() override {
    if (rgb_) {  // planes of red, green and blue, each at full resolution
      const size_t at = row_at_++;
      const uint8_t *r = y_.data + y_.stride * at, *g = cb_.data + cb_.stride * at,
                    *b = cr_.data + cr_.stride * at;
      uint8_t* o = row_.data();
      for (uint32_t x = 0; x < layout_.width; ++x, o += 3) o[0] = r[x], o[1] = g[x], o[2] = b[x];
      return row_.data();
    }
    const uint8_t* py = y_.data + y_.stride * row_at_;
    const uint8_t* pb = cb_.data + cb_.stride * (row_at_ / 2);
    const uint8_t* pr = cr_.data + cr_.stride * (row_at_ / 2);
    ++row_at_;
    uint8_t* o = row_.data();
    auto clamp8 = [](int32_t v) { return uint8_t(std::clamp(v >> 16, 0, 255)); };
    for (uint32_t x = 0; x < layout_.width; ++x, o += 3) {
      const int32_t l = luma_[py[x]];
      const uint8_t b = pb[x / 2], r = pr[x / 2];
      o[0] = clamp8(l + cr_red_[r]);
      o[1] = clamp8(l + cb_green_[b] + cr_green_[r]);
      o[2] = clamp8(l + cb_blue_[b]);
    }
    return row_.data();
  }

  // Keeps libheif's objects (and so the planes) alive as long as the rows.
  std::unique_ptr<HeifObjects> objects;

 private:
  Plane y_, cb_, cr_;
  bool rgb_;
  size_t row_at_ = 0;
  int32_t luma_[256], cr_red_[256], cb_blue_[256], cb_green_[256], cr_green_[256];
  std::vector<uint8_t> row_;
};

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

// An unsigned number of `n` bytes (0 to 8) at p, big-endian.
uint64_t be_n(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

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

// How a layered AVIF says which of its pictures is shown: the operating point (a1op) and
// the layer (lsel; 0xFFFF, or none, for the highest). Nothing for a picture of one layer.
struct Av1Layers {
  int operating_point = 0;
  uint32_t layer = kHighestLayer;
};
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

// While it lives, AV1 pictures are decoded by our own dav1d decoder (on the threads the
// helper places allow, which libheif's does not take), at the layer the file selects or,
// for a picture of one layer, its only one.
struct LayeredAv1 {
  explicit LayeredAv1(const std::optional<Av1Layers>& l) : on(true) {
    const Av1Layers chosen = l.value_or(Av1Layers{});
    decode_av1_layers(chosen.operating_point, chosen.layer);
  }
  ~LayeredAv1() { stop_decoding_av1_layers(); }
  LayeredAv1(const LayeredAv1&) = delete;
  LayeredAv1& operator=(const LayeredAv1&) = delete;
  bool on;
};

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

// The boxes one after another in `b` (type and body), up to the first that does not fit.
std::vector<std::pair<std::string_view, Bytes>> boxes_in(Bytes b) {
  std::vector<std::pair<std::string_view, Bytes>> out;
  for (size_t p = 0; p + 8 <= b.size();) {
    uint64_t size = be32(b.data() + p);
    size_t head = 8;
    if (size == 1) {  // a 64-bit size follows the type
      if (p + 16 > b.size()) break;
      size = be_n(b.data() + p + 8, 8), head = 16;
    } else if (size == 0) {  // to the end
      size = b.size() - p;
    }
    if (size < head || size > b.size() - p) break;
    out.emplace_back(std::string_view(reinterpret_cast<const char*>(b.data() + p + 4), 4),
                     b.subspan(p + head, size_t(size - head)));
    p += size_t(size);
  }
  return out;
}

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
bool read_heif_items(Bytes b, HeifItems& items) {
  Bytes meta;
  // The first meta box, the one libheif reads.
  for (const auto& [type, body] : boxes_in(b))
    if (type == "meta" && body.size() >= 4) {
      meta = body.subspan(4);  // after version, flags
      break;
    }
  if (meta.empty()) return false;
  try {
    std::vector<std::string_view> seen;
    for (const auto& box : boxes_in(meta)) {
      const std::string_view type = box.first;
      const Bytes body = box.second;  // a plain name: the lambdas below use it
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
        for (const auto& [entry, info] : boxes_in(body.subspan(p))) {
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
        for (const auto& [kind, ref] : boxes_in(body.subspan(p))) {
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
    for (const auto& box : boxes_in(b)) {
      // Named, not bound: a lambda below takes `body`, which clang 14 allows of a
      // variable and not of a structured binding.
      const std::string_view type = box.first;
      const Bytes body = box.second;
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
          for (const auto& ref : boxes_in(body.subspan(p))) {
            add(1, kPerReference);
            if (ref.second.size() >= id_size + 2)
              add(be_n(ref.second.data() + id_size, 2), kPerReferenced);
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

}  // namespace

bool is_heif(Bytes b, bool avif) {
  // An ISO media file: a box called "ftyp" first, naming its brands.
  if (b.size() < 16 || std::memcmp(b.data() + 4, "ftyp", 4) != 0) return false;
  const size_t box =
      std::min<size_t>(b.size(), uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
  bool is_avif = false, is_heic = false, is_image = false;
  for (size_t at = 8; at + 4 <= box; at += at == 8 ? 8 : 4) {  // major brand, version, others
    const std::string brand(reinterpret_cast<const char*>(b.data() + at), 4);
    if (brand == "avif" || brand == "avis") is_avif = true;
    if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx" ||
        brand == "heim" || brand == "heis" || brand == "hevm" || brand == "hevs")
      is_heic = true;
    if (brand == "mif1" || brand == "msf1") is_image = true;
  }
  return avif ? is_avif : !is_avif && (is_heic || is_image);
}

void check_heif(const heif_error& e) {
  if (e.code != heif_error_Ok) fail_read("broken HEIF: " + heif_message(e));
}

// Reads the file's boxes into a new context, libheif told no side may reach `side_limit`,
// and takes its primary picture.
void open_context(const HeifApi& api, HeifObjects& o, Bytes bytes, int side_limit) {
  o.context = api.heif_context_alloc();
  if (!o.context) throw std::bad_alloc();
  api.heif_context_set_maximum_image_size_limit(o.context, side_limit);
  check_heif(api.heif_context_read_from_memory_without_copy(o.context, bytes.data(), bytes.size(),
                                                            nullptr));
  check_heif(api.heif_context_get_primary_image_handle(o.context, &o.handle));
}

// Opens the file and its primary picture, whose size (with the rotation and mirror
// properties applied, as decoding gives it) is checked.
std::pair<int, int> open_primary(const HeifApi& api, HeifObjects& o, Bytes bytes, Budget& budget) {
  HeifItems items;
  const uint64_t item_data = read_heif_items(bytes, items) ? largest_item_data(items, bytes) : 0;
  budget.take(heif_boxes_holding(bytes) + size_t(item_data), "reading this HEIF's boxes");
  open_context(api, o, bytes, int(kMaxSide));
  const int w = api.heif_image_handle_get_width(o.handle);
  const int h = api.heif_image_handle_get_height(o.handle);
  check_picture_size(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0)), "HEIF");
  return {w, h};
}

Header read_heif_header(Bytes bytes) {
  const HeifApi& api = heif_api(Side::kRead);
  HeifObjects o(api);
  Budget budget;  // what --size holds beside the file's bytes
  budget.take(bytes.size(), "reading this file");
  const auto [w, h] = open_primary(api, o, bytes, budget);
  return {uint32_t(w), uint32_t(h), 1};
}

// The colour description of the primary picture: its nclx box, else one on the decoded
// picture `image`, else unspecified. Sets *trusted to false where libheif found fault with
// the description it gave, *found to whether there was one.
CodedColours coded_colours(const HeifApi& api, const heif_image_handle* handle,
                           const heif_image* image, bool* trusted = nullptr,
                           bool* found = nullptr) {
  heif_color_profile_nclx* nclx = nullptr;
  // libheif hands back a description it finds fault with too (a value it does not know),
  // so it is freed either way.
  heif_error e = api.heif_image_handle_get_nclx_color_profile(handle, &nclx);
  if (!nclx && image) e = api.heif_image_get_nclx_color_profile(image, &nclx);
  CodedColours c;
  if (nclx) {
    c.primaries = int(nclx->color_primaries);
    c.transfer = int(nclx->transfer_characteristics);
    c.matrix = int(nclx->matrix_coefficients);
    c.full_range = nclx->full_range_flag != 0;
    api.heif_nclx_color_profile_free(nclx);
  }
  if (trusted) *trusted = !nclx || e.code == heif_error_Ok;
  if (found) *found = nclx != nullptr;
  return c;
}

// The weights of red and blue in luma for the matrices of H.273 the YCbCr rows do.
std::optional<std::pair<double, double>> luma_weights(int matrix) {
  switch (matrix) {
    case 1:  // BT.709
      return std::pair{0.2126, 0.0722};
    case 2:  // unspecified: BT.601, as libheif takes it
    case 5:  // BT.470 B/G
    case 6:  // BT.601
      return std::pair{0.299, 0.114};
    case 4:  // FCC
      return std::pair{0.30, 0.11};
    case 7:  // SMPTE 240M
      return std::pair{0.212, 0.087};
    case 9:  // BT.2020, non-constant luminance
      return std::pair{0.2627, 0.0593};
    default:
      return std::nullopt;
  }
}

// The picture decoded as its 8-bit 4:2:0 planes, turned into RGB rows as they are read;
// nothing where its colour description (the file's, or the stream's) names sums the rows
// do not do, or libheif gives other planes (libheif then converts it, as before). For
// AV1, libheif 1.15 turns the planes it is asked for into RGB and back (float sums over
// every pixel, 20 to 30 ms for 2560 x 1600); asked for the picture as it is, it converts
// once, into planes of red, green and blue, which are interleaved here a row at a time.
// Sets *colours to the picture's colour description, *described to whether it has one.
Rows read_planes(const HeifApi& api, std::unique_ptr<HeifObjects>& objects, int w, int h, bool av1,
                 CodedColours* colours, bool* described) {
  HeifObjects& o = *objects;
  bool trusted = false;
  const CodedColours stated = coded_colours(api, o.handle, nullptr, &trusted);
  if (!trusted || !luma_weights(stated.matrix)) return nullptr;
  {
    SignalsBlocked quiet;  // libheif's tile threads start inside
    check_heif(api.heif_decode_image(o.handle, &o.image,
                                     av1 ? heif_colorspace_undefined : heif_colorspace_YCbCr,
                                     av1 ? heif_chroma_undefined : heif_chroma_420, o.options));
  }
  *colours = coded_colours(api, o.handle, o.image, &trusted, described);
  const auto weights = luma_weights(colours->matrix);
  const bool rgb = api.heif_image_get_colorspace(o.image) == heif_colorspace_RGB &&
                   api.heif_image_get_chroma_format(o.image) == heif_chroma_444;
  bool usable =
      rgb || (api.heif_image_get_colorspace(o.image) == heif_colorspace_YCbCr &&
              api.heif_image_get_chroma_format(o.image) == heif_chroma_420 && trusted && weights);
  HeifYccRows::Plane planes[3];
  const heif_channel channels[3] = {rgb ? heif_channel_R : heif_channel_Y,
                                    rgb ? heif_channel_G : heif_channel_Cb,
                                    rgb ? heif_channel_B : heif_channel_Cr};
  for (int c = 0; c < 3 && usable; ++c) {
    const bool half = c > 0 && !rgb;
    const uint64_t want_w = half ? (uint64_t(w) + 1) / 2 : uint64_t(w);
    const uint64_t want_h = half ? (uint64_t(h) + 1) / 2 : uint64_t(h);
    int stride = 0;
    planes[c].data = api.heif_image_get_plane_readonly(o.image, channels[c], &stride);
    planes[c].stride = size_t(std::max(stride, 0));
    usable = planes[c].data && api.heif_image_get_bits_per_pixel_range(o.image, channels[c]) == 8 &&
             uint64_t(api.heif_image_get_width(o.image, channels[c])) == want_w &&
             uint64_t(api.heif_image_get_height(o.image, channels[c])) == want_h &&
             planes[c].stride >= want_w;
  }
  if (!usable) {
    api.heif_image_release(o.image);
    o.image = nullptr;
    return nullptr;
  }
  const auto [kr, kb] = weights.value_or(std::pair{0.299, 0.114});
  auto rows = std::make_unique<HeifYccRows>(uint32_t(w), uint32_t(h), planes[0], planes[1],
                                            planes[2], rgb, kr, kb, colours->full_range);
  rows->objects = std::move(objects);
  return rows;
}

// A picture without an ICC profile whose colour description is not sRGB's: high dynamic
// range tone-mapped to sRGB, other primaries or transfers given the ICC profile that
// says the same (kept where the output holds one, applied where not). Where the file
// describes nothing, an HEVC stream's own primaries and transfer count (its range and
// matrix libheif has applied already).
Picture as_shown(Picture picture, CodedColours colours, bool described, Budget& budget) {
  if (!picture.profile.empty()) return picture;
  if (const auto stream = described ? std::nullopt : last_hevc_stream_colours()) {
    colours.primaries = stream->primaries;
    colours.transfer = stream->transfer;
  }
  if (is_hdr(colours))
    picture.rows = sdr_from_hdr(std::move(picture.rows), colours, budget);
  else
    picture.profile = profile_for_coded(colours);
  return picture;
}

Picture read_heif(Bytes bytes, const Wanted&, Budget& budget) {
  const HeifApi& api = heif_api(Side::kRead);
  auto objects = std::make_unique<HeifObjects>(api);
  HeifObjects& o = *objects;
  const auto [w, h] = open_primary(api, o, bytes, budget);
  HeifItems items;
  const bool items_read = read_heif_items(bytes, items);
  if (items_read && has_empty_av1_picture(items))
    fail_read("broken HEIF: an AV1 picture in it holds no data");
  const bool alpha = api.heif_image_handle_has_alpha_channel(o.handle);
  // Deeper pictures are asked for as 16-bit samples: asked for as 8 bits, libheif 1.15
  // builds conversion tables of gigabytes for some of them.
  const int bits = api.heif_image_handle_get_luma_bits_per_pixel(o.handle);
  if (bits < 1 || bits > 16) fail_read("broken HEIF: " + std::to_string(bits) + " bits a sample");
  Layout l;
  l.channels = alpha ? 4 : 3;
  l.depth = bits > 8 ? 16 : 8;
  // The interleaved rows we read, and the planes libheif decodes into first (at most
  // three samples a pixel, of the same depth).
  const size_t sample = size_t(l.depth / 8);
  budget.take(mul_size(mul_size(size_t(w), size_t(h)), sample * (size_t(l.channels) + 3)),
              "this HEIF");
  // And the frames libde265 or dav1d allocates from the coded sizes, about six bytes a pixel for
  // each tile decoded at once: as many tiles at once as the budget holds, up to the
  // worker threads.
  const auto [hevc_w, hevc_h] = largest_hevc_picture(bytes);
  const auto [av1_w, av1_h] = largest_av1_picture(bytes);
  const uint64_t coded_w = std::max(hevc_w, av1_w), coded_h = std::max(hevc_h, av1_h);
  size_t decoders = worker_count();
  const size_t item_data = items_read ? size_t(largest_item_data(items, bytes)) : 0;
  if (coded_w > 0 && coded_h > 0) {
    check_picture_size(coded_w, coded_h, "HEIF");
    // A coded picture larger than the one shown is also converted whole by libheif.
    const uint64_t coded = coded_w * coded_h, shown = uint64_t(w) * uint64_t(h);
    // Each decoder holds a picture's data too.
    size_t each = mul_size(size_t(coded), 6) + item_data;
    if (coded > shown) each += mul_size(size_t(coded - shown), sample * (size_t(l.channels) + 3));
    budget.take(each, "decoding this HEIF");
    decoders = 1 + std::min(worker_count() - 1, budget.left() / 2 / each);
    budget.take(each * (decoders - 1), "decoding this HEIF");
  }
  // A grid's or an overlay's canvas larger than the picture shown is made whole too.
  if (const uint64_t canvas = items_read ? largest_canvas(items, bytes) : 0,
      shown = uint64_t(w) * uint64_t(h);
      canvas > shown)
    budget.take(mul_size(size_t(canvas - shown), sample * (size_t(l.channels) + 3)),
                "decoding this HEIF");
  // libheif sizes a grid picture from its description, which may claim far more than its
  // size property: read again, with libheif told no side may pass the sizes counted here.
  // (libheif refuses a side equal to its limit, hence the one more.)
  const uint64_t longest = std::max({uint64_t(w), uint64_t(h), coded_w, coded_h}) + 1;
  if (longest < kMaxSide) {
    api.heif_image_handle_release(o.handle);
    o.handle = nullptr;
    api.heif_context_free(o.context);
    o.context = nullptr;
    open_context(api, o, bytes, int(longest));
  }
  // Held until the picture is decoded. A grid's tiles are decoded side by side on
  // libheif's threads, one place each (with none, one after another on this thread); a
  // single picture gets every place for libde265's workers.
  const ThreadLease helpers(worker_count() - 1);
  const bool grid = has_grid(bytes);
  api.heif_context_set_max_decoding_threads(o.context,
                                            grid ? int(std::min(decoders, helpers.count())) : 0);
  set_hevc_threads(grid ? 1 : int(helpers.count()));

  Profile profile;
  const heif_color_profile_type kind = api.heif_image_handle_get_color_profile_type(o.handle);
  if (kind == heif_color_profile_type_prof || kind == heif_color_profile_type_rICC) {
    profile.resize(api.heif_image_handle_get_raw_color_profile_size(o.handle));
    if (profile.size() > (size_t{4} << 20) ||
        api.heif_image_handle_get_raw_color_profile(o.handle, profile.data()).code != heif_error_Ok)
      profile.clear();
  }
  // The first Exif item: the offset of its TIFF header, then the block. Kept for the
  // output only; the rows come upright whatever its orientation says.
  std::vector<uint8_t> exif;
  heif_item_id exif_id = 0;
  if (api.heif_image_handle_get_list_of_metadata_block_IDs(o.handle, "Exif", &exif_id, 1) == 1) {
    const size_t size = api.heif_image_handle_get_metadata_size(o.handle, exif_id);
    if (size > 4 && size <= kMaxExifBytes) {
      exif.resize(size);
      if (api.heif_image_handle_get_metadata(o.handle, exif_id, exif.data()).code ==
              heif_error_Ok &&
          be32(exif.data()) <= size - 4)
        exif.erase(exif.begin(), exif.begin() + 4 + be32(exif.data()));
      else
        exif.clear();
    }
  }

  o.options = api.heif_decoding_options_alloc();
  if (!o.options) throw std::bad_alloc();
  const LayeredAv1 layered(av1_layers(bytes));
  forget_hevc_stream_colours();  // an earlier picture's says nothing of this one
  if (!alpha && bits == 8 && coded_as_8bit_420(bytes)) {
    // AV1 only where no HEVC configuration is in the file.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    CodedColours colours;
    bool described = false;
    if (Rows rows = read_planes(api, objects, w, h, text.find("hvcC") == std::string_view::npos,
                                &colours, &described)) {
      Picture picture{std::move(rows), 1, std::move(profile)};
      picture.exif = std::move(exif);
      return as_shown(std::move(picture), colours, described, budget);
    }
  }
  {
    SignalsBlocked quiet;  // libheif's tile threads start inside
    const heif_chroma chroma =
        l.depth == 8
            ? (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB)
            : (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE);
    check_heif(api.heif_decode_image(o.handle, &o.image, heif_colorspace_RGB, chroma, o.options));
  }
  int stride = 0;
  const uint8_t* plane =
      api.heif_image_get_plane_readonly(o.image, heif_channel_interleaved, &stride);
  l.width = uint32_t(std::max(api.heif_image_get_width(o.image, heif_channel_interleaved), 0));
  l.height = uint32_t(std::max(api.heif_image_get_height(o.image, heif_channel_interleaved), 0));
  // Both sides, not the area alone: a size property with its sides swapped would otherwise
  // pass, and the picture be scaled out of shape.
  if (!plane || l.width != uint32_t(w) || l.height != uint32_t(h) || size_t(stride) < l.row_bytes())
    fail_read("broken HEIF: the decoded picture is not the size its header says");
  bool described = false;
  const CodedColours colours = coded_colours(api, o.handle, o.image, nullptr, &described);
  auto rows = std::make_unique<HeifRows>(l, plane, size_t(stride), bits);
  rows->objects = std::move(objects);
  Picture picture{std::move(rows), 1, std::move(profile)};
  picture.exif = std::move(exif);
  return as_shown(std::move(picture), colours, described, budget);
}

Picture read_heic(Bytes bytes, const Wanted& wanted, Budget& budget) {
  return read_heif(bytes, wanted, budget);
}
Picture read_avif(Bytes bytes, const Wanted& wanted, Budget& budget) {
  return read_heif(bytes, wanted, budget);
}

}  // namespace morvex
