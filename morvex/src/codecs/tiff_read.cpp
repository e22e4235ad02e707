// TIFF reading through libtiff's RGBA interface, which knows every photometric kind
// (grey, palette, RGB, CMYK, YCbCr, 16-bit...), a band of strips or tiles at a time; the
// common kinds are inflated here instead, several strips at once.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "big_buffer.h"
#include "codecs.h"
#include "deflate.h"
#include "parallel.h"
#include "tiff_io.h"

namespace morvex {

namespace {

class TiffRows final : public RowSource {
 public:
  TiffRows(Bytes bytes, Budget& budget) : memory_{bytes, 0} {
    open_.tif = tif_ = open_tiff_memory(memory_, messages_, budget.left() / 2);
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
    // libtiff's own buffer for one tile or strip as stored, all planes of it when they
    // are stored apart; libtiff's limit on one allocation does not count it with ours.
    uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const uint64_t piece = TIFFIsTiled(tif_) ? TIFFTileSize64(tif_) : TIFFStripSize64(tif_);
    budget.take(mul_size(size_t(piece), planar == PLANARCONFIG_SEPARATE ? samples : 1),
                TIFFIsTiled(tif_) ? "this TIFF's tiles" : "this TIFF's strips");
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
  [[noreturn]] void fail() { fail_read("broken TIFF: " + messages_.or_else("cannot decode")); }

  TiffMemory memory_;
  TiffMessages messages_;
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

// The common TIFF (8-bit grey or RGB, perhaps with unassociated alpha, in strips,
// uncompressed or deflated, with or without the horizontal predictor): its strips are
// independent, so they are inflated by libdeflate on several threads at once, a batch
// ahead of the rows asked for. libtiff still reads the tags; every other TIFF goes
// through its RGBA interface.
class TiffStrips final : public RowSource {
 public:
  static std::unique_ptr<TiffStrips> open(Bytes bytes, Budget& budget) {
    auto r = std::unique_ptr<TiffStrips>(new TiffStrips(bytes));
    r->tif_.tif = open_tiff_memory(r->memory_, r->messages_, budget.left() / 2);
    TIFF* t = r->tif_.tif;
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
    const int base = grey ? 1 : 3;
    if (!within_limits(w, h) || bits != 8 || planar != PLANARCONFIG_CONTIG ||
        fill != FILLORDER_MSB2LSB || (!grey && !rgb) || (spp != base && spp != base + 1) ||
        (predictor != 1 && predictor != 2) ||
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
    rows_per_strip = std::clamp<uint32_t>(rows_per_strip, 1, h);
    if (!TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets) ||
        !TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts ||
        strips != (h + rows_per_strip - 1) / rows_per_strip)
      return nullptr;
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
    const bool large = uint64_t(r->layout_.row_bytes()) * h >= kThreadsPayFrom;
    r->batch_ = large ? std::max<size_t>(1, worker_count() * 2) : 1;
    const size_t strip_bytes = mul_size(r->layout_.row_bytes(), rows_per_strip);
    if (mul_size(strip_bytes, r->batch_) > budget.left() / 2) r->batch_ = 1;
    budget.take(mul_size(strip_bytes, r->batch_), "this TIFF's strips");
    r->decoded_.resize(r->batch_);
    return r;
  }

  int orientation() const { return orientation_; }
  Profile& profile() { return profile_; }

  const uint8_t* next_row() override {
    const uint32_t y = y_++;
    const uint32_t strip = y / rows_per_strip_;
    if (strip >= first_ + loaded_) load_batch(strip);
    const size_t row = layout_.row_bytes();
    return &decoded_[strip - first_][row * (y % rows_per_strip_)];
  }

 private:
  explicit TiffStrips(Bytes bytes) : memory_{bytes, 0} {}

  void load_batch(uint32_t first) {
    first_ = first;
    loaded_ = uint32_t(std::min<size_t>(batch_, strips_.size() - first));
    workers_.run(loaded_, [&](size_t k) { decode_strip(first_ + uint32_t(k), decoded_[k]); });
  }

  // Every byte of `out` is written (copied or inflated exactly) or the strip refused.
  void decode_strip(uint32_t s, BigBytes& out) const {
    const size_t row = layout_.row_bytes();
    const uint32_t rows = std::min(rows_per_strip_, layout_.height - s * rows_per_strip_);
    out.resize(row * rows);
    const Bytes in = strips_[s];
    if (!compressed_) {
      if (in.size() < out.size()) fail_read("broken TIFF: a strip ends too soon");
      std::memcpy(out.data(), in.data(), out.size());
    } else {
      if (!Inflater().zlib_exactly(in, out))
        fail_read("broken TIFF: a strip does not inflate to its rows");
    }
    if (predictor_ == 2) {  // each sample was stored as the difference from the one before
      const size_t c = size_t(layout_.channels);
      for (uint32_t r = 0; r < rows; ++r) {
        uint8_t* p = &out[row * r];
        for (size_t i = c; i < row; ++i) p[i] = uint8_t(p[i] + p[i - c]);
      }
    }
  }

  TiffMemory memory_;
  TiffMessages messages_;
  TiffHandle tif_;
  int orientation_ = 1;
  Profile profile_;
  uint32_t rows_per_strip_ = 1, y_ = 0, first_ = 0, loaded_ = 0;
  uint16_t predictor_ = 1;
  bool compressed_ = false;
  size_t batch_ = 1;
  std::vector<Bytes> strips_;
  std::vector<BigBytes> decoded_;
  Workers workers_;
};

}  // namespace

std::optional<Picture> read_tiff_strips(Bytes bytes, Budget& budget) {
  auto fast = TiffStrips::open(bytes, budget);
  if (!fast) return std::nullopt;
  const int orientation = fast->orientation();
  Profile profile = std::move(fast->profile());
  return Picture{std::move(fast), orientation, std::move(profile)};
}

Picture read_tiff(Bytes bytes, const Wanted&, Budget& budget) {
  // The size and orientation --size reads hold for the rows too: one reading of the
  // directory for both.
  const Header header = read_tiff_header(bytes);
  Picture picture;
  if (std::optional<Picture> fast = read_tiff_strips(bytes, budget)) {
    picture = std::move(*fast);
  } else {
    auto rows = std::make_unique<TiffRows>(bytes, budget);
    Profile profile = std::move(rows->profile());
    picture = Picture{std::move(rows), 1, std::move(profile)};
  }
  const Layout& l = picture.rows->layout();
  if (l.width != header.width || l.height != header.height)
    fail_read("broken TIFF: the decoded picture is not the size its header says");
  picture.orientation = header.orientation;
  return picture;
}

}  // namespace morvex
