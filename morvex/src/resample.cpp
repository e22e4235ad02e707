// The shrink stage: separable Lanczos-3 resampling in linear light with premultiplied
// alpha, streaming row by row. Large reductions first average whole blocks of pixels
// (exact for area), leaving the filter a factor between 2 and 4, so cost stays
// proportional to the input and the filter still removes what the box lets alias.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "big_buffer.h"
#include "colour.h"
#include "parallel.h"
#include "simd.h"
#include "stages.h"

namespace morvex {

namespace {

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// dst = the sum of w[i] * rows[i] over `count` rows of n floats, eight floats at a time
// held in a register over all the rows: one store per float, not one per row.
typedef float Floats8 __attribute__((vector_size(32)));

MORVEX_CLONES void weighted_sum(float* __restrict dst, const float* const* rows, const float* w,
                                int count, size_t n) {
  size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    Floats8 t, v;
    std::memcpy(&v, rows[0] + x, sizeof v);
    t = w[0] * v;
    for (int i = 1; i < count; ++i) {
      std::memcpy(&v, rows[i] + x, sizeof v);
      t += w[i] * v;
    }
    std::memcpy(dst + x, &t, sizeof t);
  }
  for (; x < n; ++x) {
    float t = 0.0f;
    for (int i = 0; i < count; ++i) t += w[i] * rows[i][x];
    dst[x] = t;
  }
}

// One row across, for pixels of four floats: one vector multiply-add per tap, with two
// sums in turn so that each add need not wait for the one before.
typedef float Pixel4 __attribute__((vector_size(16)));

MORVEX_CLONES void filter_across4(const float* __restrict src, float* __restrict dst,
                                  const float* weights, const int* first, const int* count,
                                  int taps, uint32_t out_w) {
  for (uint32_t o = 0; o < out_w; ++o) {
    const float* w = weights + size_t(o) * taps;
    const float* p = src + size_t(first[o]) * 4;
    const int n = count[o];
    Pixel4 even = {0, 0, 0, 0}, odd = {0, 0, 0, 0}, a, b;
    int i = 0;
    for (; i + 1 < n; i += 2, p += 8) {
      std::memcpy(&a, p, sizeof a);
      std::memcpy(&b, p + 4, sizeof b);
      even += w[i] * a;
      odd += w[i + 1] * b;
    }
    if (i < n) {
      std::memcpy(&a, p, sizeof a);
      even += w[i] * a;
    }
    even += odd;
    std::memcpy(dst + size_t(o) * 4, &even, sizeof even);
  }
}

// How one axis maps in_n input pixels to out_n output pixels.
struct Axis {
  int box = 1;            // input pixels averaged into one boxed pixel
  int boxed = 0;          // boxed pixels along the axis
  int taps = 0;           // largest number of boxed pixels one output pixel reads
  bool identity = false;  // same size and no box: copy
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // out_n rows of `taps` weights each

  Axis(uint32_t in_n, uint32_t out_n) {
    const double ratio = double(in_n) / out_n;
    // Keep a factor of at least 2 for the filter after the box.
    if (ratio >= 4.0) box = static_cast<int>(ratio / 2.0);
    // In 64 bits: in_n + box - 1 passes 32 bits for the longest sides.
    boxed = static_cast<int>((uint64_t(in_n) + uint64_t(box) - 1) / uint64_t(box));
    identity = in_n == out_n;
    if (identity) return;
    const double step = ratio / box;  // boxed pixels per output pixel
    const double scale = std::max(1.0, step);
    const double support = 3.0 * scale;
    taps = static_cast<int>(std::ceil(2.0 * support)) + 1;
    first.resize(out_n);
    count.resize(out_n);
    weights.assign(size_t(out_n) * taps, 0.0f);
    std::vector<double> w(taps);
    for (uint32_t o = 0; o < out_n; ++o) {
      const double centre = (o + 0.5) * step - 0.5;
      // Pixels past the edges are left out and the rest renormalised.
      int lo = std::max(0, static_cast<int>(std::ceil(centre - support)));
      int hi = std::min(boxed - 1, static_cast<int>(std::floor(centre + support)));
      hi = std::min(hi, lo + taps - 1);
      if (hi < lo) lo = hi = std::clamp(static_cast<int>(std::lround(centre)), 0, boxed - 1);
      double sum = 0.0;
      for (int i = lo; i <= hi; ++i) sum += w[i - lo] = lanczos3((i - centre) / scale);
      if (std::fabs(sum) < 1e-9) {
        w[0] = sum = 1.0;
        hi = lo;
      }
      first[o] = lo;
      count[o] = hi - lo + 1;
      for (int i = 0; i < count[o]; ++i) weights[size_t(o) * taps + i] = float(w[i] / sum);
    }
  }
};

// What the two halves of the scaler pass between them: rows of linear light, colour
// premultiplied by alpha, as floats (depth 32), `cs` floats a pixel.
struct Plan {
  int c = 3, cs = 4;  // channels, and floats held per pixel
  bool alpha = false;
};

// The first half: reads input rows, averages blocks of them in linear light, and filters
// each result across to the output width. One output row per boxed input row. Rows are
// read a batch at a time and the batch's rows filtered side by side on a few threads.
class Across final : public RowSource {
 public:
  Across(Rows in, const Axis& across, int box_down, uint32_t boxed_down, const Plan& plan,
         Budget& budget)
      : in_(std::move(in)), h_(across), box_down_(box_down), plan_(plan) {
    const Layout& src = in_->layout();
    to_linear_ = src.depth == 16 ? colour::linear_from_16() : colour::linear_from_8();
    layout_.width = uint32_t(h_.first.empty() ? src.width : h_.first.size());
    layout_.height = boxed_down;
    layout_.channels = plan_.cs;
    layout_.depth = 32;
    in_floats_ = size_t(src.width) * plan_.cs;
    boxed_floats_ = size_t(h_.boxed) * plan_.cs;
    out_floats_ = layout_.samples_per_row();
    // A batch's input rows are copied (a row is valid only until the next is asked for)
    // and filtered on a few threads: only for large pictures, and only while the copy
    // stays within a few MiB. Otherwise rows are summed as they come, one boxed row at a
    // time, holding none of them.
    const size_t input_per_boxed = mul_size(src.row_bytes(), size_t(box_down_));
    const bool large = uint64_t(src.row_bytes()) * src.height >= kThreadsPayFrom;
    batch_ = large ? std::min<size_t>((8u << 20) / std::max<size_t>(1, input_per_boxed),
                                      worker_count() * 8)
                   : 0;
    if (batch_ <= 1) batch_ = 0;  // streaming
    // Held: the batch's input rows and finished rows, and each thread's scratch (sums and
    // the boxed row).
    const size_t held = std::max<size_t>(batch_, 1);
    const size_t threads = batch_ ? worker_count() : 1;
    budget.take(mul_size(held, mul_size(out_floats_, sizeof(float))) +
                    mul_size(threads, mul_size(in_floats_ + boxed_floats_, sizeof(float))) +
                    batch_ * input_per_boxed + h_.weights.size() * sizeof(float),
                "scaling");
    raw_.resize(batch_ * input_per_boxed);
    outs_.resize(held * out_floats_);
    rows_in_.resize(held);
  }

  const uint8_t* next_row() override {
    if (at_ == ready_) fill_batch();
    return reinterpret_cast<const uint8_t*>(&outs_[size_t(at_++) * out_floats_]);
  }

 private:
  void fill_batch() {
    const Layout& src = in_->layout();
    if (batch_ == 0) {  // streaming: the next boxed row, its input rows summed as they come
      const uint32_t y0 = done_ * uint32_t(box_down_);
      rows_in_[0] = std::min<uint32_t>(y0 + uint32_t(box_down_), src.height) - y0;
      make_row(0, nullptr);
      ++done_;
      ready_ = 1;
      at_ = 0;
      return;
    }
    const size_t n = std::min<size_t>(batch_, layout_.height - done_);
    const size_t row = src.row_bytes(), per_boxed = row * size_t(box_down_);
    for (size_t k = 0; k < n; ++k) {
      const uint32_t y0 = uint32_t(done_ + k) * uint32_t(box_down_);
      const uint32_t y1 = std::min<uint32_t>(y0 + uint32_t(box_down_), src.height);
      rows_in_[k] = y1 - y0;
      for (uint32_t y = y0; y < y1; ++y)
        std::memcpy(&raw_[k * per_boxed + (y - y0) * row], in_->next_row(), row);
    }
    workers_.run(n, [&](size_t k) { make_row(k, &raw_[k * per_boxed]); });
    done_ += uint32_t(n);
    ready_ = uint32_t(n);
    at_ = 0;
  }

  // Boxed row k of the batch, from its input rows at `rows` (none: read them as they come).
  void make_row(size_t k, const uint8_t* rows) {
    // The sums and the boxed row are scratch of the thread that makes the row, so they stay
    // in its core's cache; only the finished row is handed on.
    static thread_local std::vector<float> scratch;
    if (scratch.size() < in_floats_ + boxed_floats_) scratch.resize(in_floats_ + boxed_floats_);
    float* sum = scratch.data();
    const size_t row = in_->layout().row_bytes();
    // The first row is written, the others added: no pass to clear the sums first.
    for (uint32_t i = 0; i < rows_in_[k]; ++i) {
      const uint8_t* r = rows ? rows + i * row : in_->next_row();
      if (i == 0)
        add_linear<false>(r, sum);
      else
        add_linear<true>(r, sum);
    }
    if (rows_in_[k] > 1) {
      const float inv = 1.0f / float(rows_in_[k]);
      for (size_t i = 0; i < in_floats_; ++i) sum[i] *= inv;
    }
    const float* across = box_across(sum, sum + in_floats_);
    float* dst = &outs_[k * out_floats_];
    if (h_.identity) {
      std::copy_n(across, out_floats_, dst);
    } else if (plan_.cs == 1) {
      filter_across<1>(across, dst);
    } else if (plan_.cs == 2) {
      filter_across<2>(across, dst);
    } else {
      filter_across4(across, dst, h_.weights.data(), h_.first.data(), h_.count.data(), h_.taps,
                     layout_.width);
    }
  }

  // Adds one input row to `s`, as linear light with colour premultiplied by alpha:
  // filtering unpremultiplied colour lets the colour of invisible pixels bleed into
  // the edges of transparent areas.
  // With Add false the row is written over `s`, a pixel's unused fourth float set to 0.
  template <bool Add>
  void add_linear(const uint8_t* row, float* s) const {
    const Layout& src = in_->layout();
    const size_t w = src.width;
    const int c = plan_.c, cs = plan_.cs;
    auto put = [](float& to, float v) {
      if constexpr (Add)
        to += v;
      else
        to = v;
    };
    auto add = [&](auto* p, float alpha_scale) {
      if (!plan_.alpha) {
        if (c == 3 && cs == 4) {  // the common case, unrolled: RGB into four floats
          for (size_t x = 0; x < w; ++x, p += 3, s += 4) {
            put(s[0], to_linear_[p[0]]);
            put(s[1], to_linear_[p[1]]);
            put(s[2], to_linear_[p[2]]);
            if constexpr (!Add) s[3] = 0.0f;
          }
          return;
        }
        for (size_t x = 0; x < w; ++x, p += c, s += cs) {
          for (int k = 0; k < c; ++k) put(s[k], to_linear_[p[k]]);
          if constexpr (!Add)
            for (int k = c; k < cs; ++k) s[k] = 0.0f;
        }
        return;
      }
      const int colours = c - 1;
      for (size_t x = 0; x < w; ++x, p += c, s += cs) {
        const float a = float(p[colours]) * alpha_scale;
        for (int k = 0; k < colours; ++k) put(s[k], to_linear_[p[k]] * a);
        put(s[colours], a);
      }
    };
    if (src.depth == 16)
      add(reinterpret_cast<const uint16_t*>(row), 1.0f / 65535.0f);
    else
      add(row, 1.0f / 255.0f);
  }

  const float* box_across(const float* sum, float* boxed) const {
    if (h_.box == 1) return sum;
    const uint32_t w = in_->layout().width;
    const int cs = plan_.cs;
    for (int b = 0; b < h_.boxed; ++b) {
      const uint32_t x0 = uint32_t(b) * h_.box, x1 = std::min<uint32_t>(x0 + h_.box, w);
      const float inv = 1.0f / float(x1 - x0);
      for (int k = 0; k < cs; ++k) {
        float t = 0.0f;
        for (uint32_t x = x0; x < x1; ++x) t += sum[size_t(x) * cs + k];
        boxed[size_t(b) * cs + k] = t * inv;
      }
    }
    return boxed;
  }

  template <int C>
  void filter_across(const float* src, float* dst) const {
    for (uint32_t o = 0; o < layout_.width; ++o) {
      const float* w = &h_.weights[size_t(o) * h_.taps];
      const float* p = src + size_t(h_.first[o]) * C;
      float t[C] = {};
      for (int i = 0, n = h_.count[o]; i < n; ++i, p += C)
        for (int k = 0; k < C; ++k) t[k] += w[i] * p[k];
      for (int k = 0; k < C; ++k) dst[size_t(o) * C + k] = t[k];
    }
  }

  Rows in_;
  Axis h_;
  int box_down_;
  Plan plan_;
  const float* to_linear_ = nullptr;
  size_t in_floats_ = 0, boxed_floats_ = 0, out_floats_ = 0, batch_ = 1;
  uint32_t done_ = 0, ready_ = 0, at_ = 0;  // boxed rows made; in the batch; handed out
  // Each filled before it is read.
  BigBytes raw_;
  std::vector<uint32_t> rows_in_;
  std::vector<float, BigBufferAllocator<float>> outs_;
  Workers workers_;
};

// The second half: filters the rows from Across down to the output height, then turns
// linear light back into 8-bit sRGB.
class Down final : public RowSource {
 public:
  Down(Rows in, const Axis& down, uint32_t height, const Layout& out, const Plan& plan,
       Budget& budget)
      : in_(std::move(in)), v_(down), plan_(plan) {
    layout_ = out;
    layout_.height = height;
    to_srgb_ = colour::srgb8_from_linear();
    ring_rows_ = v_.identity ? 1 : v_.taps;
    n_ = in_->layout().samples_per_row();
    budget.take(
        mul_size(n_ * (ring_rows_ + 1) + v_.weights.size(), sizeof(float)) + layout_.row_bytes(),
        "scaling");
    ring_.resize(n_ * ring_rows_);
    taps_.resize(size_t(ring_rows_));
    acc_.resize(n_);
    out_.resize(layout_.samples_per_row());
  }

  const uint8_t* next_row() override {
    const uint32_t y = row_++;
    if (v_.identity) {
      std::memcpy(acc_.data(), in_->next_row(), n_ * sizeof(float));
    } else {
      const int lo = v_.first[y], count = v_.count[y];
      while (produced_ < lo + count) {
        std::memcpy(&ring_[size_t(produced_ % ring_rows_) * n_], in_->next_row(),
                    n_ * sizeof(float));
        ++produced_;
      }
      for (int i = 0; i < count; ++i) taps_[i] = &ring_[size_t((lo + i) % ring_rows_) * n_];
      weighted_sum(acc_.data(), taps_.data(), &v_.weights[size_t(y) * v_.taps], count, n_);
    }
    finish_row();
    return out_.data();
  }

 private:
  // Back to 8-bit sRGB: the filter's lobes can overshoot, so clamp (colour to at most
  // its alpha) before undoing the premultiplication.
  void finish_row() {
    const size_t w = layout_.width;
    const int c = plan_.c, cs = plan_.cs;
    const float* a = acc_.data();
    uint8_t* o = out_.data();
    if (!plan_.alpha) {
      for (size_t x = 0; x < w; ++x, a += cs, o += c)
        for (int k = 0; k < c; ++k) o[k] = colour::encode(to_srgb_, a[k]);
      return;
    }
    const int colours = c - 1;
    for (size_t x = 0; x < w; ++x, a += cs, o += c) {
      const float alpha = std::clamp(a[colours], 0.0f, 1.0f);
      const float inv = alpha > 0.0f ? 1.0f / alpha : 0.0f;
      for (int k = 0; k < colours; ++k)
        o[k] = colour::encode(to_srgb_, std::min(a[k], alpha) * inv);
      o[colours] = static_cast<uint8_t>(alpha * 255.0f + 0.5f);
    }
  }

  Rows in_;
  Axis v_;
  Plan plan_;
  const uint8_t* to_srgb_ = nullptr;
  int ring_rows_ = 1, produced_ = 0;
  size_t n_ = 0;
  uint32_t row_ = 0;
  std::vector<float> ring_, acc_;
  std::vector<const float*> taps_;
  std::vector<uint8_t> out_;
};

// Same size, 16 bits in: only the depth changes.
class To8Bits final : public RowSource {
 public:
  explicit To8Bits(Rows in) : in_(std::move(in)) {
    layout_ = in_->layout();
    layout_.depth = 8;
    out_.resize(layout_.samples_per_row());
  }
  const uint8_t* next_row() override {
    const auto* p = reinterpret_cast<const uint16_t*>(in_->next_row());
    for (size_t i = 0; i < out_.size(); ++i)
      out_[i] = static_cast<uint8_t>((uint32_t(p[i]) * 255 + 32767) / 65535);
    return out_.data();
  }

 private:
  Rows in_;
  std::vector<uint8_t> out_;
};

}  // namespace

Rows shrink(Rows in, uint32_t width, uint32_t height, Budget& budget) {
  const Layout& l = in->layout();
  // Every index below is an int: both sizes stay within the limits, whoever asks.
  check_decoded(l, "the decoded", budget);
  check_picture_size(width, height, "the scaled");
  if (l.width == width && l.height == height)
    return l.depth == 8 ? std::move(in) : std::make_unique<To8Bits>(std::move(in));
  // Two stages, each on its own thread for large pictures: across, then down.
  Plan plan;
  plan.c = l.channels;
  // RGB is held as four floats a pixel, so each tap of the filter is one vector
  // multiply-add over the pixel.
  plan.cs = plan.c == 3 ? 4 : plan.c;
  plan.alpha = l.has_alpha();
  const Axis across(l.width, width), down(l.height, height);
  Layout out = l;
  out.width = width;
  out.depth = 8;
  Rows rows =
      std::make_unique<Across>(std::move(in), across, down.box, uint32_t(down.boxed), plan, budget);
  rows = prefetch(std::move(rows), budget);
  return std::make_unique<Down>(std::move(rows), down, height, out, plan, budget);
}

}  // namespace morvex
