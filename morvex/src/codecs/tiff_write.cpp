// TIFF writing: deflate with the horizontal predictor, strips compressed by libdeflate
// on several threads at once and handed to libtiff as raw strips.
#include <algorithm>
#include <cstring>
#include <vector>

#include "big_buffer.h"
#include "codecs.h"
#include "deflate.h"
#include "parallel.h"
#include "tiff_io.h"

namespace morvex {

void write_tiff(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget&) {
  const int level = settings.quality;
  const Bytes profile = settings.profile;
  const Layout& l = rows.layout();
  TiffMessages messages;
  auto broken = [&] {
    sink.check();
    fail_write("TIFF encoder: " + messages.or_else("failed"));
  };
  TiffHandle t{open_tiff_sink(sink, messages)};
  if (!t.tif) broken();
  TIFFSetField(t.tif, TIFFTAG_IMAGEWIDTH, l.width);
  TIFFSetField(t.tif, TIFFTAG_IMAGELENGTH, l.height);
  TIFFSetField(t.tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t.tif, TIFFTAG_SAMPLESPERPIXEL, l.channels);
  TIFFSetField(t.tif, TIFFTAG_PHOTOMETRIC, l.is_grey() ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(t.tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t.tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (l.has_alpha()) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t.tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (!profile.empty())
    TIFFSetField(t.tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data());
  TIFFSetField(t.tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t.tif, TIFFTAG_ZIPQUALITY, level);
  TIFFSetField(t.tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  // Strips of about 256 KiB: deflate compresses each strip on its own, and tiny strips
  // compress worse.
  const uint32_t per_strip = std::max<uint32_t>(
      1, static_cast<uint32_t>((256 << 10) / std::max<size_t>(1, l.row_bytes())));
  TIFFSetField(t.tif, TIFFTAG_ROWSPERSTRIP, std::min(per_strip, l.height));
  // Strips are compressed independently, so a batch of them is compressed by libdeflate
  // on several threads at once (with the horizontal predictor applied first), then
  // written in order as raw strips.
  const uint32_t rows_per_strip = std::min(per_strip, l.height);
  const uint32_t strips = (l.height + rows_per_strip - 1) / rows_per_strip;
  const bool large = uint64_t(l.row_bytes()) * l.height >= kThreadsPayFrom;
  const size_t batch = large ? std::max<size_t>(1, worker_count() * 2) : 1, row = l.row_bytes();
  std::vector<BigBytes> raw(batch), packed(batch);  // each filled before it is read
  std::vector<size_t> packed_size(batch);
  Workers workers;
  for (uint32_t first = 0; first < strips; first += uint32_t(batch)) {
    const uint32_t count = std::min<uint32_t>(uint32_t(batch), strips - first);
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t y0 = (first + k) * rows_per_strip, n = std::min(rows_per_strip, l.height - y0);
      raw[k].resize(row * n);
      for (uint32_t i = 0; i < n; ++i) std::memcpy(&raw[k][row * i], rows.next_row(), row);
    }
    workers.run(count, [&](size_t k) {
      BigBytes& r = raw[k];
      const size_t c = size_t(l.channels);
      for (size_t at = 0; at < r.size(); at += row)
        for (size_t i = row - 1; i >= c; --i) r[at + i] = uint8_t(r[at + i] - r[at + i - c]);
      Deflater z(level);
      packed[k].resize(z.zlib_bound(r.size()));
      packed_size[k] = z.zlib(r, packed[k].data(), packed[k].size());
      if (packed_size[k] == 0) throw std::bad_alloc();
    });
    for (uint32_t k = 0; k < count; ++k)
      if (TIFFWriteRawStrip(t.tif, first + k, packed[k].data(), tmsize_t(packed_size[k])) < 0)
        broken();
    if (!sink.ok()) sink.check();
  }
  if (!TIFFFlush(t.tif)) broken();
  t.close();
  sink.check();
}

}  // namespace morvex
