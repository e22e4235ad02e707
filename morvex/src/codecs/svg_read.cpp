// SVG and SVGZ through librsvg with cairo (opened when such a picture turns up). A vector
// picture is drawn straight at the wanted size, never scaled from a small raster; a large
// one is drawn a band of rows at a time, so memory stays bounded whatever the size.
// Its own size (for `morvex --size`, or asked for at kMaxSide x kMaxSide) is the size its
// document gives, in CSS pixels at 96 dpi, found without drawing it.
#include <librsvg/rsvg.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codecs.h"
#include "loaded.h"
#include "parallel.h"

namespace morvex {

namespace {

struct SvgApi {
  decltype(&::rsvg_handle_new_from_data) rsvg_handle_new_from_data;
  decltype(&::rsvg_handle_set_dpi) rsvg_handle_set_dpi;
  decltype(&::rsvg_handle_get_intrinsic_size_in_pixels) rsvg_handle_get_intrinsic_size_in_pixels;
  decltype(&::rsvg_handle_get_intrinsic_dimensions) rsvg_handle_get_intrinsic_dimensions;
  decltype(&::rsvg_handle_render_document) rsvg_handle_render_document;
  decltype(&::cairo_image_surface_create_for_data) cairo_image_surface_create_for_data;
  decltype(&::cairo_format_stride_for_width) cairo_format_stride_for_width;
  decltype(&::cairo_surface_status) cairo_surface_status;
  decltype(&::cairo_surface_flush) cairo_surface_flush;
  decltype(&::cairo_surface_destroy) cairo_surface_destroy;
  decltype(&::cairo_create) cairo_create;
  decltype(&::cairo_translate) cairo_translate;
  decltype(&::cairo_destroy) cairo_destroy;
  decltype(&::g_object_unref) g_object_unref;
  decltype(&::g_error_free) g_error_free;
};

const SvgApi& svg_api() {
  static const SvgApi api = [] {
    // cairo and GLib come with librsvg, and are found through it.
    const LoadedLibrary lib("librsvg-2.so.2", "librsvg", Side::kRead);
    SvgApi a{};
    MORVEX_FIND(lib, a, rsvg_handle_new_from_data);
    MORVEX_FIND(lib, a, rsvg_handle_set_dpi);
    MORVEX_FIND(lib, a, rsvg_handle_get_intrinsic_size_in_pixels);
    MORVEX_FIND(lib, a, rsvg_handle_get_intrinsic_dimensions);
    MORVEX_FIND(lib, a, rsvg_handle_render_document);
    MORVEX_FIND(lib, a, cairo_image_surface_create_for_data);
    MORVEX_FIND(lib, a, cairo_format_stride_for_width);
    MORVEX_FIND(lib, a, cairo_surface_status);
    MORVEX_FIND(lib, a, cairo_surface_flush);
    MORVEX_FIND(lib, a, cairo_surface_destroy);
    MORVEX_FIND(lib, a, cairo_create);
    MORVEX_FIND(lib, a, cairo_translate);
    MORVEX_FIND(lib, a, cairo_destroy);
    MORVEX_FIND(lib, a, g_object_unref);
    MORVEX_FIND(lib, a, g_error_free);
    return a;
  }();
  return api;
}

// librsvg's message on one line.
std::string one_line(const GError* error, const char* fallback) {
  return morvex::one_line(error ? error->message : nullptr, fallback);
}

// librsvg's handle on the document, parsed (not drawn); freed unless released.
struct SvgDocument {
  const SvgApi& api;
  RsvgHandle* handle = nullptr;
  SvgDocument(const SvgApi& a, Bytes bytes) : api(a) {
    GError* error = nullptr;
    handle = api.rsvg_handle_new_from_data(bytes.data(), bytes.size(), &error);
    if (!handle) {
      const std::string why = one_line(error, "cannot parse it");
      if (error) api.g_error_free(error);
      fail_read("broken SVG: " + why);
    }
    api.rsvg_handle_set_dpi(handle, 96);
  }
  ~SvgDocument() {
    if (handle) api.g_object_unref(handle);
  }
  SvgDocument(const SvgDocument&) = delete;
  SvgDocument& operator=(const SvgDocument&) = delete;

  // The size the document gives, in CSS pixels at 96 dpi, found without drawing it.
  Header size() const {
    double dw = 0, dh = 0;
    if (!api.rsvg_handle_get_intrinsic_size_in_pixels(handle, &dw, &dh)) {
      // Sizes in percent: the view box gives the proportions and the size.
      gboolean has_w, has_h, has_box;
      RsvgLength lw, lh;
      RsvgRectangle box{};
      api.rsvg_handle_get_intrinsic_dimensions(handle, &has_w, &lw, &has_h, &lh, &has_box, &box);
      if (!has_box) fail_read("SVG has no size: neither width and height nor a view box");
      dw = box.width, dh = box.height;
    }
    if (!(dw >= 0.5 && dh >= 0.5)) fail_read("SVG picture has no size (it is empty)");
    const uint64_t sw = uint64_t(std::llround(std::min(dw, 1e9))),
                   sh = uint64_t(std::llround(std::min(dh, 1e9)));
    check_picture_size(sw, sh, "SVG");
    return {uint32_t(sw), uint32_t(sh), 1};
  }
};

// What an SVG's markup holds that decides how it may be drawn. Text is drawn on one
// thread only: pango makes a font map of its own for every thread that draws text, torn
// down only when the thread ends. A filter effect makes librsvg keep each named result
// as a surface of the filter's region, clipped to the whole picture (not to the band or
// strip being drawn), while the filter is applied.
struct SvgMarkup {
  bool text = false;
  bool filters = false;
  uint64_t named_results = 0;
};

// Scans the document's text (inflated first for an SVGZ) for text, filter primitives and
// named filter results. Past kScanned bytes of inflated text, both are taken as present.
SvgMarkup scan_markup(Bytes b) {
  SvgMarkup found;
  std::string carry;  // the end of the piece before, so that a name split across two is seen
  auto scan = [&](std::string_view piece) {
    std::string joined;  // only where there is a carry: a whole document is not copied
    std::string_view t = piece;
    if (!carry.empty()) t = joined.assign(carry).append(piece);
    found.text = found.text || t.find("<text") != std::string_view::npos ||
                 t.find(":text") != std::string_view::npos;
    found.filters = found.filters || t.find("<fe") != std::string_view::npos ||
                    t.find(":fe") != std::string_view::npos;
    // Counted where the name ends in this piece, so a name in the carry is counted once.
    for (size_t at = t.find("result"); at != std::string_view::npos;
         at = t.find("result", at + 1)) {
      size_t p = at + 6;
      while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\r' || t[p] == '\n')) ++p;
      if (p < t.size() && t[p] == '=' && at + 6 > carry.size()) ++found.named_results;
    }
    constexpr size_t kCarry = 32;
    carry.assign(t.substr(t.size() - std::min(t.size(), kCarry)));
  };
  if (!(b.size() >= 3 && b[0] == 0x1F && b[1] == 0x8B && b[2] == 8)) {
    scan(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    return found;
  }
  constexpr size_t kScanned = size_t{256} << 20;
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  z.next_in = const_cast<Bytef*>(b.data());
  z.avail_in = uInt(std::min<size_t>(b.size(), UINT32_MAX));
  std::vector<char> piece(size_t{64} << 10);
  size_t total = 0;
  for (int status = Z_OK; status == Z_OK;) {
    z.next_out = reinterpret_cast<Bytef*>(piece.data());
    z.avail_out = uInt(piece.size());
    status = inflate(&z, Z_NO_FLUSH);
    const size_t got = piece.size() - z.avail_out;
    if (got == 0 && status == Z_BUF_ERROR) break;
    scan(std::string_view(piece.data(), got));
    if ((total += got) > kScanned) {
      found.text = found.filters = true;
      break;
    }
  }
  inflateEnd(&z);
  return found;
}

// Rows of the SVG drawn at the layout's size, a band at a time.
// librsvg works out filter effects on rayon's threads: one pool for the process, which
// stays once started, sized by RAYON_NUM_THREADS when it starts. It gets the helper places
// free now, for good, and at least one thread, since rayon always works on its own (the
// drawing thread waiting meanwhile). Called before the first drawing, on the thread that
// opens the picture, while no other reads the environment.
void share_filter_threads() {
  static const ThreadLease lease(worker_count() - 1);
  static const int set =
      setenv("RAYON_NUM_THREADS", std::to_string(std::max<size_t>(1, lease.count())).c_str(), 1);
  (void)set;
}

class SvgRows final : public RowSource {
 public:
  SvgRows(const SvgApi& api, RsvgHandle* handle, Bytes bytes, uint32_t width, uint32_t height,
          Budget& budget)
      : api_(api), bytes_(bytes) {
    handles_.push_back(handle);
    layout_.width = width;
    layout_.height = height;
    layout_.channels = 4;
    stride_ = size_t(api.cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, int(width)));
    // A band of at most 16 MiB: most pictures are drawn once; a larger one is drawn once
    // a band (each drawing the whole document, clipped to the band).
    // cairo makes no surface taller than 32767 rows.
    band_ = uint32_t(std::clamp<size_t>((size_t{16} << 20) / stride_, 1, std::min(height, 32767u)));
    budget.take(mul_size(stride_, band_) + layout_.row_bytes(), "drawing this SVG");
    // A filter's named results, each a surface as large as the picture at most, and the
    // few more surfaces librsvg makes to apply it (five, measured with librsvg 2.54).
    const SvgMarkup markup = scan_markup(bytes);
    if (markup.filters) share_filter_threads();
    if (markup.filters)
      budget.take(mul_size(mul_size(size_t(width) * 4, height), markup.named_results + 5),
                  "drawing this SVG's filter effects");
    // A band is drawn in strips side by side, each by a handle of its own (a handle
    // draws on one thread at a time), where the picture is large enough to gain and the
    // document small enough that parsing it again costs little; never one with text or
    // filter effects, which would multiply what is counted above by the strips.
    if (bytes.size() <= kDrawnSideBySideUpTo && mul_size(stride_, height) >= kThreadsPayFrom &&
        !markup.text && !markup.filters) {
      strips_ = std::min<uint32_t>(uint32_t(worker_count()), band_ / kStripRows);
      if (strips_ > 1)
        budget.take(mul_size(bytes.size() * kParsedPerByte, strips_ - 1), "drawing this SVG");
    }
  }
  ~SvgRows() override {
    for (RsvgHandle* h : handles_) api_.g_object_unref(h);
  }

  const uint8_t* next_row() override {
    const uint32_t y = y_++;
    if (pixels_.empty() || y >= band_start_ + band_) draw_band(y);
    const uint8_t* p = &pixels_[stride_ * (y - band_start_)];
    row_.resize(layout_.row_bytes());
    uint8_t* o = row_.data();
    // cairo's ARGB32: a native-endian word per pixel, colour premultiplied by alpha.
    for (uint32_t x = 0; x < layout_.width; ++x, p += 4, o += 4) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      const uint32_t a = v >> 24, r = (v >> 16) & 255, g = (v >> 8) & 255, b = v & 255;
      if (a == 0) {
        o[0] = o[1] = o[2] = o[3] = 0;
        continue;
      }
      o[0] = uint8_t(std::min(255u, (r * 255 + a / 2) / a));
      o[1] = uint8_t(std::min(255u, (g * 255 + a / 2) / a));
      o[2] = uint8_t(std::min(255u, (b * 255 + a / 2) / a));
      o[3] = uint8_t(a);
    }
    return row_.data();
  }

 private:
  // Draws the band of rows from y, in strips of rows side by side where there are several.
  void draw_band(uint32_t y) {
    band_start_ = y;
    const uint32_t rows = std::min(band_, layout_.height - y);
    pixels_.assign(stride_ * band_, 0);
    const uint32_t strips = std::max<uint32_t>(1, std::min(strips_, rows / kStripRows));
    while (handles_.size() < strips) {
      SvgDocument more(api_, bytes_);
      handles_.push_back(more.handle);
      more.handle = nullptr;
    }
    const uint32_t each = (rows + strips - 1) / strips;
    workers_.run(strips, [&](size_t k) {
      const uint32_t from = uint32_t(k) * each;
      if (from < rows) draw(handles_[k], y + from, std::min(each, rows - from), from);
    });
  }

  // Draws `rows` rows from picture row y with `handle`, into the band from its row `at`.
  // cairo makes no surface wider than 32767 pixels either: a wider picture is drawn a
  // tile of columns at a time, each tile a surface over its part of the rows (the band's
  // stride), so the tiles join up in place.
  void draw(RsvgHandle* handle, uint32_t y, uint32_t rows, uint32_t at) {
    constexpr uint32_t kWidest = 32767;
    for (uint32_t x = 0; x < layout_.width; x += kWidest) {
      const uint32_t columns = std::min(kWidest, layout_.width - x);
      cairo_surface_t* surface = api_.cairo_image_surface_create_for_data(
          pixels_.data() + stride_ * at + size_t(x) * 4, CAIRO_FORMAT_ARGB32, int(columns),
          int(rows), int(stride_));
      if (api_.cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        api_.cairo_surface_destroy(surface);
        throw std::bad_alloc();
      }
      cairo_t* cr = api_.cairo_create(surface);
      api_.cairo_translate(cr, -double(x), -double(y));
      const RsvgRectangle viewport{0, 0, double(layout_.width), double(layout_.height)};
      GError* error = nullptr;
      bool drawn;
      {
        SignalsBlocked quiet;  // librsvg may filter on threads of its own
        drawn = api_.rsvg_handle_render_document(handle, cr, &viewport, &error);
      }
      api_.cairo_destroy(cr);
      api_.cairo_surface_flush(surface);
      api_.cairo_surface_destroy(surface);
      if (!drawn) {
        const std::string why = one_line(error, "cannot draw it");
        if (error) api_.g_error_free(error);
        fail_read("broken SVG: " + why);
      }
    }
  }

  // Documents of up to 1 MiB are parsed once more for each further strip, counted at
  // 64 bytes of librsvg's tree for a byte of the file; strips are at least 64 rows.
  static constexpr size_t kDrawnSideBySideUpTo = size_t{1} << 20;
  static constexpr size_t kParsedPerByte = 64;
  static constexpr uint32_t kStripRows = 64;

  const SvgApi& api_;
  Bytes bytes_;
  std::vector<RsvgHandle*> handles_;  // the first the document's, the others for strips
  uint32_t strips_ = 1;
  Workers workers_;
  size_t stride_ = 0;
  uint32_t band_ = 1, band_start_ = 0, y_ = 0;
  std::vector<uint8_t> pixels_, row_;
};

// Whether text (the start of a file) is an SVG document: XML whose first element is svg.
bool is_svg_text(std::string_view t) {
  if (t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);  // a UTF-8 byte order mark
  const size_t start = t.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || t[start] != '<') return false;
  t.remove_prefix(start);
  // Past the XML declaration, comments and a doctype, the first element must be <svg.
  for (size_t at = 0; at < t.size();) {
    at = t.find('<', at);
    if (at == std::string_view::npos || at + 1 >= t.size()) return false;
    const char next = t[at + 1];
    if (next == '?' || next == '!') {
      at = t.find('>', at);
      if (at == std::string_view::npos) return false;
      continue;
    }
    return t.substr(at, 4) == "<svg" || t.substr(at, 8) == "<svg:svg";
  }
  return false;
}

}  // namespace

bool is_svg(Bytes b) {
  constexpr size_t kLook = 4096;
  if (b.size() >= 3 && b[0] == 0x1F && b[1] == 0x8B && b[2] == 8) {  // gzip: SVGZ
    char text[kLook];
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(b.data());
    z.avail_in = uInt(std::min<size_t>(b.size(), 1 << 20));
    z.next_out = reinterpret_cast<Bytef*>(text);
    z.avail_out = sizeof text;
    inflate(&z, Z_SYNC_FLUSH);
    const size_t got = sizeof text - z.avail_out;
    inflateEnd(&z);
    return is_svg_text(std::string_view(text, got));
  }
  return is_svg_text(
      std::string_view(reinterpret_cast<const char*>(b.data()), std::min(b.size(), kLook)));
}

void load_svg(Bytes) {
  svg_api();
}

Header read_svg_header(Bytes bytes) {
  return SvgDocument(svg_api(), bytes).size();
}

Picture read_svg(Bytes bytes, const Wanted& wanted, Budget& budget) {
  const SvgApi& api = svg_api();
  SvgDocument document(api, bytes);
  uint32_t w = wanted.width, h = wanted.height;
  if (w >= kMaxSide && h >= kMaxSide) {
    const Header own = document.size();
    w = own.width, h = own.height;
  }
  check_picture_size(w, h, "SVG");
  auto rows = std::make_unique<SvgRows>(api, document.handle, bytes, w, h, budget);
  document.handle = nullptr;  // the rows own it now
  return {std::move(rows), 1, {}};
}

}  // namespace morvex
