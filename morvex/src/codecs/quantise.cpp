#include "quantise.h"

#include <libimagequant.h>
#include <omp.h>

#include <new>
#include <string>

#include "loaded.h"
#include "parallel.h"

namespace morvex {

namespace {

// libimagequant's speed, 1 (best) to 10 (fastest). 8 took 0.30 s for a 1600 x 1000
// plasma to 800 x 500 where its default, 4, took 0.74, for a palette 1.3 dB lower in PSNR.
// 7 is the fastest that keeps its refinement: on a twelve-frame 240 x 150 GIF of a photo,
// 8 gave an RGB SSIM 0.013 below 7's, and 7 is within 0.001 of 4 at half its time.
constexpr int kSpeed = 7;

}  // namespace

Rgba rgba_of(RowSource& rows, Budget& budget) {
  const Layout& l = rows.layout();
  budget.take(quantise_bytes(uint64_t(l.width) * l.height), "reducing this picture's colours");
  Rgba picture;
  picture.width = l.width;
  picture.height = l.height;
  picture.pixels.resize(size_t(l.width) * 4 * l.height);
  uint8_t* o = picture.pixels.data();
  for (uint32_t y = 0; y < l.height; ++y) {
    const uint8_t* p = rows.next_row();
    for (uint32_t x = 0; x < l.width; ++x, p += l.channels, o += 4) {
      const bool grey = l.is_grey();
      o[0] = p[0], o[1] = grey ? p[0] : p[1], o[2] = grey ? p[0] : p[2];
      o[3] = l.has_alpha() ? p[l.channels - 1] : 255;
      // Transparency is all or nothing in a palette: decide it before quantising, so
      // the palette is spent on the colours that show.
      if (o[3] < 128)
        o[0] = o[1] = o[2] = o[3] = 0;
      else
        o[3] = 255;
    }
  }
  return picture;
}

int openmp_threads() {
  // OpenMP's threads, once started, stay for the life of the process, and so do the
  // helper places they hold; the first to ask gets what is free then.
  static const ThreadLease lease(worker_count() - 1);
  return 1 + int(lease.count());
}

Paletted quantise(RowSource& rows, Budget& budget) {
  const Layout& l = rows.layout();
  // Threads only pay on large pictures; on small ones OpenMP's start and wait cost more
  // than the work (a 100 x 65 picture took 0.3 s on 15 threads, 0.02 on one).
  const int threads = uint64_t(l.width) * l.height >= kThreadsPayFrom ? openmp_threads() : 1;
  return quantise(rgba_of(rows, budget), threads);
}

Paletted quantise(const Rgba& picture, int threads) {
  struct Liq {
    liq_attr* attr = liq_attr_create();
    liq_image* image = nullptr;
    liq_result* result = nullptr;
    ~Liq() {
      if (result) liq_result_destroy(result);
      if (image) liq_image_destroy(image);
      if (attr) liq_attr_destroy(attr);
    }
  } q;
  if (!q.attr) throw std::bad_alloc();
  liq_set_max_colors(q.attr, 256);
  liq_set_speed(q.attr, kSpeed);
  omp_set_num_threads(threads);  // for this thread's parallel regions
  q.image = liq_image_create_rgba(q.attr, picture.pixels.data(), int(picture.width),
                                  int(picture.height), 0);
  if (!q.image) fail_write("cannot reduce the colours of this picture");
  // libimagequant works on OpenMP's threads, which start inside and stay.
  SignalsBlocked quiet;
  if (liq_image_quantize(q.image, q.attr, &q.result) != LIQ_OK)
    fail_write("cannot reduce the colours of this picture");
  liq_set_dithering_level(q.result, 1.0f);
  Paletted out;
  out.width = picture.width;
  out.height = picture.height;
  out.indices.resize(size_t(picture.width) * picture.height);
  if (liq_write_remapped_image(q.result, q.image, out.indices.data(), out.indices.size()) != LIQ_OK)
    fail_write("cannot reduce the colours of this picture");
  const liq_palette* palette = liq_get_palette(q.result);
  for (unsigned i = 0; i < palette->count; ++i) {
    const liq_color& c = palette->entries[i];
    if (c.a < 128 && out.transparent < 0) out.transparent = int(i);
    out.rgb.insert(out.rgb.end(), {c.r, c.g, c.b});
  }
  // Only opaque and fully transparent pixels went in, so at most one entry is clear.
  return out;
}

}  // namespace morvex
