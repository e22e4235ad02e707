// TIFF through libtiff. Reading goes through libtiff's RGBA interface, which knows every
// photometric kind (grey, palette, RGB, CMYK, YCbCr, 16-bit...), a band of strips or
// tiles at a time. Writing uses deflate with the horizontal predictor.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs.h"

namespace morvex {

namespace {

struct Memory {
  Bytes bytes;
  uint64_t at = 0;
};

struct Messages {
  std::string error;
};

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<Messages*>(user);
  if (m && m->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    m->error = std::string(module ? module : "libtiff") + ": " + text;
  }
  return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

tmsize_t mem_read(thandle_t h, void* out, tmsize_t n) {
  auto* m = static_cast<Memory*>(h);
  if (n < 0 || m->at >= m->bytes.size()) return 0;
  const uint64_t k = std::min<uint64_t>(uint64_t(n), m->bytes.size() - m->at);
  std::memcpy(out, m->bytes.data() + m->at, k);
  m->at += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) {
  return -1;
}
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Memory*>(h);
  uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
  m->at = base + off;
  return m->at;
}
int no_close(thandle_t) {
  return 0;
}
toff_t mem_size(thandle_t h) {
  return static_cast<Memory*>(h)->bytes.size();
}
int mem_map(thandle_t h, void** base, toff_t* size) {
  auto* m = static_cast<Memory*>(h);
  *base = const_cast<uint8_t*>(m->bytes.data());
  *size = m->bytes.size();
  return 1;
}
void mem_unmap(thandle_t, void*, toff_t) {}

tmsize_t sink_read(thandle_t h, void* out, tmsize_t n) {
  return static_cast<tmsize_t>(static_cast<Sink*>(h)->read(out, size_t(n)));
}
tmsize_t sink_write(thandle_t h, void* data, tmsize_t n) {
  auto* s = static_cast<Sink*>(h);
  s->write(data, size_t(n));
  return s->ok() ? n : -1;
}
toff_t sink_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Sink*>(h);
  uint64_t base = whence == SEEK_CUR ? s->tell() : whence == SEEK_END ? s->size() : 0;
  s->seek(base + off);
  return s->tell();
}
toff_t sink_size(thandle_t h) {
  return static_cast<Sink*>(h)->size();
}
int no_map(thandle_t, void**, toff_t*) {
  return 0;
}

struct Options {
  TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
  ~Options() { TIFFOpenOptionsFree(o); }
};

class TiffRows final : public RowSource {
 public:
  TiffRows(Bytes bytes, Budget& budget) : memory_{bytes, 0} {
    Options options;
    TIFFOpenOptionsSetErrorHandlerExtR(options.o, on_error, &messages_);
    TIFFOpenOptionsSetWarningHandlerExtR(options.o, on_warning, nullptr);
    // No single allocation of libtiff's (a strip's compressed bytes, say) may pass what
    // is left of the budget, whatever the file claims.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.o, static_cast<tmsize_t>(budget.left() / 2));
    open_.tif = tif_ = TIFFClientOpenExt("TIFF", "rm", &memory_, mem_read, mem_write, mem_seek,
                                         no_close, mem_size, mem_map, mem_unmap, options.o);
    if (!tif_) fail();
    uint32_t w = 0, h = 0;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h);
    check_picture_size(w, h, "TIFF");
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ORIENTATION, &orientation);
    if (orientation >= 1 && orientation <= 8) orientation_ = orientation;
    uint32_t icc_size = 0;
    const uint8_t* icc = nullptr;
    if (TIFFGetField(tif_, TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc)
      profile_.assign(icc, icc + icc_size);
    char why[1024] = "";
    if (!TIFFRGBAImageOK(tif_, why) || !TIFFRGBAImageBegin(&image_, tif_, 1, why)) {
      if (messages_.error.empty()) messages_.error = why;
      fail();
    }
    open_.image = &image_;
    // Ask for the rows as stored; the orient stage applies the orientation, after
    // scaling, like the EXIF one.
    image_.req_orientation = image_.orientation;
    uint32_t band = 0;
    if (TIFFIsTiled(tif_))
      TIFFGetField(tif_, TIFFTAG_TILELENGTH, &band);
    else
      TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &band);
    band_ = std::clamp<uint32_t>(band, 1, h);
    budget.take(mul_size(mul_size(w, band_), 4), "this TIFF's strips");
    raster_.resize(size_t(w) * band_);
    layout_.width = w;
    layout_.height = h;
    layout_.channels = image_.alpha ? 4 : 3;
    layout_.depth = 8;
    row_.resize(layout_.row_bytes());
  }

  int orientation() const { return orientation_; }
  Profile& profile() { return profile_; }

  const uint8_t* next_row() override {
    const uint32_t y = y_++;
    if (y >= band_start_ + band_rows_) {
      band_start_ = y;
      band_rows_ = std::min(band_, layout_.height - y);
      image_.row_offset = static_cast<int>(y);
      image_.col_offset = 0;
      if (!TIFFRGBAImageGet(&image_, raster_.data(), layout_.width, band_rows_)) fail();
    }
    const uint32_t* p = &raster_[size_t(y - band_start_) * layout_.width];
    uint8_t* o = row_.data();
    for (uint32_t x = 0; x < layout_.width; ++x) {
      const uint32_t v = p[x];
      const uint8_t r = TIFFGetR(v), g = TIFFGetG(v), b = TIFFGetB(v), a = TIFFGetA(v);
      if (layout_.channels == 3) {
        *o++ = r, *o++ = g, *o++ = b;
      } else if (a == 0) {
        *o++ = 0, *o++ = 0, *o++ = 0, *o++ = 0;
      } else {
        // The RGBA interface hands out colour premultiplied by alpha.
        *o++ = static_cast<uint8_t>(std::min(255u, (r * 255u + a / 2) / a));
        *o++ = static_cast<uint8_t>(std::min(255u, (g * 255u + a / 2) / a));
        *o++ = static_cast<uint8_t>(std::min(255u, (b * 255u + a / 2) / a));
        *o++ = a;
      }
    }
    return row_.data();
  }

 private:
  [[noreturn]] void fail() {
    fail_read("broken TIFF: " +
              (messages_.error.empty() ? std::string("cannot decode") : messages_.error));
  }

  Memory memory_;
  Messages messages_;
  TIFF* tif_ = nullptr;
  TIFFRGBAImage image_{};
  // Freed by a member, so also when the constructor fails half way.
  struct Closer {
    TIFF* tif = nullptr;
    TIFFRGBAImage* image = nullptr;
    ~Closer() {
      if (image) TIFFRGBAImageEnd(image);
      if (tif) TIFFClose(tif);
    }
  } open_;
  int orientation_ = 1;
  Profile profile_;
  uint32_t band_ = 1, band_start_ = 0, band_rows_ = 0, y_ = 0;
  std::vector<uint32_t> raster_;
  std::vector<uint8_t> row_;
};

struct Closer {
  TIFF* t;
  ~Closer() {
    if (t) TIFFClose(t);
  }
};

}  // namespace

Picture read_tiff(Bytes bytes, Budget& budget) {
  auto rows = std::make_unique<TiffRows>(bytes, budget);
  const int orientation = rows->orientation();
  Profile profile = std::move(rows->profile());
  return {std::move(rows), orientation, std::move(profile)};
}

void write_tiff(RowSource& rows, int level, const Profile& profile, Sink& sink) {
  const Layout& l = rows.layout();
  Messages messages;
  Options options;
  TIFFOpenOptionsSetErrorHandlerExtR(options.o, on_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.o, on_warning, nullptr);
  auto broken = [&] {
    sink.check();
    fail_write("TIFF encoder: " +
               (messages.error.empty() ? std::string("failed") : messages.error));
  };
  Closer t{TIFFClientOpenExt("OUT", "w", &sink, sink_read, sink_write, sink_seek, no_close,
                             sink_size, no_map, mem_unmap, options.o)};
  if (!t.t) broken();
  TIFFSetField(t.t, TIFFTAG_IMAGEWIDTH, l.width);
  TIFFSetField(t.t, TIFFTAG_IMAGELENGTH, l.height);
  TIFFSetField(t.t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t.t, TIFFTAG_SAMPLESPERPIXEL, l.channels);
  TIFFSetField(t.t, TIFFTAG_PHOTOMETRIC, l.is_grey() ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(t.t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t.t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (l.has_alpha()) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t.t, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (!profile.empty())
    TIFFSetField(t.t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data());
  TIFFSetField(t.t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t.t, TIFFTAG_ZIPQUALITY, level);
  TIFFSetField(t.t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  // Strips of about 256 KiB: deflate compresses each strip on its own, and tiny strips
  // compress worse.
  const uint32_t per_strip = std::max<uint32_t>(
      1, static_cast<uint32_t>((256 << 10) / std::max<size_t>(1, l.row_bytes())));
  TIFFSetField(t.t, TIFFTAG_ROWSPERSTRIP, std::min(per_strip, l.height));
  // Whole strips at a time: libtiff then compresses each with libdeflate in one call,
  // about three times as fast as zlib's streaming deflate at the same level.
  const uint32_t rows_per_strip = std::min(per_strip, l.height);
  std::vector<uint8_t> strip(l.row_bytes() * rows_per_strip);
  for (uint32_t y = 0, n = 0; y < l.height; y += n) {
    n = std::min(rows_per_strip, l.height - y);
    for (uint32_t i = 0; i < n; ++i)
      std::memcpy(&strip[l.row_bytes() * i], rows.next_row(), l.row_bytes());
    if (TIFFWriteEncodedStrip(t.t, y / rows_per_strip, strip.data(),
                              static_cast<tmsize_t>(l.row_bytes() * n)) < 0)
      broken();
    if (!sink.ok()) sink.check();
  }
  if (!TIFFFlush(t.t)) broken();
  TIFFClose(t.t);
  t.t = nullptr;
  sink.check();
}

}  // namespace morvex
