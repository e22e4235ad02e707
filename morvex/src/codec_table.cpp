#include "codec_table.h"

#include <cctype>
#include <cstring>
#include <string>

#include "codecs/codecs.h"

namespace morvex {

namespace {

bool starts_with(Bytes b, const char* magic, size_t n) {
  return b.size() >= n && std::memcmp(b.data(), magic, n) == 0;
}

bool is_jpeg(Bytes b) {
  return starts_with(b, "\xFF\xD8\xFF", 3);
}
bool is_png(Bytes b) {
  return starts_with(b, "\x89PNG\r\n\x1A\n", 8);
}
bool is_gif(Bytes b) {
  return starts_with(b, "GIF8", 4);
}
bool is_tiff(Bytes b) {
  return starts_with(b, "II*\0", 4) || starts_with(b, "MM\0*", 4) ||  // classic
         starts_with(b, "II+\0", 4) || starts_with(b, "MM\0+", 4);    // BigTIFF
}
bool is_webp(Bytes b) {
  return b.size() >= 12 && starts_with(b, "RIFF", 4) && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}
bool is_bmp(Bytes b) {
  return starts_with(b, "BM", 2);
}
bool is_ico(Bytes b) {
  return starts_with(b, "\0\0\1\0", 4) || starts_with(b, "\0\0\2\0", 4);  // icon, cursor
}
bool is_xpm(Bytes b) {
  // "/* XPM */", perhaps after white space.
  size_t i = 0;
  while (i < b.size() && i < 64 && std::strchr(" \t\r\n", b[i])) ++i;
  return starts_with(b.subspan(i), "/* XPM */", 9);
}

void load_pixbuf_for_bmp(Bytes b) {
  if (bmp_needs_pixbuf(b)) load_pixbuf(FileType::kBmp);
}
void load_pixbuf_for_ico(Bytes b) {
  if (ico_needs_pixbuf(b)) load_pixbuf(FileType::kIco);
}
void load_pixbuf_for_xpm(Bytes b) {
  if (xpm_needs_pixbuf(b)) load_pixbuf(FileType::kXpm);
}

constexpr Library kBuiltIn{"built in", nullptr};
constexpr Library kPixbuf{"built in; gdk-pixbuf for other forms", "libgdk_pixbuf-2.0.so.0"};
constexpr QualityRange kUnused{0, 100, 0, "accepted and unused"};

// Recognition order: the tests are cheap and none of these signatures overlaps another.
constexpr Codec kCodecs[] = {
    {FileType::kJpeg,
     "jpg",
     "JPEG",
     "jpg jpeg",
     is_jpeg,
     read_jpeg,
     {"libjpeg-turbo", nullptr},
     nullptr,
     write_jpeg,
     {"libjpeg-turbo", nullptr},
     nullptr,
     false,
     true,
     {1, 100, 90, "JPEG quality"}},
    {FileType::kPng,
     "png",
     "PNG",
     "png",
     is_png,
     read_png,
     {"libdeflate, libpng", nullptr},
     nullptr,
     write_png,
     {"libdeflate, zlib, libpng", nullptr},
     nullptr,
     true,
     true,
     {0, 9, 6, "zlib compression level"}},
    {FileType::kGif,
     "gif",
     "GIF",
     "gif",
     is_gif,
     read_gif,
     {"giflib", nullptr},
     nullptr,
     nullptr,
     {},
     nullptr,
     true,
     false,
     kUnused},
    {FileType::kTiff,
     "tiff",
     "TIFF",
     "tif tiff",
     is_tiff,
     read_tiff,
     {"libtiff, libdeflate", nullptr},
     nullptr,
     write_tiff,
     {"libtiff, libdeflate", nullptr},
     nullptr,
     true,
     true,
     {1, 9, 6, "deflate compression level"}},
    {FileType::kWebp,
     "webp",
     "WebP",
     "webp",
     is_webp,
     read_webp,
     {"libwebp", nullptr},
     nullptr,
     nullptr,
     {},
     nullptr,
     true,
     false,
     kUnused},
    {FileType::kBmp, "bmp", "BMP", "bmp", is_bmp, read_bmp, kPixbuf, load_pixbuf_for_bmp, write_bmp,
     kBuiltIn, nullptr, false, false, kUnused},
    {FileType::kIco, "ico", "ICO", "ico", is_ico, read_ico, kPixbuf, load_pixbuf_for_ico, write_ico,
     kBuiltIn, nullptr, true, false, kUnused},
    {FileType::kXpm,
     "xpm",
     "XPM",
     "xpm",
     is_xpm,
     read_xpm,
     kPixbuf,
     load_pixbuf_for_xpm,
     nullptr,
     {},
     nullptr,
     true,
     false,
     kUnused},
};

}  // namespace

std::span<const Codec> codecs() {
  return kCodecs;
}

const Codec& codec_for(FileType type) {
  for (const Codec& c : kCodecs)
    if (c.type == type) return c;
  __builtin_unreachable();  // every FileType has its row
}

const Codec* codec_for_bytes(Bytes bytes) {
  for (const Codec& c : kCodecs)
    if (c.recognises(bytes)) return &c;
  return nullptr;
}

Picture read_as(FileType type, Bytes bytes, const Wanted& wanted, Budget& budget) {
  return codec_for(type).read(bytes, wanted, budget);
}

void load_libraries(Bytes in, FileType out) {
  if (const Codec* c = codec_for_bytes(in); c && c->load_for_reading) c->load_for_reading(in);
  if (const Codec& c = codec_for(out); c.load_for_writing) c.load_for_writing();
}

Picture open_picture(Bytes bytes, uint32_t want_w, uint32_t want_h, Budget& budget) {
  if (const Codec* c = codec_for_bytes(bytes)) return c->read(bytes, {want_w, want_h}, budget);
  if (bytes.empty()) fail_read("the file is empty");
  std::string names;
  for (const Codec& c : kCodecs) {
    if (!names.empty()) names += ", ";
    for (const char* p = c.title; *p; ++p)
      names += char(std::tolower(static_cast<unsigned char>(*p)));
  }
  fail_read("not a picture morvex reads (" + names + ")");
}

}  // namespace morvex
