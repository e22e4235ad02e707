// JPEG writing through libjpeg-turbo: full-resolution chroma at high quality, optimised
// Huffman tables for small pictures, the colour profile kept.
#include <memory>
#include <string>
#include <vector>

#include "codecs.h"
#include "jpeg_libjpeg.h"

namespace morvex {

// Pictures of at most this many pixels (256 x 256) keep their chroma at full resolution at
// every quality.
inline constexpr uint64_t kFullChromaPixels = 256 * 256;
// A segment holds 65533 bytes, "Exif\0\0" and the EXIF block; a larger block is dropped.
inline constexpr size_t kMaxExifInJpeg = 65533 - 6;

// Pictures of at most this many pixels (512 x 512) get Huffman tables made for them.
// libjpeg makes them in a second pass over the whole picture after its last row has come,
// when nothing else is left to overlap it with: 10 to 20 ms for 1920 x 1080, for 1 to 2%
// of the size. Smaller pictures take a few milliseconds, and a thumbnail's size matters
// more than its time.
inline constexpr uint64_t kOptimisedTablesPixels = 512 * 512;

namespace {

// Hands libjpeg's output to a Sink.
struct Destination {
  jpeg_destination_mgr mgr;
  Sink* sink;
  JOCTET buffer[1 << 16];
};

void dest_init(j_compress_ptr c) {
  auto* d = reinterpret_cast<Destination*>(c->dest);
  d->mgr.next_output_byte = d->buffer;
  d->mgr.free_in_buffer = sizeof d->buffer;
}

boolean dest_empty(j_compress_ptr c) {
  auto* d = reinterpret_cast<Destination*>(c->dest);
  d->sink->write(d->buffer, sizeof d->buffer);
  dest_init(c);
  return TRUE;
}

void dest_term(j_compress_ptr c) {
  auto* d = reinterpret_cast<Destination*>(c->dest);
  d->sink->write(d->buffer, sizeof d->buffer - d->mgr.free_in_buffer);
}

struct Compressor {
  jpeg_compress_struct c{};
  bool created = false;
  ~Compressor() {
    if (created) jpeg_destroy_compress(&c);
  }
};

}  // namespace

void write_jpeg(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget&) {
  const int quality = settings.quality;
  const Bytes profile = settings.profile;
  const Layout& l = rows.layout();
  Failure fail{};
  Compressor z;
  auto dest = std::make_unique<Destination>();
  dest->sink = &sink;
  dest->mgr.init_destination = dest_init;
  dest->mgr.empty_output_buffer = dest_empty;
  dest->mgr.term_destination = dest_term;
  z.c.err = jpeg_std_error(&fail.mgr);
  fail.mgr.error_exit = jpeg_failed;
  fail.mgr.emit_message = [](j_common_ptr, int) {};
  auto broken = [&] { fail_write(std::string("JPEG encoder: ") + fail.message); };
  if (!guarded(fail, [&] { jpeg_create_compress(&z.c); })) broken();
  z.created = true;
  z.c.dest = &dest->mgr;
  z.c.image_width = l.width;
  z.c.image_height = l.height;
  z.c.input_components = l.channels;
  z.c.in_color_space = l.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  if (!guarded(fail, [&] {
        jpeg_set_defaults(&z.c);
        jpeg_set_quality(&z.c, quality, TRUE);
        // Full-resolution chroma from quality 90 up, where halved chroma would be the
        // largest loss left, and in thumbnails, where halving takes a visible share of
        // the colour for a few hundred bytes; 4:2:0 otherwise, where the size matters more.
        if (l.channels == 3) {
          const bool thumbnail = uint64_t(l.width) * l.height <= kFullChromaPixels;
          const int s = quality >= 90 || thumbnail ? 1 : 2;
          z.c.comp_info[0].h_samp_factor = s;
          z.c.comp_info[0].v_samp_factor = s;
          z.c.comp_info[1].h_samp_factor = z.c.comp_info[1].v_samp_factor = 1;
          z.c.comp_info[2].h_samp_factor = z.c.comp_info[2].v_samp_factor = 1;
        }
        z.c.optimize_coding = uint64_t(l.width) * l.height <= kOptimisedTablesPixels;
        // EXIF's APP1 segment comes straight after the start of the file, where readers
        // look for it, in place of a JFIF segment.
        const bool exif = !settings.exif.empty() && settings.exif.size() <= kMaxExifInJpeg;
        if (exif) z.c.write_JFIF_header = FALSE;
        jpeg_start_compress(&z.c, TRUE);
        if (exif) {
          std::vector<uint8_t> app1{'E', 'x', 'i', 'f', 0, 0};
          app1.insert(app1.end(), settings.exif.begin(), settings.exif.end());
          jpeg_write_marker(&z.c, JPEG_APP0 + 1, app1.data(), unsigned(app1.size()));
        }
        if (!profile.empty())
          jpeg_write_icc_profile(&z.c, profile.data(), static_cast<unsigned>(profile.size()));
      }))
    broken();
  for (uint32_t y = 0; y < l.height; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(rows.next_row());
    if (!guarded(fail, [&] { jpeg_write_scanlines(&z.c, &row, 1); })) broken();
    if (!sink.ok()) sink.check();
  }
  if (!guarded(fail, [&] { jpeg_finish_compress(&z.c); })) broken();
}

}  // namespace morvex
