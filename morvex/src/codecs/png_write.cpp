// PNG writing. Through libdeflate where the picture fits in memory, with the filter and
// level chosen on trial (png_filter.h): a file no bigger than zlib at the level asked
// for, in a fraction of its time (a 1280x800 photo at level 7: zlib 550 ms, libdeflate
// 6 with the filter 70 ms). Larger pictures are written by libpng, row by row.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "big_buffer.h"
#include "byte_order.h"
#include "codecs.h"
#include "deflate.h"
#include "png_filter.h"
#include "png_libpng.h"

namespace morvex {

namespace {

void put_chunk(Sink& sink, const char* type, const uint8_t* data, size_t n) {
  std::vector<uint8_t> head;
  put_be32(head, uint32_t(n));
  head.insert(head.end(), type, type + 4);
  const uint32_t crc = crc32_of(crc32_of(0, type, 4), data, n);
  std::vector<uint8_t> tail;
  put_be32(tail, crc);
  sink.write(head.data(), head.size());
  sink.write(data, n);
  sink.write(tail.data(), tail.size());
}

// Rows compressed by zlib itself at `level`, set up as libpng sets it up for filtered
// rows (Z_FILTERED, a 32 KiB window, memLevel 8): the stream a writer with zlib and the
// adaptive filter makes of them. The bytes written, 0 on failure.
size_t deflate_as_libpng(std::span<const uint8_t> in, int level, BigBytes& out) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_FILTERED) != Z_OK) return 0;
  out.resize(deflateBound(&z, in.size()));
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const bool whole =
      in.size() <= UINT32_MAX && out.size() <= UINT32_MAX && deflate(&z, Z_FINISH) == Z_STREAM_END;
  const size_t size = whole ? z.total_out : 0;
  deflateEnd(&z);
  return size;
}

void write_png_whole(RowSource& rows, int level, Bytes profile, Bytes exif, Sink& sink) {
  const Layout& l = rows.layout();
  const size_t n = l.row_bytes();
  // Held as they come, unfiltered; filtered in place below if the trials choose it.
  BigBytes filtered((n + 1) * l.height);  // every row written below
  for (uint32_t y = 0; y < l.height; ++y) {
    uint8_t* out = &filtered[(n + 1) * y];
    out[0] = 0;
    std::memcpy(out + 1, rows.next_row(), n);
  }
  PngPacking packing = choose_png_packing(filtered, n, l.channels, level);
  if (packing.filtered) filter_rows_in_place(filtered, n, l.channels);
  // A compressor is made only when needed: its tables cost a small picture more than the
  // picture does.
  BigBytes packed;
  size_t size = packing.stream.size();
  if (packing.by_zlib) {
    size = deflate_as_libpng(filtered, packing.level, packed);
    if (size == 0) fail_write("PNG encoder: compression failed");
  } else if (size == 0) {
    Deflater z(packing.level);
    packed.resize(z.zlib_bound(filtered.size()));
    size = z.zlib(filtered, packed.data(), packed.size());
    if (size == 0) fail_write("PNG encoder: compression failed");
  }
  const uint8_t* stream = packing.stream.empty() ? packed.data() : packing.stream.data();

  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static constexpr uint8_t kTypes[] = {0, 4, 2, 6};  // grey, grey+alpha, RGB, RGBA
  sink.write(kSignature, sizeof kSignature);
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, l.width);
  put_be32(ihdr, l.height);
  ihdr.insert(ihdr.end(), {8, kTypes[l.channels - 1], 0, 0, 0});
  put_chunk(sink, "IHDR", ihdr.data(), ihdr.size());
  if (!profile.empty()) {
    // iCCP: a name, a zero, compression method 0, then the zlib-compressed profile.
    std::vector<uint8_t> iccp{'I', 'C', 'C', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
    const size_t head = iccp.size();
    Deflater z(packing.level);
    iccp.resize(head + z.zlib_bound(profile.size()));
    const size_t n = z.zlib(profile, iccp.data() + head, iccp.size() - head);
    if (n > 0) put_chunk(sink, "iCCP", iccp.data(), head + n);
  }
  if (!exif.empty()) put_chunk(sink, "eXIf", exif.data(), exif.size());
  constexpr size_t kIdat = size_t{1} << 20;
  for (size_t at = 0; at < size; at += kIdat)
    put_chunk(sink, "IDAT", stream + at, std::min(kIdat, size - at));
  put_chunk(sink, "IEND", nullptr, 0);
  sink.check();
}

struct Writer {
  Sink* sink;
  std::string message;
};

void write_bytes(png_structp png, png_bytep data, size_t n) {
  static_cast<Writer*>(png_get_io_ptr(png))->sink->write(data, n);
}

void flush_nothing(png_structp) {}

struct WriteStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStruct() { png_destroy_write_struct(&png, &info); }
};

void write_png_streaming(RowSource& rows, int level, Bytes profile, Bytes exif, Sink& sink) {
  const Layout& l = rows.layout();
  Writer writer{&sink, {}};
  WriteStruct s;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer.message, png_failed, png_warned);
  if (!s.png || !(s.info = png_create_info_struct(s.png))) fail_write("out of memory");
  static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                   PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  auto broken = [&] { fail_write("PNG encoder: " + writer.message); };
  if (!guarded(s.png, [&] {
        png_set_write_fn(s.png, &writer, write_bytes, flush_nothing);
        png_set_IHDR(s.png, s.info, l.width, l.height, 8, kTypes[l.channels - 1],
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(s.png, level);
        // Filtering only pays when something compresses the result.
        if (level == 0) png_set_filter(s.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        if (!profile.empty())
          png_set_iCCP(s.png, s.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, profile.data(),
                       static_cast<png_uint_32>(profile.size()));
        if (!exif.empty())
          png_set_eXIf_1(s.png, s.info, static_cast<png_uint_32>(exif.size()),
                         const_cast<png_bytep>(exif.data()));
        png_write_info(s.png, s.info);
      }))
    broken();
  for (uint32_t y = 0; y < l.height; ++y) {
    auto* row = const_cast<png_bytep>(rows.next_row());
    if (!guarded(s.png, [&] { png_write_row(s.png, row); })) broken();
    if (!sink.ok()) sink.check();
  }
  if (!guarded(s.png, [&] { png_write_end(s.png, nullptr); })) broken();
}

}  // namespace

void write_png(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget) {
  const int level = settings.quality;
  const Bytes profile = settings.profile;
  const Layout& l = rows.layout();
  // The filtered rows and their compressed form, held whole, with the trials' four
  // compressors (libdeflate's state at level 9 is under 1 MiB) and their streams.
  const uint64_t whole =
      (uint64_t(l.row_bytes()) + 1) * l.height * 2 + (1 << 16) + (uint64_t(5) << 20);
  if (whole <= budget.left()) {
    budget.take(size_t(whole), "writing the PNG");
    return write_png_whole(rows, level, profile, settings.exif, sink);
  }
  write_png_streaming(rows, level, profile, settings.exif, sink);
}

}  // namespace morvex
