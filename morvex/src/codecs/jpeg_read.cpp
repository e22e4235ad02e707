// JPEG through libjpeg-turbo's libjpeg API: it decodes a row at a time, shrinks by
// N/8 in the DCT while decoding, and reports the markers we need (EXIF, Adobe).
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "codecs.h"
#include "exif.h"
#include "jpeg_libjpeg.h"

namespace morvex {

namespace {

// A progressive JPEG with thousands of tiny scans can keep the decoder busy for
// minutes; real encoders write a few dozen.
constexpr int kMaxScans = 500;

// libjpeg carries on past corrupt or missing data with a warning and grey blocks; we
// refuse instead, except for stray bytes between markers, which harm nothing.
void on_message(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code != JWRN_EXTRANEOUS_DATA) jpeg_failed(c);
}

void on_progress(j_common_ptr c) {
  if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxScans) {
    std::snprintf(reinterpret_cast<Failure*>(c->err)->message, JMSG_LENGTH_MAX,
                  "more than %d scans", kMaxScans);
    std::longjmp(reinterpret_cast<Failure*>(c->err)->jump, 1);
  }
}

}  // namespace

// A progressive JPEG shrunk by 1/8 in the DCT needs only the DC coefficient of each
// full-resolution block, which progressive files keep in scans of their own, and the
// chroma of subsampled components (decoded at 2x2 or 2x1 to spare upsampling). This
// copies the file without the other AC scans (luma AC: about 70% of the bytes), and
// decoding that at 1/8 gives the same pixels as decoding everything. Returns nothing when
// the marker structure is not clean, so the full file is decoded and its faults reported.
std::vector<uint8_t> jpeg_scans_for_one_eighth(Bytes in, std::vector<bool>* dropped) {
  std::vector<uint8_t> out(in.begin(), in.begin() + 2);  // SOI
  uint8_t h[256] = {}, v[256] = {}, h_max = 0, v_max = 0;
  // Of each component, whether its scans give the DC and which of the AC coefficients 1
  // to 9 in full (with no bits left to refine): see the end.
  uint16_t complete[256] = {};
  bool in_frame[256] = {}, dc_complete[256] = {};
  bool have_frame = false;
  int scans = 0;
  if (dropped) dropped->clear();
  size_t i = 2;
  while (i + 1 < in.size()) {
    if (in[i] != 0xFF) return {};
    const uint8_t m = in[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (m == 0xD9) {  // EOI
      if (!have_frame) return {};
      // Decoding a progressive file, libjpeg estimates the coefficients it leaves out
      // or unrefined from the neighbouring blocks ("block smoothing"), the DC among them
      // once a component has no AC at all; the rewritten file, decoded without that
      // estimate, matches only a file that needs none: every component's DC and first
      // nine AC coefficients given in full, as every common encoder writes them. Other
      // files are decoded whole.
      for (int id = 0; id < 256; ++id)
        if (in_frame[id] && (!dc_complete[id] || complete[id] != 0x3FE)) return {};
      out.push_back(0xFF), out.push_back(0xD9);
      return out;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) return {};  // no stray standalone markers
    if (i + 4 > in.size()) return {};
    const size_t length = size_t(in[i + 2]) << 8 | in[i + 3];
    if (length < 2 || i + 2 + length > in.size()) return {};
    size_t end = i + 2 + length;
    bool keep = true;
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {  // SOFn
      if (length < 8) return {};
      const size_t nc = in[i + 9];
      if (length < 8 + 3 * nc) return {};
      for (size_t c = 0; c < nc; ++c) {
        const uint8_t id = in[i + 10 + 3 * c], f = in[i + 11 + 3 * c];
        h[id] = f >> 4, v[id] = f & 15, in_frame[id] = true;
        h_max = std::max<uint8_t>(h_max, h[id]), v_max = std::max<uint8_t>(v_max, v[id]);
      }
      have_frame = true;
    } else if (m == 0xDA) {       // SOS: its entropy-coded data runs to the next real marker
      if (length < 6) return {};  // the component count must be inside the segment
      const size_t ns = in[i + 4];
      if (!have_frame || ns == 0 || length < 6 + 2 * ns) return {};
      // The full decode refuses a file of more scans than this: so does its rewrite.
      if (++scans > kMaxScans) return {};
      const uint8_t first_coefficient = in[i + 5 + 2 * ns], id = in[i + 5];
      const uint8_t last_coefficient = in[i + 6 + 2 * ns], low_bit = in[i + 7 + 2 * ns] & 15;
      keep = first_coefficient == 0 || h[id] < h_max || v[id] < v_max;
      if (first_coefficient == 0 && low_bit == 0)
        for (size_t c = 0; c < ns; ++c) dc_complete[in[i + 5 + 2 * c]] = true;
      if (first_coefficient > 0 && low_bit == 0)
        for (unsigned k = first_coefficient; k <= std::min<unsigned>(last_coefficient, 9); ++k)
          complete[id] |= uint16_t(1u << k);
      if (dropped) dropped->push_back(!keep);
      while (end + 1 < in.size() && !(in[end] == 0xFF && in[end + 1] != 0 &&
                                      !(in[end + 1] >= 0xD0 && in[end + 1] <= 0xD7)))
        ++end;
      if (end + 1 >= in.size()) return {};
    }
    if (keep) out.insert(out.end(), in.begin() + long(i), in.begin() + long(end));
    i = end;
  }
  return {};
}

namespace {

// a * b / 255, rounded, for 8-bit a and b, without a division.
inline uint8_t times(unsigned a, unsigned b) {
  const unsigned t = a * b + 128;
  return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

class JpegRows final : public RowSource {
 public:
  JpegRows(Bytes bytes, const Wanted& wanted, Budget& budget) {
    d_.err = jpeg_std_error(&fail_.mgr);
    fail_.mgr.error_exit = jpeg_failed;
    fail_.mgr.emit_message = on_message;
    progress_.progress_monitor = on_progress;
    if (!guarded(fail_, [&] { jpeg_create_decompress(&d_); })) fail();
    state_.created = &d_;
    d_.progress = &progress_;
    // Memory for libjpeg's own tables and, for progressive pictures, its coefficients.
    d_.mem->max_memory_to_use = static_cast<long>(budget.left());
    if (!guarded(fail_, [&] {
          jpeg_mem_src(&d_, bytes.data(), static_cast<unsigned long>(bytes.size()));
          jpeg_save_markers(&d_, JPEG_APP0 + 1, 0xFFFF);
          jpeg_save_markers(&d_, JPEG_APP0 + 2, 0xFFFF);  // ICC profile
          jpeg_read_header(&d_, TRUE);
        }))
      fail();
    check_picture_size(d_.image_width, d_.image_height, "JPEG");
    JOCTET* icc = nullptr;
    unsigned icc_size = 0;
    if (guarded(fail_, [&] { jpeg_read_icc_profile(&d_, &icc, &icc_size); }) && icc)
      profile_.assign(icc, icc + icc_size);
    std::free(icc);
    for (auto* m = d_.marker_list; m; m = m->next) {
      if (m->marker != JPEG_APP0 + 1) continue;
      if (orientation_ == 1) orientation_ = exif_orientation(m->data, m->data_length);
      // The first APP1 that is EXIF (others hold XMP), kept for the output.
      if (exif_.empty() && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
        exif_.assign(m->data, m->data + m->data_length);
    }
    // The DCT may shrink to the wanted size as stored, known now the orientation is.
    const Wanted stored = wanted.stored(orientation_);
    const uint32_t want_w = stored.width, want_h = stored.height;

    // Pictures with several scans are decoded whole, coefficient by coefficient, before
    // the first row comes out: refuse those that would not fit, before decoding.
    if (jpeg_has_multiple_scans(&d_)) {
      size_t coefficients = 0;
      for (int i = 0; i < d_.num_components; ++i)
        coefficients += mul_size(
            mul_size(d_.comp_info[i].width_in_blocks, d_.comp_info[i].height_in_blocks + 1),
            DCTSIZE2);
      budget.take(mul_size(coefficients, sizeof(JCOEF)), "this progressive JPEG");
      d_.mem->max_memory_to_use = static_cast<long>(budget.left() + coefficients * sizeof(JCOEF));
    }

    cmyk_ = d_.jpeg_color_space == JCS_CMYK || d_.jpeg_color_space == JCS_YCCK;
    // Adobe's programs store CMYK inverted (0 = full ink) and mark the file; so does
    // every common writer of CMYK JPEGs.
    inverted_ = d_.saw_Adobe_marker;
    // A CMYK picture's inks become RGB through its own profile where it has one.
    if (cmyk_) cmyk_profile_ = CmykProfile::open(profile_, inverted_);
    if (cmyk_)
      d_.out_color_space = JCS_CMYK;
    else if (d_.num_components == 1)
      d_.out_color_space = JCS_GRAYSCALE;
    else
      d_.out_color_space = JCS_RGB;

    // Shrink in the DCT by 1/2, 1/4 or 1/8 while the result stays at least kFilterRoom
    // times the wanted size. The DCT's shrink is a plain block average that aliases; the
    // Lanczos filter after it removes that only when it still reduces by a fair factor.
    // (The other N/8 scales alias worse still, so they are not used.)
    d_.scale_denom = 8;
    d_.scale_num = 8;
    for (unsigned n : {1u, 2u, 4u}) {
      if ((uint64_t(d_.image_width) * n + 7) / 8 >= uint64_t(want_w * kFilterRoom) &&
          (uint64_t(d_.image_height) * n + 7) / 8 >= uint64_t(want_h * kFilterRoom)) {
        d_.scale_num = n;
        break;
      }
    }
    if (d_.progressive_mode && d_.scale_num == 1) {
      dc_only_ = jpeg_scans_for_one_eighth(bytes);
      if (!dc_only_.empty()) {
        budget.take(dc_only_.size(), "this JPEG's DC scans");
        const J_COLOR_SPACE out = d_.out_color_space;
        if (!guarded(fail_, [&] {
              jpeg_abort_decompress(&d_);
              jpeg_mem_src(&d_, dc_only_.data(), static_cast<unsigned long>(dc_only_.size()));
              jpeg_read_header(&d_, TRUE);
            }))
          fail();
        d_.out_color_space = out;
        d_.scale_num = 1;
        d_.scale_denom = 8;
        // Estimating the left-out AC coefficients would only cost time: at 1/8 the
        // full-resolution blocks use none of them.
        d_.do_block_smoothing = FALSE;
      }
    }
    if (!guarded(fail_, [&] { jpeg_start_decompress(&d_); })) fail();
    layout_.width = d_.output_width;
    layout_.height = d_.output_height;
    layout_.channels = cmyk_ ? 3 : d_.output_components;
    layout_.depth = 8;
    budget.take(size_t(d_.output_width) * 4 * 2, "JPEG rows");
    raw_.resize(size_t(d_.output_width) * d_.output_components);
    if (cmyk_) rgb_.resize(size_t(d_.output_width) * 3);
  }

  // Straight into the caller's rows, several a call: libjpeg hands out as many rows as its
  // upsampling makes at once, with no copy through a row of ours.
  void read_rows(uint8_t* to, uint32_t count) override {
    if (cmyk_) return RowSource::read_rows(to, count);
    const size_t bytes = layout_.row_bytes();
    JSAMPROW rows[16];
    while (count > 0) {
      const uint32_t n = std::min<uint32_t>(count, 16);
      for (uint32_t i = 0; i < n; ++i) rows[i] = to + i * bytes;
      JDIMENSION got = 0;
      if (!guarded(fail_, [&] { got = jpeg_read_scanlines(&d_, rows, n); })) fail();
      if (got == 0) fail_read("broken JPEG: its rows end early");
      to += got * bytes;
      count -= got;
    }
  }

  int orientation() const { return orientation_; }
  Profile& profile() { return profile_; }
  std::vector<uint8_t>& exif() { return exif_; }

  const uint8_t* next_row() override {
    JSAMPROW row = raw_.data();
    if (!guarded(fail_, [&] { jpeg_read_scanlines(&d_, &row, 1); })) fail();
    if (!cmyk_) return raw_.data();
    if (cmyk_profile_) {
      cmyk_profile_->to_rgb(raw_.data(), rgb_.data(), layout_.width);
      return rgb_.data();
    }
    // Naive CMYK to RGB, as every viewer without a colour profile does.
    const uint8_t* p = raw_.data();
    uint8_t* o = rgb_.data();
    for (uint32_t x = 0; x < layout_.width; ++x, p += 4, o += 3) {
      unsigned c = p[0], m = p[1], y = p[2], k = p[3];
      if (!inverted_) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      o[0] = times(c, k), o[1] = times(m, k), o[2] = times(y, k);
    }
    return rgb_.data();
  }

 private:
  [[noreturn]] void fail() { fail_read(std::string("broken JPEG: ") + fail_.message); }

  // Freed by a member, so also when the constructor fails half way.
  struct Destroyer {
    jpeg_decompress_struct* created = nullptr;
    ~Destroyer() {
      if (created) jpeg_destroy_decompress(created);
    }
  };
  Failure fail_{};
  jpeg_progress_mgr progress_{};
  jpeg_decompress_struct d_{};
  Destroyer state_;
  bool cmyk_ = false, inverted_ = false;
  std::unique_ptr<CmykProfile> cmyk_profile_;
  int orientation_ = 1;
  Profile profile_;
  std::vector<uint8_t> exif_, raw_, rgb_, dc_only_;
};

}  // namespace

Header read_jpeg_header(Bytes bytes) {
  jpeg_decompress_struct d{};
  Failure f{};
  d.err = jpeg_std_error(&f.mgr);
  f.mgr.error_exit = jpeg_failed;
  f.mgr.emit_message = on_message;
  struct Destroyer {
    jpeg_decompress_struct* created = nullptr;
    ~Destroyer() {
      if (created) jpeg_destroy_decompress(created);
    }
  } destroyer;
  if (!guarded(f, [&] { jpeg_create_decompress(&d); }))
    fail_read(std::string("broken JPEG: ") + f.message);
  destroyer.created = &d;
  if (!guarded(f, [&] {
        jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
        jpeg_save_markers(&d, JPEG_APP0 + 1, 0xFFFF);
        jpeg_read_header(&d, TRUE);
      }))
    fail_read(std::string("broken JPEG: ") + f.message);
  check_picture_size(d.image_width, d.image_height, "JPEG");
  Header h{d.image_width, d.image_height, 1};
  for (auto* m = d.marker_list; m && h.orientation == 1; m = m->next)
    if (m->marker == JPEG_APP0 + 1) h.orientation = exif_orientation(m->data, m->data_length);
  return h;
}

Picture read_jpeg(Bytes bytes, const Wanted& wanted, Budget& budget) {
  auto rows = std::make_unique<JpegRows>(bytes, wanted, budget);
  const int orientation = rows->orientation();
  Profile profile = std::move(rows->profile());
  std::vector<uint8_t> exif = std::move(rows->exif());
  Picture picture{std::move(rows), orientation, std::move(profile)};
  picture.exif = std::move(exif);
  return picture;
}

}  // namespace morvex
