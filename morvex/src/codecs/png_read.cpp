// PNG through libpng: read a row at a time (interlaced pictures excepted, which arrive
// in seven passes and are read whole). The common kinds go to the faster reader of
// png_plain_read.cpp first.
#include <png.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apng.h"
#include "byte_order.h"
#include "codecs.h"
#include "deflate.h"
#include "exif.h"
#include "png_chunks.h"
#include "png_libpng.h"
#include "png_plain.h"

namespace morvex {

namespace {

struct Reader {
  Bytes bytes;
  size_t at = 0;
  std::string message;
};

void read_bytes(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (n > r->bytes.size() - r->at) png_error(png, "the file ends too soon (truncated)");
  std::memcpy(out, r->bytes.data() + r->at, n);
  r->at += n;
}

// libpng allocates a side chunk's buffer from its stated length before reading it (its
// chunk limit does not hold for every kind: 1.5 GiB for a tEXt in a 159-byte file), so
// every chunk up to IEND must fit in the bytes the file has.
void check_chunks_fit(Bytes bytes) {
  PngChunks chunks(bytes);
  while (const std::optional<PngChunk> chunk = chunks.next())
    if (chunk->is("IEND")) return;
  // The walk stopped at a chunk that does not fit, its length and type still in the file.
  if (chunks.left() >= 8) fail_read("broken PNG: the file ends too soon (truncated)");
}

class PngRows final : public RowSource {
 public:
  PngRows(Bytes bytes, Budget& budget) : reader_{bytes, 0, {}} {
    check_chunks_fit(bytes);
    read_.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader_.message, png_failed, png_warned);
    if (!read_.png || !(read_.info = png_create_info_struct(read_.png))) fail_read("out of memory");
    png_structp png_ = read_.png;
    png_infop info_ = read_.info;
    png_set_read_fn(png_, &reader_, read_bytes);
    // Our own limit below gives the clearer message; libpng only guards its arithmetic.
    png_set_user_limits(png_, 0x7FFFFFFF, 0x7FFFFFFF);
    // Text and other side chunks are skipped or kept small; only pixels may be large.
    png_set_chunk_malloc_max(png_, 8 << 20);
    uint32_t w = 0, h = 0;
    int depth = 0, type = 0, interlace = 0;
    if (!guarded(png_, [&] {
          png_read_info(png_, info_);
          png_get_IHDR(png_, info_, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
        }))
      fail();
    check_picture_size(w, h, "PNG");
    png_charp icc_name = nullptr;
    int icc_compression = 0;
    png_bytep icc = nullptr;
    png_uint_32 icc_size = 0;
    if (png_get_iCCP(png_, info_, &icc_name, &icc_compression, &icc, &icc_size) && icc)
      profile_.assign(icc, icc + icc_size);
    int intent = 0;
    encoding_.srgb = png_get_sRGB(png_, info_, &intent) != 0;
    png_fixed_point gamma = 0;
    if (png_get_gAMA_fixed(png_, info_, &gamma) && gamma > 0) encoding_.file_gamma = gamma / 1e5;
    png_fixed_point c[8] = {};
    if (png_get_cHRM_fixed(png_, info_, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]))
      encoding_.chromaticities = Chromaticities{c[0] / 1e5, c[1] / 1e5, c[2] / 1e5, c[3] / 1e5,
                                                c[4] / 1e5, c[5] / 1e5, c[6] / 1e5, c[7] / 1e5};

    int passes = 1;
    if (!guarded(png_, [&] {
          // Palettes, transparency chunks and grey below 8 bits all become plain
          // 8-bit grey, RGB, or the same with alpha.
          png_set_expand(png_);
          if (depth == 16) png_set_swap(png_);
          passes = png_set_interlace_handling(png_);
          png_read_update_info(png_, info_);
        }))
      fail();
    layout_.width = w;
    layout_.height = h;
    layout_.channels = png_get_channels(png_, info_);
    layout_.depth = png_get_bit_depth(png_, info_) == 16 ? 16 : 8;
    const size_t row = layout_.row_bytes();
    if (passes > 1) {
      budget.take(mul_size(row, h), "this interlaced PNG");
      whole_.resize(row * h);
      std::vector<png_bytep> pointers(h);
      for (uint32_t y = 0; y < h; ++y) pointers[y] = &whole_[row * y];
      if (!guarded(png_, [&] { png_read_image(png_, pointers.data()); })) fail();
    } else {
      budget.take(row, "PNG rows");
      row_.resize(row);
    }
  }

  Profile& profile() { return profile_; }
  const Encoding& encoding() const { return encoding_; }

  const uint8_t* next_row() override {
    if (!whole_.empty()) return &whole_[layout_.row_bytes() * y_++];
    if (!guarded(read_.png, [&] { png_read_row(read_.png, row_.data(), nullptr); })) fail();
    return row_.data();
  }

 private:
  [[noreturn]] void fail() { fail_read("broken PNG: " + reader_.message); }

  // Members, not destructor code, free libpng's state: they are freed also when the
  // constructor fails half way.
  struct ReadStruct {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStruct() { png_destroy_read_struct(&png, &info, nullptr); }
  };
  Reader reader_;
  ReadStruct read_;
  Profile profile_;
  Encoding encoding_;
  size_t y_ = 0;
  std::vector<uint8_t> row_, whole_;
};

}  // namespace

namespace {

// The file's EXIF block: the first sound eXIf chunk before the pixels (one after them
// would come too late to turn the picture). Sound is its CRC right and its block starting
// with a TIFF header, as the chunk holds it, with no "Exif\0\0" prefix; later eXIf
// chunks are ignored, as libpng ignores them. Read here alone, for --size and every
// reader alike. Empty when the file has none.
Bytes png_exif(Bytes bytes) {
  PngChunks chunks(bytes);
  while (const std::optional<PngChunk> chunk = chunks.next()) {
    if (chunk->is("IDAT") || chunk->is("IEND")) break;
    const Bytes data = chunk->data;
    if (chunk->is("eXIf") && data.size() >= 8 && chunk->crc_sound() &&
        (std::memcmp(data.data(), "II*\0", 4) == 0 || std::memcmp(data.data(), "MM\0*", 4) == 0))
      return data;
  }
  return {};
}

}  // namespace

Header read_png_header(Bytes bytes) {
  // IHDR comes first: its width and height at bytes 16 and 20.
  if (bytes.size() < 33 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0)
    fail_read("broken PNG: no header chunk");
  Header h{be32(bytes.data() + 16), be32(bytes.data() + 20), 1};
  check_picture_size(h.width, h.height, "PNG");
  const Bytes exif = png_exif(bytes);
  h.orientation = exif_orientation(exif.data(), exif.size());
  return h;
}

namespace {

Picture read_still_png(Bytes bytes, Budget& budget);

// An animated PNG's first frame on its canvas: the frame's rows where it lies, fully
// transparent pixels around it (alpha added where the frame has none). Owns the PNG made
// of the frame's chunks, which the frame's reader reads from.
class PlacedFrame final : public RowSource {
 public:
  PlacedFrame(ApngFrame frame, Budget& budget, Picture& picture) : frame_(std::move(frame)) {
    picture = read_still_png(frame_.png, budget);
    rows_ = std::move(picture.rows);
    const Layout& in = rows_->layout();
    layout_ = in;
    layout_.width = frame_.canvas_width;
    layout_.height = frame_.canvas_height;
    if (!in.has_alpha()) layout_.channels += 1;
    budget.take(layout_.row_bytes(), "this PNG's first frame");
    row_.assign(layout_.row_bytes(), 0);
  }

  const uint8_t* next_row() override {
    const uint32_t y = y_++;
    if (y < frame_.y || y >= frame_.y + frame_.height) {
      if (y == frame_.y + frame_.height) std::fill(row_.begin(), row_.end(), 0);
      return row_.data();
    }
    const uint8_t* p = rows_->next_row();
    const Layout& in = rows_->layout();
    const size_t sample = size_t(in.depth / 8);
    uint8_t* o = row_.data() + size_t(frame_.x) * layout_.channels * sample;
    if (in.channels == layout_.channels) {
      std::memcpy(o, p, in.row_bytes());
      return row_.data();
    }
    const size_t from = size_t(in.channels) * sample, to = size_t(layout_.channels) * sample;
    for (uint32_t x = 0; x < in.width; ++x, p += from, o += to) {
      std::memcpy(o, p, from);
      std::memset(o + from, 0xFF, sample);  // opaque
    }
    return row_.data();
  }

 private:
  ApngFrame frame_;
  Rows rows_;
  uint32_t y_ = 0;
  std::vector<uint8_t> row_;
};

Picture read_still_png(Bytes bytes, Budget& budget) {
  if (std::optional<Picture> fast = read_plain_png(bytes, budget)) return std::move(*fast);
  auto rows = std::make_unique<PngRows>(bytes, budget);
  Profile profile = std::move(rows->profile());
  const Encoding encoding = rows->encoding();
  return Picture{std::move(rows), 1, std::move(profile), encoding};
}

}  // namespace

Picture read_png(Bytes bytes, const Wanted&, Budget& budget) {
  Picture picture;
  // An animated PNG whose default picture is hidden shows its first frame instead.
  if (std::optional<ApngFrame> frame = apng_hidden_first_frame(bytes)) {
    budget.take(frame->png.size(), "this PNG's first frame");
    auto rows = std::make_unique<PlacedFrame>(std::move(*frame), budget, picture);
    picture.rows = std::move(rows);
  } else {
    picture = read_still_png(bytes, budget);
  }
  // The orientation --size reads, from the same chunk.
  const Bytes exif = png_exif(bytes);
  picture.orientation = exif_orientation(exif.data(), exif.size());
  if (exif.size() <= kMaxExifBytes) picture.exif.assign(exif.begin(), exif.end());
  return picture;
}

}  // namespace morvex
