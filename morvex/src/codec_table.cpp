/*
 * Ties picture bytes and file types to the functions that handle them, through one constant table
 * with a row for each type. Bytes are offered to the rows' tests in table order, and the first row
 * that accepts them supplies the reader, its loader and its title; a known FileType is looked up
 * directly. load_libraries() finds the input's row by the same tests as open_picture(), so calling
 * it first with the same bytes opens what that row's reader asks for. The two extension lists and
 * the list of formats in the error message come from the same rows, so a new row appears in them
 * without further edits.
 */
#include "codec_table.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "codecs/codecs.h"
#include "codecs/heif_api.h"
#include "codecs/jxl_api.h"

namespace morvex {

namespace {

// `n` is passed rather than measured because some signatures hold zero bytes: strlen() would give
// 3 for "II*\0" and 0 for the icon's "\0\0\1\0", which would then match anything. The size test
// comes first so that memcmp() never reads past the end of a short or empty file.
bool starts_with(Bytes b, const char* magic, size_t n) {
  return b.size() >= n && std::memcmp(b.data(), magic, n) == 0;
}

// The start-of-image marker FF D8, then the FF that opens whichever marker follows.
bool is_jpeg(Bytes b) {
  return starts_with(b, "\xFF\xD8\xFF", 3);
}
bool is_png(Bytes b) {
  return starts_with(b, "\x89PNG\r\n\x1A\n", 8);
}
// Stops before the version, so both GIF87a and GIF89a pass.
bool is_gif(Bytes b) {
  return starts_with(b, "GIF8", 4);
}
// The byte order mark, then 42 ('*') or 43 ('+') as a 16-bit number in that order: low byte first
// after II, high byte first after MM.
bool is_tiff(Bytes b) {
  return starts_with(b, "II*\0", 4) || starts_with(b, "MM\0*", 4) ||  // classic
         starts_with(b, "II+\0", 4) || starts_with(b, "MM\0+", 4);    // BigTIFF
}
// RIFF also opens WAV and AVI files, so the form name at offset 8 decides. Bytes 4 to 7 are the
// file's own length and are not compared; the test for 12 bytes covers the read at 8 to 11.
bool is_webp(Bytes b) {
  return b.size() >= 12 && starts_with(b, "RIFF", 4) && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}
bool is_bmp(Bytes b) {
  return starts_with(b, "BM", 2);
}
// Needs to be tried after HEIC and AVIF: a file whose first box is 256 bytes long starts with 00
// 00 01 00, exactly an icon's signature, and one of 512 bytes matches a cursor's.
bool is_ico(Bytes b) {
  return starts_with(b, "\0\0\1\0", 4) || starts_with(b, "\0\0\2\0", 4);  // icon, cursor
}
// At most 64 bytes are skipped, so a large blank file is not scanned to its end. With two newlines
// in front, `i` stops at 2 and the nine bytes from there are compared. `i` never passes b.size(),
// so the subspan is valid even when nothing is left, and the comparison then fails on length.
bool is_xpm(Bytes b) {
  // "/* XPM */", perhaps after white space.
  size_t i = 0;
  while (i < b.size() && i < 64 && std::strchr(" \t\r\n", b[i])) ++i;
  return starts_with(b.subspan(i), "/* XPM */", 9);
}

// The flag picks which of the two kinds is_heif() tests for. These wrappers exist because the
// table holds plain function pointers that take only the bytes.
bool is_heic(Bytes b) {
  return is_heif(b, false);
}
bool is_avif(Bytes b) {
  return is_heif(b, true);
}

// Called for its effect of opening the library, the result being dropped. The bytes go unused, as
// the choice does not depend on them, but load_for_reading's signature requires the parameter.
void load_heif(Bytes) {
  heif_api(Side::kRead);
}
void load_heif_writer() {
  heif_api(Side::kWrite);
}
void load_jxl(Bytes) {
  jxl_api(Side::kRead);
}
void load_jxl_writer() {
  jxl_api(Side::kWrite);
}

// Unlike HEIF, the bytes matter here: the built-in reader handles the usual forms, and gdk-pixbuf
// is opened just for those it leaves over.
void load_pixbuf_for_bmp(Bytes b) {
  if (bmp_needs_pixbuf(b)) load_pixbuf(FileType::kBmp);
}
void load_pixbuf_for_ico(Bytes b) {
  if (ico_needs_pixbuf(b)) load_pixbuf(FileType::kIco);
}
void load_pixbuf_for_xpm(Bytes b) {
  if (xpm_needs_pixbuf(b)) load_pixbuf(FileType::kXpm);
}
// librsvg, and gdk-pixbuf's loaders where the document may hold a picture (an <image> or
// <feImage>; a compressed document is not looked into).
void load_svg_and_its_pictures(Bytes b) {
  load_svg(b);
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  const bool compressed = b.size() >= 2 && b[0] == 0x1f && b[1] == 0x8b;
  // "mage" is the part that "<image" and "<feImage" share despite the differing capital. A chance
  // match elsewhere, as in a title, merely loads more than needed. The bytes 1f 8b mark gzip data,
  // where the text cannot be searched, so the loaders are opened regardless.
  if (compressed || text.find("mage") != std::string_view::npos) load_every_pixbuf_loader();
}

constexpr Library kBuiltIn{"built in", nullptr};
// The soname is set although the usual forms need no library: it names what may be opened, while
// the row's load_for_reading decides whether it is.
constexpr Library kPixbuf{"built in; gdk-pixbuf for other forms", "libgdk_pixbuf-2.0.so.0"};

// Recognition order: the tests are cheap, and ISO media and JPEG XL files, whose first
// bytes are a box's size, are told apart before the two-byte and four-byte signatures of
// BMP and ICO; SVG, being text, comes last.
constexpr Codec kCodecs[] = {
    {.type = FileType::kJpeg,
     .name = "jpg",
     .title = "JPEG",
     .extensions = "jpg jpeg",
     .recognises = is_jpeg,
     .read = read_jpeg,
     .reader_library = {"libjpeg-turbo", nullptr},
     .read_header = read_jpeg_header,
     .write = write_jpeg,
     .writer_library = {"libjpeg-turbo", nullptr},
     .keeps_alpha = false,
     .keeps_profile = true,
     .keeps_exif = true,
     .max_side = 65500,  // libjpeg's JPEG_MAX_DIMENSION
     .quality = {1, 100, 90, "JPEG quality"},
     .notes =
         "Chroma at full resolution from 90 up and up to 256 x 256 pixels,\nelse halved (4:2:0)."},
    {.type = FileType::kPng,
     .name = "png",
     .title = "PNG",
     .extensions = "png",
     .recognises = is_png,
     .read = read_png,
     .reader_library = {"libdeflate, libpng", nullptr},
     .read_header = read_png_header,
     .write = write_png,
     .writer_library = {"libdeflate, zlib, libpng", nullptr},
     .keeps_profile = true,
     .keeps_exif = true,
     .quality = {0, 9, 6, "zlib compression level"}},
    {.type = FileType::kGif,
     .name = "gif",
     .title = "GIF",
     .extensions = "gif",
     .recognises = is_gif,
     .read = read_gif,
     .reader_library = {"giflib", nullptr},
     .write = write_gif,
     .writer_library = {"giflib, libimagequant", nullptr},
     .keeps_frames = true,
     .notes = "256 colours at most, chosen by libimagequant and dithered; a pixel\nless than half "
              "opaque is transparent. Every frame of an animation\nis kept, with its timing."},
    {.type = FileType::kTiff,
     .name = "tiff",
     .title = "TIFF",
     .extensions = "tif tiff",
     .recognises = is_tiff,
     .read = read_tiff,
     .reader_library = {"libtiff, libdeflate", nullptr},
     .read_header = read_tiff_header,
     .read_header_at = read_tiff_header_at,
     .write = write_tiff,
     .writer_library = {"libtiff, libdeflate", nullptr},
     .keeps_profile = true,
     .quality = {1, 9, 6, "deflate compression level"},
     .notes = "With the horizontal predictor."},
    {.type = FileType::kWebp,
     .name = "webp",
     .title = "WebP",
     .extensions = "webp",
     .recognises = is_webp,
     .read = read_webp,
     .reader_library = {"libwebp, libwebpdemux", nullptr},
     .read_header = read_webp_header,
     .write = write_webp,
     .writer_library = {"libwebp, libwebpmux", nullptr},
     .keeps_profile = true,
     .keeps_exif = true,
     .keeps_frames = true,
     .max_side = 16383,  // fourteen bits a side
     .quality = {1, 100, 90, "WebP quality"},
     .notes = "100 is lossless, below it lossy."},
    {.type = FileType::kHeic,
     .name = "heic",
     .title = "HEIC",
     .extensions = "heic heif",
     .recognises = is_heic,
     .read = read_heic,
     .reader_library = {"libheif (libde265)", "libheif.so.1"},
     .load_for_reading = load_heif,
     .read_header = read_heif_header,
     .write = write_heic,
     .writer_library = {"libheif (x265)", "libheif.so.1"},
     .load_for_writing = load_heif_writer,
     .keeps_profile = true,
     .keeps_exif = true,
     // x265 codes whole blocks of 8 pixels and libde265 decodes no coded side past 65535:
     // a longer side would make a file that could not be read back.
     .max_side = 65528,
     .quality = {1, 100, 80, "HEVC quality"},
     .notes = "Chroma at full resolution from 90 up, else halved (4:2:0)."},
    {.type = FileType::kAvif,
     .name = "avif",
     .title = "AVIF",
     .extensions = "avif",
     .recognises = is_avif,
     .read = read_avif,
     .reader_library = {"libheif (dav1d, aom)", "libheif.so.1"},
     .load_for_reading = load_heif,
     .read_header = read_heif_header,
     .write = write_avif,
     .writer_library = {"libheif (aom)", "libheif.so.1"},
     .load_for_writing = load_heif_writer,
     .keeps_profile = true,
     .keeps_exif = true,
     .quality = {1, 100, 70, "AV1 quality"},
     .notes = "Chroma as for heic."},
    {.type = FileType::kJxl,
     .name = "jxl",
     .title = "JPEG XL",
     .extensions = "jxl",
     .recognises = is_jxl,
     .read = read_jxl,
     .reader_library = {"libjxl", "libjxl.so.0.7"},
     .load_for_reading = load_jxl,
     .read_header = read_jxl_header,
     .write = write_jxl,
     .writer_library = {"libjxl", "libjxl.so.0.7"},
     .load_for_writing = load_jxl_writer,
     .keeps_profile = true,
     .keeps_exif = true,
     .quality = {1, 100, 90, "JPEG XL quality"},
     .notes = "100 is lossless; below it Q maps to a distance as cjxl maps it, 90\nbeing visually "
              "lossless."},
    {.type = FileType::kBmp,
     .name = "bmp",
     .title = "BMP",
     .extensions = "bmp",
     .recognises = is_bmp,
     .read = read_bmp,
     .reader_library = kPixbuf,
     .load_for_reading = load_pixbuf_for_bmp,
     .write = write_bmp,
     .writer_library = kBuiltIn,
     .keeps_alpha = false,
     .notes = "24-bit."},
    {.type = FileType::kIco,
     .name = "ico",
     .title = "ICO",
     .extensions = "ico",
     .recognises = is_ico,
     .read = read_ico,
     .reader_library = kPixbuf,
     .load_for_reading = load_pixbuf_for_ico,
     .write = write_ico,
     .writer_library = kBuiltIn,
     .max_side = 256,  // a directory entry's size is one byte, 0 standing for 256
     .notes = "32-bit with alpha."},
    {.type = FileType::kXpm,
     .name = "xpm",
     .title = "XPM",
     .extensions = "xpm",
     .recognises = is_xpm,
     .read = read_xpm,
     .reader_library = kPixbuf,
     .load_for_reading = load_pixbuf_for_xpm,
     .write = write_xpm,
     .writer_library = {"built in; libimagequant", nullptr},
     .notes = "As gif: 256 colours, dithered."},
    // Read only: a vector picture written with no type chosen becomes a PNG.
    {.type = FileType::kSvg,
     .name = "svg",
     .title = "SVG",
     .extensions = "svg svgz",
     .recognises = is_svg,
     .read = read_svg,
     .reader_library = {"librsvg, cairo", "librsvg-2.so.2"},
     .load_for_reading = load_svg_and_its_pictures,
     .read_header = read_svg_header},
};

}  // namespace

std::span<const Codec> codecs() {
  return kCodecs;
}

// The reference points into the constant table and stays valid for the whole run. A FileType added
// without a row would run into undefined behaviour here, not an error, so add both together.
const Codec& codec_for(FileType type) {
  for (const Codec& c : kCodecs)
    if (c.type == type) return c;
  __builtin_unreachable();  // every FileType has its row
}

// The first match wins, so a row's position matters as much as its test: a loose one such as BMP's
// two letters must follow any stricter test it could overlap.
const Codec* codec_for_bytes(Bytes bytes) {
  for (const Codec& c : kCodecs)
    if (c.recognises(bytes)) return &c;
  return nullptr;
}

namespace {

// For the JPEG row, "jpg jpeg" with an empty `dot` adds "jpg, jpeg", and with "." adds ".jpg,
// .jpeg". With `written` set, SVG's row is skipped, as it has no writer.
std::string extension_list(bool written, const char* dot) {
  std::string list;
  for (const Codec& c : kCodecs) {
    if (written && !c.write) continue;
    std::string_view rest = c.extensions;
    while (!rest.empty()) {
      const size_t space = rest.find(' ');
      if (!list.empty()) list += ", ";
      list += dot;
      list += rest.substr(0, space);
      // The last extension has no space after it. npos + 1 would wrap to 0 and give back the same
      // text, so the loop would never end without this test.
      rest = space == rest.npos ? std::string_view() : rest.substr(space + 1);
    }
  }
  return list;
}

}  // namespace

std::string read_extensions() {
  return extension_list(false, "");
}

std::string written_extensions() {
  return extension_list(true, ".");
}

Picture read_as(FileType type, Bytes bytes, const Wanted& wanted, Budget& budget) {
  const Codec& codec = codec_for(type);
  // Goes through the same gated() step as open_picture(), so a decoder run alone meets the same
  // treatment and budget.
  return gated(codec.read(bytes, wanted, budget), codec.title, budget);
}

// Unrecognised input skips just the reader's loader; the writer's library and the colour library
// step still get their turn.
void load_libraries(Bytes in, FileType out) {
  if (const Codec* c = codec_for_bytes(in); c && c->load_for_reading) c->load_for_reading(in);
  if (const Codec& c = codec_for(out); c.load_for_writing) c.load_for_writing();
  load_colour_library_for(in);
}

// Recognition runs before the check for an empty file, so every test in the table has to cope with
// no bytes. The list of names is built only on failure, from the titles in lower case: "JPEG XL"
// appears as "jpeg xl". fail_read() must not return, since no Picture follows it.
Picture open_picture(Bytes bytes, uint32_t want_w, uint32_t want_h, Budget& budget) {
  if (const Codec* c = codec_for_bytes(bytes))
    return gated(c->read(bytes, {want_w, want_h}, budget), c->title, budget);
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
