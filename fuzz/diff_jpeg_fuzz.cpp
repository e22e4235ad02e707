// morvex's JPEG reader shrinking by 1/8 in the DCT, where a progressive file is first
// rewritten without the AC scans that scale leaves unused, against libjpeg decoding the
// whole file at 1/8 with the refusals of morvex's own full decode (a warning about
// corrupt data is a refusal, as is a file of more than 500 scans). Where both decode,
// the pixels are identical; where libjpeg refuses, ours refuses too. Ours may refuse
// more.
//
// One difference is explained: a fault inside a scan that the rewrite leaves out is not
// seen, since those bytes are never decoded (that is the rewrite's point). Ours then
// decodes where libjpeg refuses; the target checks that libjpeg's refusal came from
// such a scan.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "codecs/codecs.h"
#include "codecs/jpeg_libjpeg.h"
#include "compare.h"
#include "error.h"

namespace {

constexpr uint64_t kMostPixels = uint64_t{1} << 20;
constexpr int kMaxScans = 500;

void on_message(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code != JWRN_EXTRANEOUS_DATA) morvex::jpeg_failed(c);
}

void on_progress(j_common_ptr c) {
  if (reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxScans) {
    std::strcpy(reinterpret_cast<morvex::Failure*>(c->err)->message, "too many scans");
    std::longjmp(reinterpret_cast<morvex::Failure*>(c->err)->jump, 1);
  }
}

struct Decoded {
  fuzz::Rgba pixels;
  // false for CMYK with a profile (its colours are lcms2's), and for a picture too
  // large to decode quickly here
  bool compare = true;
};

// libjpeg's decode of the whole file at 1/8, as RGBA (CMYK without a profile made RGB as
// morvex makes it), or nothing; `failed_in_scan` says in which scan it refused.
std::optional<Decoded> libjpeg_one_eighth(morvex::Bytes bytes, int& failed_in_scan,
                                          std::string& why) {
  jpeg_decompress_struct d{};
  morvex::Failure f{};
  jpeg_progress_mgr progress{};
  d.err = jpeg_std_error(&f.mgr);
  f.mgr.error_exit = morvex::jpeg_failed;
  f.mgr.emit_message = on_message;
  progress.progress_monitor = on_progress;
  if (!morvex::guarded(f, [&] { jpeg_create_decompress(&d); })) return std::nullopt;
  struct Destroy {
    jpeg_decompress_struct* d;
    ~Destroy() { jpeg_destroy_decompress(d); }
  } destroy{&d};
  d.progress = &progress;
  d.mem->max_memory_to_use = 1L << 30;
  bool cmyk = false;
  std::optional<Decoded> out;
  std::vector<uint8_t> row;  // out here: libjpeg's errors jump past the lambda's locals
  const bool ok = morvex::guarded(f, [&] {
    jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&d, TRUE);
    if (uint64_t(d.image_width) * d.image_height > 64 * kMostPixels) {
      out.emplace();
      out->compare = false;
      return;
    }
    cmyk = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
    d.out_color_space = cmyk ? JCS_CMYK : d.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    d.scale_num = 1;
    d.scale_denom = 8;
    JOCTET* icc = nullptr;
    unsigned icc_size = 0;
    const bool has_profile = jpeg_read_icc_profile(&d, &icc, &icc_size) && icc;
    std::free(icc);
    jpeg_start_decompress(&d);
    out.emplace();
    out->compare = !(cmyk && has_profile);
    fuzz::Rgba& p = out->pixels;
    p.width = d.output_width, p.height = d.output_height;
    p.pixels.resize(size_t(p.width) * p.height * 4);
    row.resize(size_t(d.output_width) * d.output_components);
    for (uint32_t y = 0; y < d.output_height; ++y) {
      JSAMPROW r = row.data();
      if (jpeg_read_scanlines(&d, &r, 1) != 1) ERREXIT(&d, JERR_INPUT_EMPTY);
      for (uint32_t x = 0; x < d.output_width; ++x) {
        uint8_t* o = &p.pixels[(size_t(y) * p.width + x) * 4];
        const uint8_t* s = &row[size_t(x) * d.output_components];
        o[3] = 255;
        if (d.output_components == 1) {
          o[0] = o[1] = o[2] = s[0];
        } else if (!cmyk) {
          std::memcpy(o, s, 3);
        } else {
          // Naive CMYK to RGB, inverted as Adobe's programs store it: morvex's own.
          unsigned c = s[0], m = s[1], yy = s[2], k = s[3];
          if (!d.saw_Adobe_marker) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
          auto times = [](unsigned a, unsigned b) {
            const unsigned t = a * b + 128;
            return uint8_t((t + (t >> 8)) >> 8);
          };
          o[0] = times(c, k), o[1] = times(m, k), o[2] = times(yy, k);
        }
      }
    }
    // No jpeg_finish_decompress(), as in morvex: once every row is out, a file that
    // ends without its end marker has given all its pixels.
  });
  failed_in_scan = d.input_scan_number;
  if (!ok) {
    why = f.message;
    return std::nullopt;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const morvex::Bytes bytes(data, size);
  std::optional<fuzz::Rgba> ours;
  try {
    morvex::Budget budget;
    // A wanted size of one pixel: every picture shrinks by 1/8.
    morvex::Picture p = morvex::read_jpeg(bytes, {1, 1}, budget);
    const morvex::Layout l = p.rows->layout();
    if (uint64_t(l.width) * l.height > kMostPixels) return 0;
    ours = fuzz::rgba8(*p.rows);
  } catch (const morvex::Error& e) {
    FUZZ_CHECK(e.side() == morvex::Side::kRead);
  }
  int failed_in_scan = 0;
  std::string why;
  const std::optional<Decoded> theirs = libjpeg_one_eighth(bytes, failed_in_scan, why);
  if (!theirs) {
    if (ours) {
      // libjpeg refused while reading a scan the rewrite leaves out, or the header of
      // the one after it (the scan count rises once its header is read).
      std::vector<bool> dropped;
      const bool rewritten = !morvex::jpeg_scans_for_one_eighth(bytes, &dropped).empty();
      const size_t n = size_t(failed_in_scan);
      if (!rewritten || !((n >= 1 && n <= dropped.size() && dropped[n - 1]) ||
                          (n < dropped.size() && dropped[n]))) {
        std::fprintf(stderr, "libjpeg refuses in scan %zu: %s\n", n, why.c_str());
        FUZZ_CHECK(!"a refusal by ours where libjpeg refuses");
      }
    }
    return 0;
  }
  if (ours && theirs->compare) fuzz::expect_same(*ours, theirs->pixels, "JPEG at 1/8");
  return 0;
}
