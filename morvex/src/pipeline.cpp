#include "pipeline.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "codecs.h"

namespace morvex {

namespace {

bool starts_with(Bytes b, const char* magic, size_t n) {
  return b.size() >= n && std::memcmp(b.data(), magic, n) == 0;
}

bool is_xpm(Bytes b) {
  // "/* XPM */", perhaps after white space.
  size_t i = 0;
  while (i < b.size() && i < 64 && std::strchr(" \t\r\n", b[i])) ++i;
  return starts_with(b.subspan(i), "/* XPM */", 9);
}

}  // namespace

std::optional<FileType> type_from_name(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(base.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  if (ext == "png") return FileType::kPng;
  if (ext == "jpg" || ext == "jpeg") return FileType::kJpeg;
  if (ext == "bmp") return FileType::kBmp;
  if (ext == "ico") return FileType::kIco;
  if (ext == "tif" || ext == "tiff") return FileType::kTiff;
  return std::nullopt;
}

const char* type_name(FileType type) {
  switch (type) {
    case FileType::kPng:
      return "png";
    case FileType::kJpeg:
      return "jpg";
    case FileType::kBmp:
      return "bmp";
    case FileType::kIco:
      return "ico";
    case FileType::kTiff:
      return "tiff";
  }
  return "?";
}

QualityRange quality_range(FileType type) {
  switch (type) {
    case FileType::kJpeg:
      return {1, 100, 90, "JPEG quality"};
    case FileType::kPng:
      return {0, 9, 6, "zlib compression level"};
    case FileType::kTiff:
      return {1, 9, 6, "deflate compression level"};
    case FileType::kBmp:
    case FileType::kIco:
      break;
  }
  return {0, 100, 0, "accepted and unused"};
}

Picture open_picture(Bytes bytes, uint32_t want_w, uint32_t want_h, Budget& budget) {
  if (starts_with(bytes, "\xFF\xD8\xFF", 3)) return read_jpeg(bytes, want_w, want_h, budget);
  if (starts_with(bytes, "\x89PNG\r\n\x1A\n", 8)) return read_png(bytes, budget);
  if (starts_with(bytes, "GIF8", 4)) return read_gif(bytes, budget);
  if (starts_with(bytes, "II*\0", 4) || starts_with(bytes, "MM\0*", 4) ||
      starts_with(bytes, "II+\0", 4) || starts_with(bytes, "MM\0+", 4))
    return read_tiff(bytes, budget);
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF", 4) &&
      std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    return read_webp(bytes, budget);
  if (starts_with(bytes, "BM", 2)) return read_bmp(bytes, budget);
  if (starts_with(bytes, "\0\0\1\0", 4) || starts_with(bytes, "\0\0\2\0", 4))
    return read_ico(bytes, budget);
  if (is_xpm(bytes)) return read_xpm(bytes, budget);
  if (bytes.empty()) fail_read("the file is empty");
  fail_read("not a picture morvex reads (png, jpeg, gif, tiff, webp, bmp, ico, xpm)");
}

Profile profile_for(const Profile& profile, int channels) {
  // The header's colour space field, at byte 16.
  const char* wanted = channels <= 2 ? "GRAY" : "RGB ";
  if (profile.size() < 132 || profile.size() > (size_t{4} << 20) ||
      std::memcmp(profile.data() + 16, wanted, 4) != 0)
    return {};
  return profile;
}

void save(RowSource& rows, FileType type, int quality, const Profile& profile, Sink& sink,
          Budget& budget) {
  const Profile kept = profile_for(profile, rows.layout().channels);
  switch (type) {
    case FileType::kJpeg:
      return write_jpeg(rows, quality, kept, sink);
    case FileType::kPng:
      return write_png(rows, quality, kept, sink, budget);
    case FileType::kTiff:
      return write_tiff(rows, quality, kept, sink);
    case FileType::kBmp:
      return write_bmp(rows, sink);
    case FileType::kIco:
      return write_ico(rows, sink);
  }
}

void convert(Bytes in, const Job& job, Sink& out, Budget& budget) {
  Picture picture = open_picture(in, job.width, job.height, budget);
  Rows rows = shrink(prefetch(std::move(picture.rows), budget), job.width, job.height, budget);
  rows = prefetch(std::move(rows), budget);
  rows = orient(std::move(rows), picture.orientation, budget);
  if (job.type == FileType::kJpeg || job.type == FileType::kBmp) rows = flatten(std::move(rows));
  save(*rows, job.type, job.quality, picture.profile, out, budget);
  out.check();
}

std::vector<uint8_t> convert_bytes(Bytes in, const Job& job) {
  Budget budget;
  MemorySink out;
  convert(in, job, out, budget);
  return out.take();
}

}  // namespace morvex
