// BMP, ICO and XPM through gdk-pixbuf's loaders. gdk-pixbuf brings GLib, GIO and a module
// loader with it, several milliseconds that every other picture would pay at start-up,
// so it is opened with dlopen() only when one of these pictures turns up.
//
// gdk-pixbuf allocates the whole picture before we could refuse it, so the size is read
// from the file's own header first and checked against the limits.
//
// An XPM goes to gdk-pixbuf as the strings we parsed, not as a file: its loader parses
// the file again by other rules (from the first string after "{", where the checks read
// the first string of all, so the two could see different sizes), and spools the bytes
// through a temporary file, which a confined morvex may not create.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "codecs.h"
#include "dib.h"
#include "ico.h"
#include "loaded.h"
#include "xpm.h"

namespace morvex {

namespace {

// A DIB header (BMP files and most icon entries): the number of pixels the loader will
// allocate.
uint64_t check_dib(Bytes dib, bool icon, const char* what) {
  const DibHeader h = parse_dib_header(dib, what);
  if (h.width < 0) fail_read(std::string("broken ") + what + ": negative width");
  // gdk-pixbuf allocates the colour table from this count before reading it.
  if (h.size >= 40 && ((h.bits <= 8 && h.colours > (1u << h.bits)) || h.colours > dib.size() / 4))
    fail_read(std::string("broken ") + what + ": bad colour count");
  const uint64_t rows = dib_rows(h, icon);
  check_picture_size(uint64_t(h.width), rows, what);
  return uint64_t(h.width) * rows;
}

uint64_t check_ico(Bytes b) {
  uint64_t largest = 0;
  for (const IcoEntry& e : parse_ico_directory(b)) {
    const Bytes entry = ico_entry_bytes(b, e);
    if (is_png_entry(entry)) {
      if (entry.size() < 24) fail_read("broken ICO: the file ends too soon (truncated)");
      const uint32_t w = be32(entry.data() + 16), h = be32(entry.data() + 20);
      check_picture_size(w, h, "ICO");
      largest = std::max(largest, uint64_t(w) * h);
    } else {
      largest = std::max(largest, check_dib(entry, true, "ICO"));
    }
  }
  return largest;
}

uint64_t check_xpm(Bytes b) {
  const XpmValues v = parse_xpm_values(b);
  return uint64_t(v.width) * v.height;
}

// The few gdk-pixbuf and GLib calls we use, found at run time.
struct PixbufApi {
  decltype(&gdk_pixbuf_loader_new_with_type) loader_new;
  decltype(&gdk_pixbuf_loader_write) write;
  decltype(&gdk_pixbuf_loader_close) close;
  decltype(&gdk_pixbuf_loader_get_pixbuf) get_pixbuf;
  decltype(&gdk_pixbuf_new_from_xpm_data) from_xpm_strings;
  decltype(&gdk_pixbuf_get_width) width;
  decltype(&gdk_pixbuf_get_height) height;
  decltype(&gdk_pixbuf_get_n_channels) channels;
  decltype(&gdk_pixbuf_get_has_alpha) has_alpha;
  decltype(&gdk_pixbuf_get_bits_per_sample) bits;
  decltype(&gdk_pixbuf_get_rowstride) rowstride;
  decltype(&gdk_pixbuf_read_pixels) pixels;
  decltype(&g_object_unref) unref;
  decltype(&g_error_free) error_free;
  decltype(&gdk_pixbuf_get_formats) formats;
  decltype(&gdk_pixbuf_format_get_name) format_name;
  decltype(&g_slist_free) list_free;
  decltype(&g_free) free;
};

const PixbufApi& pixbuf_api() {
  static const PixbufApi api = [] {
    const LoadedLibrary lib("libgdk_pixbuf-2.0.so.0", "gdk-pixbuf", Side::kRead);
    auto find = [&lib](auto& fn, const char* name) { lib.find(fn, name); };
    PixbufApi a{};
    find(a.loader_new, "gdk_pixbuf_loader_new_with_type");
    find(a.write, "gdk_pixbuf_loader_write");
    find(a.close, "gdk_pixbuf_loader_close");
    find(a.get_pixbuf, "gdk_pixbuf_loader_get_pixbuf");
    find(a.from_xpm_strings, "gdk_pixbuf_new_from_xpm_data");
    find(a.width, "gdk_pixbuf_get_width");
    find(a.height, "gdk_pixbuf_get_height");
    find(a.channels, "gdk_pixbuf_get_n_channels");
    find(a.has_alpha, "gdk_pixbuf_get_has_alpha");
    find(a.bits, "gdk_pixbuf_get_bits_per_sample");
    find(a.rowstride, "gdk_pixbuf_get_rowstride");
    find(a.pixels, "gdk_pixbuf_read_pixels");
    find(a.unref, "g_object_unref");
    find(a.error_free, "g_error_free");
    find(a.formats, "gdk_pixbuf_get_formats");
    find(a.format_name, "gdk_pixbuf_format_get_name");
    find(a.list_free, "g_slist_free");
    find(a.free, "g_free");
    return a;
  }();
  return api;
}

const char* loader_name(FileType type) {
  return type == FileType::kBmp ? "bmp" : type == FileType::kIco ? "ico" : "xpm";
}

// Opens the loader module of the type called `name` (the first loader made opens it).
void load_pixbuf_module(const PixbufApi& api, const char* name) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = api.loader_new(name, &error);
  if (error) api.error_free(error);
  if (!loader) return;  // reading the picture names the fault
  GError* close_error = nullptr;
  api.close(loader, &close_error);
  if (close_error) api.error_free(close_error);
  api.unref(loader);
}

}  // namespace

void load_pixbuf(FileType type) {
  load_pixbuf_module(pixbuf_api(), loader_name(type));
}

void load_every_pixbuf_loader() {
  const PixbufApi& api = pixbuf_api();
  GSList* formats = api.formats();  // reads the list of installed loaders
  for (GSList* f = formats; f; f = f->next) {
    gchar* name = api.format_name(static_cast<GdkPixbufFormat*>(f->data));
    // Not the SVG loader: librsvg draws an embedded SVG itself (and that loader, opened
    // without a picture, leaves a block behind).
    if (name && std::strcmp(name, "svg") != 0) load_pixbuf_module(api, name);
    api.free(name);
  }
  api.list_free(formats);
}

Picture read_pixbuf(Bytes bytes, FileType type, Budget& budget) {
  const char* name = loader_name(type);
  const std::string what = type == FileType::kBmp ? "BMP" : type == FileType::kIco ? "ICO" : "XPM";
  const uint64_t pixels_claimed =
      type == FileType::kBmp
          ? check_dib(bytes.subspan(std::min<size_t>(14, bytes.size())), false, "BMP")
      : type == FileType::kIco ? check_ico(bytes)
                               : check_xpm(bytes);
  // The loader's RGBA buffer and our copy of it, which outlives the loader.
  budget.take(mul_size(size_t(pixels_claimed), 8), ("this " + what).c_str());

  const PixbufApi& api = pixbuf_api();
  GError* error = nullptr;
  auto failed = [&](const char* fallback) {
    std::string why = error && error->message ? error->message : fallback;
    if (error) api.error_free(error);
    fail_read("broken " + what + ": " + why);
  };
  // What to release at the end: the loader (which holds its picture) or the picture.
  gpointer owner = nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (type == FileType::kXpm) {
    const XpmValues v = parse_xpm_values(bytes);
    // gdk-pixbuf reads exactly these strings (a backslash is an ordinary character to
    // it), and stops at the null after them if the values line asks for more.
    auto strings = xpm_strings(bytes, 1 + v.colours + v.height, true);
    if (!strings) fail_read("broken XPM: fewer strings than its values line needs");
    std::vector<std::string> owned(strings->begin(), strings->end());
    std::vector<const char*> lines;
    for (const std::string& line : owned) lines.push_back(line.c_str());
    lines.push_back(nullptr);
    pixbuf = api.from_xpm_strings(lines.data());
    if (!pixbuf) failed("cannot decode");
    owner = pixbuf;
  } else {
    GdkPixbufLoader* loader = api.loader_new(name, &error);
    if (!loader) failed("no loader for this type");
    owner = loader;
    const bool wrote = api.write(loader, bytes.data(), bytes.size(), &error);
    GError* close_error = nullptr;
    const bool closed = api.close(loader, wrote ? &error : &close_error);
    if (close_error) api.error_free(close_error);
    pixbuf = wrote && closed ? api.get_pixbuf(loader) : nullptr;
    if (!pixbuf) {
      api.unref(loader);
      failed("cannot decode");
    }
  }
  Layout l;
  l.width = uint32_t(api.width(pixbuf));
  l.height = uint32_t(api.height(pixbuf));
  l.channels = api.has_alpha(pixbuf) ? 4 : 3;
  if (api.bits(pixbuf) != 8 || api.channels(pixbuf) != l.channels) {
    api.unref(owner);
    fail_read("broken " + what + ": unexpected pixel layout");
  }
  if (uint64_t(l.width) * l.height > pixels_claimed) {
    api.unref(owner);
    fail_read("broken " + what + ": larger than its header says");
  }
  std::vector<uint8_t> pixels(l.row_bytes() * l.height);
  const uint8_t* src = api.pixels(pixbuf);
  const size_t stride = size_t(api.rowstride(pixbuf));
  for (uint32_t y = 0; y < l.height; ++y)
    std::memcpy(&pixels[l.row_bytes() * y], src + stride * y, l.row_bytes());
  api.unref(owner);
  return {std::make_unique<HeldRows>(l, std::move(pixels)), 1, {}};
}

}  // namespace morvex
