// TIFF through libtiff. Reading goes through libtiff's RGBA interface, which knows every
// photometric kind (grey, palette, RGB, CMYK, YCbCr, 16-bit...), a band of strips or
// tiles at a time. Writing uses deflate with the horizontal predictor.
#include <libdeflate.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs.h"
#include "parallel.h"

namespace morvex {

namespace {

// The thandle_t behind the mem_ callbacks: the input bytes, which it does not own, and libtiff's
// read position in them.
struct Memory {
  Bytes bytes;
  uint64_t at = 0;
};

struct Messages {
  std::string error;
};

// Keeps only the first message, since later ones tend to follow from it, and cuts it to 511
// characters. `user` is the Messages given when the handler was registered, so that object must
// outlive the TIFF handle. Returning 1 tells libtiff the message is dealt with, so its
// process-wide handlers, which would print to stderr, are not called.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<Messages*>(user);
  if (m && m->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    m->error = std::string(module ? module : "libtiff") + ": " + text;
  }
  return 1;
}

// Swallows warnings: 1 means handled, so nothing reaches stderr.
int on_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

tmsize_t mem_read(thandle_t h, void* out, tmsize_t n) {
  auto* m = static_cast<Memory*>(h);
  // A seek may leave the position past the end; such a read gives 0 bytes, and the subtraction
  // below cannot wrap.
  if (n < 0 || m->at >= m->bytes.size()) return 0;
  const uint64_t k = std::min<uint64_t>(uint64_t(n), m->bytes.size() - m->at);
  std::memcpy(out, m->bytes.data() + m->at, k);
  m->at += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) {
  return -1;
}
// The offset is unsigned, so a step backwards arrives as a huge number and the 64-bit addition
// wraps to the right place: from 100, a step of -4 gives 96. The position is not held to the
// file's size here; mem_read deals with that.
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
// A sink's write returns nothing, so ok() is what tells libtiff of a failure. With a buffering
// sink the failure may belong to bytes from an earlier call.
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
// Returning 0 says the output cannot be mapped, so libtiff uses the read and write callbacks.
int no_map(thandle_t, void**, toff_t*) {
  return 0;
}

// Frees the options on every way out, exceptions included. They are needed only while the handle
// is being opened, so they may go before the handle does.
struct Options {
  TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
  ~Options() { TIFFOpenOptionsFree(o); }
};

// Fallback reader for whatever TiffStrips::open turns down. It decodes one band of rows at a time
// into raster_ and hands them out from row_, so a returned row is valid only until the next call.
class TiffRows final : public RowSource {
 public:
  TiffRows(Bytes bytes, Budget& budget) : memory_{bytes, 0} {
    Options options;
    TIFFOpenOptionsSetErrorHandlerExtR(options.o, on_error, &messages_);
    TIFFOpenOptionsSetWarningHandlerExtR(options.o, on_warning, nullptr);
    // No single allocation of libtiff's (a strip's compressed bytes, say) may pass what
    // is left of the budget, whatever the file claims.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.o, static_cast<tmsize_t>(budget.left() / 2));
    // libtiff keeps the addresses of memory_ and messages_, so this object must stay where it was
    // built. The "m" in the mode turns memory mapping off, so the file's bytes come through
    // mem_read.
    open_.tif = tif_ = TIFFClientOpenExt("TIFF", "rm", &memory_, mem_read, mem_write, mem_seek,
                                         no_close, mem_size, mem_map, mem_unmap, options.o);
    if (!tif_) fail();
    uint32_t w = 0, h = 0;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h);
    check_picture_size(w, h, "TIFF");
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ORIENTATION, &orientation);
    // A value outside 1 to 8 is ignored and the picture counts as upright.
    if (orientation >= 1 && orientation <= 8) orientation_ = orientation;
    uint32_t icc_size = 0;
    const uint8_t* icc = nullptr;
    // The profile's memory belongs to libtiff and goes with the handle, so it is copied.
    if (TIFFGetField(tif_, TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc)
      profile_.assign(icc, icc + icc_size);
    char why[1024] = "";
    // The first call tells whether the RGBA interface can take this kind of TIFF, the second sets
    // up image_. Some refusals only fill `why`, so it is the message when the error handler got
    // none.
    if (!TIFFRGBAImageOK(tif_, why) || !TIFFRGBAImageBegin(&image_, tif_, 1, why)) {
      if (messages_.error.empty()) messages_.error = why;
      fail();
    }
    // Set only once the image has begun, so that the closer never ends one that did not.
    open_.image = &image_;
    // Ask for the rows as stored; the orient stage applies the orientation, after
    // scaling, like the EXIF one.
    image_.req_orientation = image_.orientation;
    // A band is one row of tiles or one strip, so no strip or tile is decoded twice for
    // neighbouring bands.
    uint32_t band = 0;
    if (TIFFIsTiled(tif_))
      TIFFGetField(tif_, TIFFTAG_TILELENGTH, &band);
    else
      TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &band);
    // A file without a rows-per-strip tag gets libtiff's default of 2^32-1, which the clamp turns
    // into the full height: a single band.
    band_ = std::clamp<uint32_t>(band, 1, h);
    // raster_ takes 4 bytes a pixel whatever the file stores. The budget is charged before the
    // allocation, so a picture that is too large is refused first.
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
    // True on the first call too, as band_rows_ starts at 0. With a height of 100 and bands of 32,
    // bands load at rows 0, 32, 64 and 96, the last with min(32, 4) = 4 rows.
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
      // Colour is divided by alpha again, with a/2 added to round to nearest: r = 64 at a = 128
      // gives (16320 + 64) / 128 = 128. The min catches a colour larger than its alpha, and alpha
      // 0 is handled apart because it cannot be divided by.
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
      // The image refers to the handle, so it ends before the handle closes.
      if (image) TIFFRGBAImageEnd(image);
      if (tif) TIFFClose(tif);
    }
  } open_;
  // Members are destroyed from last to first, so open_ closes the handle while memory_ and
  // messages_, which it points to, still exist. Keep those two declared above it.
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

// The common TIFF (8-bit grey or RGB, perhaps with unassociated alpha, in strips,
// uncompressed or deflated, with or without the horizontal predictor): its strips are
// independent, so they are inflated by libdeflate on several threads at once, a batch
// ahead of the rows asked for. libtiff still reads the tags; every other TIFF goes
// through its RGBA interface.
class TiffStrips final : public RowSource {
 public:
  // Returns null for a TIFF this reader does not take, and read_tiff then starts again with
  // TiffRows. The budget is charged only after the last such return, so a declined file leaves no
  // charge behind.
  static std::unique_ptr<TiffStrips> open(Bytes bytes, Budget& budget) {
    // Built on the heap before opening, because libtiff keeps pointers to its memory_ and
    // messages_.
    auto r = std::unique_ptr<TiffStrips>(new TiffStrips(bytes));
    Options options;
    TIFFOpenOptionsSetErrorHandlerExtR(options.o, on_error, &r->messages_);
    TIFFOpenOptionsSetWarningHandlerExtR(options.o, on_warning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.o, static_cast<tmsize_t>(budget.left() / 2));
    r->tif_.t = TIFFClientOpenExt("TIFF", "rm", &r->memory_, mem_read, mem_write, mem_seek,
                                  no_close, mem_size, mem_map, mem_unmap, options.o);
    TIFF* t = r->tif_.t;
    if (!t || TIFFIsTiled(t)) return nullptr;
    uint32_t w = 0, h = 0, rows_per_strip = 0;
    uint16_t bits = 0, spp = 0, planar = 0, photometric = 0, compression = 0, predictor = 1,
             fill = FILLORDER_MSB2LSB, orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fill);
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) return nullptr;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK, rgb = photometric == PHOTOMETRIC_RGB;
    // Colour samples per pixel: 1 for grey, 3 for RGB. One sample more is allowed, and must be
    // alpha.
    const int base = grey ? 1 : 3;
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || uint64_t(w) * h > kMaxPixels ||
        bits != 8 || planar != PLANARCONFIG_CONTIG || fill != FILLORDER_MSB2LSB ||
        (!grey && !rgb) || (spp != base && spp != base + 1) || (predictor != 1 && predictor != 2) ||
        (compression != COMPRESSION_NONE && compression != COMPRESSION_ADOBE_DEFLATE &&
         compression != COMPRESSION_DEFLATE))
      return nullptr;
    if (spp == base + 1) {  // the extra sample must be unassociated alpha
      uint16_t count = 0;
      uint16_t* kinds = nullptr;
      if (!TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count != 1 ||
          kinds[0] != EXTRASAMPLE_UNASSALPHA)
        return nullptr;
    }
    uint64_t *offsets = nullptr, *counts = nullptr;
    const uint32_t strips = TIFFNumberOfStrips(t);
    // The clamp makes libtiff's default of 2^32-1 mean one strip for the whole picture, and keeps
    // the rounding sum below from overflowing.
    rows_per_strip = std::clamp<uint32_t>(rows_per_strip, 1, h);
    // The strip count must match the height exactly, since next_row finds a strip by dividing: 100
    // rows at 32 a strip need (100 + 31) / 32 = 4.
    if (!TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets) ||
        !TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts ||
        strips != (h + rows_per_strip - 1) / rows_per_strip)
      return nullptr;
    // Subtracting instead of adding offset and count avoids a 64-bit overflow. After this loop
    // each strip lies within `bytes`, so the subspans below are valid.
    for (uint32_t i = 0; i < strips; ++i)
      if (offsets[i] > bytes.size() || counts[i] > bytes.size() - offsets[i]) return nullptr;
    r->layout_.width = w;
    r->layout_.height = h;
    r->layout_.channels = spp;
    r->layout_.depth = 8;
    r->rows_per_strip_ = rows_per_strip;
    r->predictor_ = predictor;
    r->compressed_ = compression != COMPRESSION_NONE;
    r->orientation_ = orientation >= 1 && orientation <= 8 ? orientation : 1;
    uint32_t icc_size = 0;
    const uint8_t* icc = nullptr;
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc)
      r->profile_.assign(icc, icc + icc_size);
    for (uint32_t i = 0; i < strips; ++i)
      r->strips_.push_back(bytes.subspan(offsets[i], counts[i]));
    // Several strips at once on several threads, for pictures large enough to gain.
    const bool large = uint64_t(r->layout_.row_bytes()) * h >= (1u << 20);
    r->batch_ = large ? std::max<size_t>(1, worker_count() * 2) : 1;
    const size_t strip_bytes = mul_size(r->layout_.row_bytes(), rows_per_strip);
    // A batch that would take more than half of the remaining budget falls back to one strip at a
    // time, which is slower but needs the least memory.
    if (mul_size(strip_bytes, r->batch_) > budget.left() / 2) r->batch_ = 1;
    budget.take(mul_size(strip_bytes, r->batch_), "this TIFF's strips");
    r->decoded_.resize(r->batch_);
    return r;
  }

  int orientation() const { return orientation_; }
  Profile& profile() { return profile_; }

  // Rows come in order, at most height of them. With 32 rows a strip, row 70 is row 70 % 32 = 6 of
  // strip 2. The pointer goes straight into decoded_ and holds until a later call loads the next
  // batch.
  const uint8_t* next_row() override {
    const uint32_t y = y_++;
    const uint32_t strip = y / rows_per_strip_;
    if (strip >= first_ + loaded_) load_batch(strip);
    const size_t row = layout_.row_bytes();
    return &decoded_[strip - first_][row * (y % rows_per_strip_)];
  }

 private:
  explicit TiffStrips(Bytes bytes) : memory_{bytes, 0} {}

  // The last batch may be short: 10 strips in batches of 8 load 8, then 2. Each job writes only
  // its own decoded_[k], so the threads share nothing they change.
  void load_batch(uint32_t first) {
    first_ = first;
    loaded_ = uint32_t(std::min<size_t>(batch_, strips_.size() - first));
    workers_.run(loaded_, [&](size_t k) { decode_strip(first_ + uint32_t(k), decoded_[k]); });
  }

  void decode_strip(uint32_t s, std::vector<uint8_t>& out) const {
    const size_t row = layout_.row_bytes();
    // The last strip holds only the rows left: at height 100 with 32 a strip, strip 3 has 100 - 96
    // = 4.
    const uint32_t rows = std::min(rows_per_strip_, layout_.height - s * rows_per_strip_);
    out.resize(row * rows);
    const Bytes in = strips_[s];
    if (!compressed_) {
      // Surplus bytes at a strip's end are ignored; too few are an error.
      if (in.size() < out.size()) fail_read("broken TIFF: a strip ends too soon");
      std::memcpy(out.data(), in.data(), out.size());
    } else {
      // One per call, because a libdeflate decompressor must not be used by two threads at once.
      struct Decompressor {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        ~Decompressor() {
          if (d) libdeflate_free_decompressor(d);
        }
      } z;
      // Given a place for the size, libdeflate counts a short result as success, so the size has
      // to be compared as well.
      size_t got = 0;
      if (!z.d ||
          libdeflate_zlib_decompress(z.d, in.data(), in.size(), out.data(), out.size(), &got) !=
              LIBDEFLATE_SUCCESS ||
          got != out.size())
        fail_read("broken TIFF: a strip does not inflate to its rows");
    }
    if (predictor_ == 2) {  // each sample was stored as the difference from the one before
      const size_t c = size_t(layout_.channels);
      // Prediction starts afresh on each row, whose first pixel is stored as it is. Sums wrap at
      // 256: grey bytes 10, 5, 251 become 10, 15, and 266 - 256 = 10. Going forwards matters, as
      // each sum needs the finished sample before it.
      for (uint32_t r = 0; r < rows; ++r) {
        uint8_t* p = &out[row * r];
        for (size_t i = c; i < row; ++i) p[i] = uint8_t(p[i] + p[i - c]);
      }
    }
  }

  Memory memory_;
  Messages messages_;
  // Declared after memory_ and messages_ so that the handle closes before they are destroyed.
  Closer tif_{nullptr};
  int orientation_ = 1;
  Profile profile_;
  uint32_t rows_per_strip_ = 1, y_ = 0, first_ = 0, loaded_ = 0;
  uint16_t predictor_ = 1;
  bool compressed_ = false;
  size_t batch_ = 1;
  std::vector<Bytes> strips_;
  std::vector<std::vector<uint8_t>> decoded_;
  Workers workers_;
};

Picture read_tiff(Bytes bytes, Budget& budget) {
  if (auto fast = TiffStrips::open(bytes, budget)) {
    // Orientation and profile are taken out first: moving `fast` into the picture leaves it null.
    const int orientation = fast->orientation();
    Profile profile = std::move(fast->profile());
    return {std::move(fast), orientation, std::move(profile)};
  }
  auto rows = std::make_unique<TiffRows>(bytes, budget);
  const int orientation = rows->orientation();
  Profile profile = std::move(rows->profile());
  return {std::move(rows), orientation, std::move(profile)};
}

// Takes rows of 8-bit samples from top to bottom. libtiff writes the tags and the strip table,
// while the strips themselves are predicted and compressed here, so the tags set below must
// describe exactly what that code produces.
void write_tiff(RowSource& rows, int level, const Profile& profile, Sink& sink) {
  const Layout& l = rows.layout();
  Messages messages;
  Options options;
  TIFFOpenOptionsSetErrorHandlerExtR(options.o, on_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.o, on_warning, nullptr);
  // The sink's own failure, such as a full disk, is reported in preference to libtiff's message,
  // which would only be its consequence.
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
  // The orient stage has already turned the rows, so the file is marked upright; the source's
  // orientation would turn them a second time.
  TIFFSetField(t.t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (l.has_alpha()) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t.t, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (!profile.empty())
    TIFFSetField(t.t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data());
  // Compression comes first, because the quality and predictor tags belong to the deflate codec
  // and are unknown to libtiff until it is chosen.
  TIFFSetField(t.t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t.t, TIFFTAG_ZIPQUALITY, level);
  TIFFSetField(t.t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  // Strips of about 256 KiB: deflate compresses each strip on its own, and tiny strips
  // compress worse.
  const uint32_t per_strip = std::max<uint32_t>(
      1, static_cast<uint32_t>((256 << 10) / std::max<size_t>(1, l.row_bytes())));
  TIFFSetField(t.t, TIFFTAG_ROWSPERSTRIP, std::min(per_strip, l.height));
  // Strips are compressed independently, so a batch of them is compressed by libdeflate
  // on several threads at once (with the horizontal predictor applied first), then
  // written in order as raw strips.
  const uint32_t rows_per_strip = std::min(per_strip, l.height);
  // An RGB picture 1000 wide has rows of 3000 bytes, so 262144 / 3000 gives 87 rows a strip. At a
  // height of 200 that makes (200 + 86) / 87 = 3 strips, the last with 26 rows.
  const uint32_t strips = (l.height + rows_per_strip - 1) / rows_per_strip;
  const bool large = uint64_t(l.row_bytes()) * l.height >= (1u << 20);
  const size_t batch = large ? std::max<size_t>(1, worker_count() * 2) : 1, row = l.row_bytes();
  // These buffers are reused from batch to batch. packed[k] is sized for the worst case, so the
  // real length is kept in packed_size.
  std::vector<std::vector<uint8_t>> raw(batch), packed(batch);
  std::vector<size_t> packed_size(batch);
  Workers workers;
  for (uint32_t first = 0; first < strips; first += uint32_t(batch)) {
    const uint32_t count = std::min<uint32_t>(uint32_t(batch), strips - first);
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t y0 = (first + k) * rows_per_strip, n = std::min(rows_per_strip, l.height - y0);
      raw[k].resize(row * n);
      // Rows are pulled on this thread alone, in order, and copied, since a source may reuse its
      // row buffer at the next call.
      for (uint32_t i = 0; i < n; ++i) std::memcpy(&raw[k][row * i], rows.next_row(), row);
    }
    workers.run(count, [&](size_t k) {
      std::vector<uint8_t>& r = raw[k];
      // Differences are taken from the row's end backwards, so that the sample subtracted is still
      // the original: 10, 15, 10 becomes 10, 5, 251, which decode_strip turns back. The first
      // pixel of a row stays as it is.
      const size_t c = size_t(l.channels);
      for (size_t at = 0; at < r.size(); at += row)
        for (size_t i = row - 1; i >= c; --i) r[at + i] = uint8_t(r[at + i] - r[at + i - c]);
      struct Compressor {
        libdeflate_compressor* c;
        ~Compressor() {
          if (c) libdeflate_free_compressor(c);
        }
      } z{libdeflate_alloc_compressor(level)};
      if (!z.c) throw std::bad_alloc();
      // With room for the worst case, compression cannot fail for lack of space.
      packed[k].resize(libdeflate_zlib_compress_bound(z.c, r.size()));
      packed_size[k] =
          libdeflate_zlib_compress(z.c, r.data(), r.size(), packed[k].data(), packed[k].size());
      if (packed_size[k] == 0) throw std::bad_alloc();
    });
    // Only this thread touches the libtiff handle. Raw strips are stored as given, without
    // libtiff's own predictor or deflate.
    for (uint32_t k = 0; k < count; ++k)
      if (TIFFWriteRawStrip(t.t, first + k, packed[k].data(), tmsize_t(packed_size[k])) < 0)
        broken();
    // Stops after the batch in which the output failed, instead of compressing the rest for
    // nothing.
    if (!sink.ok()) sink.check();
  }
  // Writes the directory while a failure can still be seen; TIFFClose returns no result.
  if (!TIFFFlush(t.t)) broken();
  TIFFClose(t.t);
  // Keeps the Closer from closing the handle a second time.
  t.t = nullptr;
  // Comes after the close, which may still write, so that the last held bytes go out and their
  // errors are reported.
  sink.check();
}

}  // namespace morvex
