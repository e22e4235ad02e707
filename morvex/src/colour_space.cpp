#include "colour_space.h"

#include <dlfcn.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

#include "byte_order.h"
#include "codecs/ico.h"
#include "codecs/png_chunks.h"
#include "error.h"

namespace morvex {

namespace {

// The few lcms2 calls we use, found at run time; null members when it cannot be loaded.
struct LcmsApi {
  bool loaded = false;
  decltype(&cmsOpenProfileFromMem) open_profile;
  decltype(&cmsCreateRGBProfile) create_rgb;
  decltype(&cmsCreateGrayProfile) create_grey;
  decltype(&cmsCreate_sRGBProfile) create_srgb;
  decltype(&cmsBuildGamma) build_gamma;
  decltype(&cmsBuildParametricToneCurve) build_parametric;
  decltype(&cmsFreeToneCurve) free_curve;
  decltype(&cmsGetColorSpace) colour_space;
  decltype(&cmsCloseProfile) close_profile;
  decltype(&cmsCreateTransform) create_transform;
  decltype(&cmsDoTransform) transform;
  decltype(&cmsDeleteTransform) delete_transform;
  decltype(&cmsSaveProfileToMem) save_profile;
};

const LcmsApi& lcms() {
  static const LcmsApi api = [] {
    LcmsApi a{};
    void* lib = dlopen("liblcms2.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return a;
    bool all = true;
    auto find = [lib, &all](auto& fn, const char* name) {
      void* sym = dlsym(lib, name);
      all = all && sym;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    find(a.open_profile, "cmsOpenProfileFromMem");
    find(a.create_rgb, "cmsCreateRGBProfile");
    find(a.create_grey, "cmsCreateGrayProfile");
    find(a.create_srgb, "cmsCreate_sRGBProfile");
    find(a.build_gamma, "cmsBuildGamma");
    find(a.build_parametric, "cmsBuildParametricToneCurve");
    find(a.free_curve, "cmsFreeToneCurve");
    find(a.colour_space, "cmsGetColorSpace");
    find(a.close_profile, "cmsCloseProfile");
    find(a.create_transform, "cmsCreateTransform");
    find(a.transform, "cmsDoTransform");
    find(a.delete_transform, "cmsDeleteTransform");
    find(a.save_profile, "cmsSaveProfileToMem");
    a.loaded = all;
    return a;
  }();
  return api;
}

// Closes a profile or frees a curve when it goes out of scope.
struct ProfileHandle {
  cmsHPROFILE p = nullptr;
  ~ProfileHandle() {
    if (p) lcms().close_profile(p);
  }
};
struct CurveHandle {
  cmsToneCurve* c = nullptr;
  ~CurveHandle() {
    if (c) lcms().free_curve(c);
  }
};

constexpr Chromaticities kSrgbPrimaries{0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
constexpr double kSrgbFileGamma = 1 / 2.2;
// The white of grey profiles: the same at both ends, so no white is adapted.
constexpr cmsCIExyY kD50{0.3457, 0.3585, 1.0};

// sRGB's own transfer curve (IEC 61966-2-1), as lcms2's parametric curve of type 4.
cmsToneCurve* srgb_curve() {
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return lcms().build_parametric(nullptr, 4, params);
}

cmsUInt32Number format_of(const Layout& layout) {
  const bool wide = layout.depth == 16;
  switch (layout.channels) {
    case 1:
      return wide ? TYPE_GRAY_16 : TYPE_GRAY_8;
    case 2:
      return wide ? TYPE_GRAYA_16 : TYPE_GRAYA_8;
    case 3:
      return wide ? TYPE_RGB_16 : TYPE_RGB_8;
    default:
      return wide ? TYPE_RGBA_16 : TYPE_RGBA_8;
  }
}

// The rows, converted one at a time by an lcms2 transform into 16-bit samples, so that
// the darkest levels of a linear-light picture stay apart.
class SrgbRows final : public RowSource {
 public:
  SrgbRows(Rows in, cmsHTRANSFORM transform, Budget& budget)
      : in_(std::move(in)), transform_(transform) {
    layout_ = in_->layout();
    layout_.depth = 16;
    budget.take(layout_.row_bytes(), "converting colours");
    row_.resize(layout_.samples_per_row());
  }
  ~SrgbRows() override { lcms().delete_transform(transform_); }

  const uint8_t* next_row() override {
    lcms().transform(transform_, in_->next_row(), row_.data(), layout_.width);
    return reinterpret_cast<const uint8_t*>(row_.data());
  }

 private:
  Rows in_;
  cmsHTRANSFORM transform_;
  std::vector<uint16_t> row_;
};

// Rows from `source` to sRGB, or `in` when no transform can be made.
Rows convert_rows(Rows in, cmsHPROFILE source, Budget& budget, bool* converted) {
  *converted = false;
  const LcmsApi& api = lcms();
  const Layout& layout = in->layout();
  const bool grey = layout.is_grey();
  if (api.colour_space(source) != (grey ? cmsSigGrayData : cmsSigRgbData)) return in;
  ProfileHandle target;
  CurveHandle curve;
  if (grey) {
    curve.c = srgb_curve();
    if (!curve.c) return in;
    target.p = api.create_grey(&kD50, curve.c);
  } else {
    target.p = api.create_srgb();
  }
  if (!target.p) return in;
  Layout wide = layout;
  wide.depth = 16;
  cmsHTRANSFORM t = api.create_transform(source, format_of(layout), target.p, format_of(wide),
                                         INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA);
  if (!t) return in;
  *converted = true;
  return std::make_unique<SrgbRows>(std::move(in), t, budget);
}

// The primaries and white of H.273's colour primaries code point, if it names any.
std::optional<Chromaticities> primaries_of(int code) {
  constexpr double d65x = 0.3127, d65y = 0.3290, cx = 0.310, cy = 0.316;
  switch (code) {
    case 1:  // BT.709, sRGB's
    case 2:  // unspecified, taken as sRGB's
      return kSrgbPrimaries;
    case 4:  // BT.470 System M
      return Chromaticities{cx, cy, 0.67, 0.33, 0.21, 0.71, 0.14, 0.08};
    case 5:  // BT.470 System B, G
      return Chromaticities{d65x, d65y, 0.64, 0.33, 0.29, 0.60, 0.15, 0.06};
    case 6:  // BT.601 525 lines, SMPTE 170M
    case 7:  // SMPTE 240M
      return Chromaticities{d65x, d65y, 0.630, 0.340, 0.310, 0.595, 0.155, 0.070};
    case 8:  // generic film
      return Chromaticities{cx, cy, 0.681, 0.319, 0.243, 0.692, 0.145, 0.049};
    case 9:  // BT.2020, BT.2100
      return Chromaticities{d65x, d65y, 0.708, 0.292, 0.170, 0.797, 0.131, 0.046};
    case 11:  // DCI-P3 (SMPTE RP 431-2), its own white
      return Chromaticities{0.314, 0.351, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060};
    case 12:  // Display P3 (SMPTE EG 432-1), D65
      return Chromaticities{d65x, d65y, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060};
    case 22:  // EBU Tech. 3213-E
      return Chromaticities{d65x, d65y, 0.630, 0.340, 0.295, 0.605, 0.155, 0.077};
    default:
      return std::nullopt;
  }
}

// An RGB profile of these primaries and one curve for all three channels.
cmsHPROFILE rgb_profile(const Chromaticities& c, cmsToneCurve* curve) {
  const cmsCIExyY white{c.white_x, c.white_y, 1.0};
  const cmsCIExyYTRIPLE primaries{
      {c.red_x, c.red_y, 1.0}, {c.green_x, c.green_y, 1.0}, {c.blue_x, c.blue_y, 1.0}};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  return lcms().create_rgb(&white, &primaries, curves);
}

// How much red, green and blue of linear light in these primaries add to its luminance.
std::array<double, 3> luminance_weights(const Chromaticities& c) {
  // The primaries' XYZ at Y = 1 as columns; their scales make the white.
  const double xy[3][2] = {{c.red_x, c.red_y}, {c.green_x, c.green_y}, {c.blue_x, c.blue_y}};
  double m[3][3];
  for (int i = 0; i < 3; ++i) {
    m[0][i] = xy[i][0] / xy[i][1];
    m[1][i] = 1;
    m[2][i] = (1 - xy[i][0] - xy[i][1]) / xy[i][1];
  }
  const double w[3] = {c.white_x / c.white_y, 1, (1 - c.white_x - c.white_y) / c.white_y};
  auto det = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det(m);
  std::array<double, 3> scale{};
  for (int i = 0; i < 3; ++i) {  // Cramer's rule
    double r[3][3];
    std::memcpy(r, m, sizeof r);
    for (int row = 0; row < 3; ++row) r[row][i] = w[row];
    scale[size_t(i)] = det(r) / d;
  }
  return scale;
}

// SMPTE ST 2084 (PQ): display luminance in cd/m^2 from a signal in [0, 1], and back.
constexpr double kPqM1 = 2610.0 / 16384, kPqM2 = 2523.0 / 4096 * 128, kPqC1 = 3424.0 / 4096,
                 kPqC2 = 2413.0 / 4096 * 32, kPqC3 = 2392.0 / 4096 * 32;
double pq_to_nits(double e) {
  const double p = std::pow(std::clamp(e, 0.0, 1.0), 1 / kPqM2);
  return 10000 * std::pow(std::max(p - kPqC1, 0.0) / (kPqC2 - kPqC3 * p), 1 / kPqM1);
}
double nits_to_pq(double nits) {
  const double y = std::pow(std::clamp(nits / 10000, 0.0, 1.0), kPqM1);
  return std::pow((kPqC1 + kPqC2 * y) / (1 + kPqC3 * y), kPqM2);
}

// ARIB STD-B67 (HLG): scene light in [0, 1] from a signal in [0, 1].
double hlg_to_scene(double e) {
  constexpr double a = 0.17883277, b = 1 - 4 * a, c = 0.55991073;
  e = std::clamp(e, 0.0, 1.0);
  return e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
}

// The luminances of the tone mapping, in cd/m^2: what the source may reach (an HLG
// display's nominal peak; a PQ picture's mastering is unknown, this is the common one),
// and the reference white of both, where standard range ends.
constexpr double kSourcePeak = 1000, kReferenceWhite = 203;

// BT.2390's roll-off (its EETF, without a black level): PQ signals up to a knee kept,
// above it a Hermite spline taking the source's peak to the target's, all in PQ.
double rolled_off_nits(double nits) {
  static const double source = nits_to_pq(kSourcePeak);
  static const double top = nits_to_pq(kReferenceWhite) / source;
  static const double knee = 1.5 * top - 0.5;
  const double e = std::min(nits_to_pq(nits) / source, 1.0);
  if (e <= knee) return nits;
  const double t = (e - knee) / (1 - knee), t2 = t * t, t3 = t2 * t;
  const double p =
      (2 * t3 - 3 * t2 + 1) * knee + (t3 - 2 * t2 + t) * (1 - knee) + (-2 * t3 + 3 * t2) * top;
  return pq_to_nits(p * source);
}

// 16-bit sRGB for linear light in [0, 1], in 65536 steps.
const uint16_t* srgb16_from_linear() {
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(65536);
    for (size_t i = 0; i < t.size(); ++i) {
      const double l = double(i) / 65535;
      const double s = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
      t[i] = uint16_t(std::lround(std::clamp(s, 0.0, 1.0) * 65535));
    }
    return t;
  }();
  return table.data();
}

// A 3 x 3 matrix, rows first.
using Matrix = std::array<std::array<float, 3>, 3>;

// High dynamic range rows tone-mapped into linear light where 1 is the reference white,
// taken to sRGB's primaries by `to_srgb` (made by lcms2), clipped and encoded as 16-bit
// sRGB.
class HdrRows final : public RowSource {
 public:
  HdrRows(Rows in, const Matrix& to_srgb, bool hlg, const std::array<double, 3>& weights,
          Budget& budget)
      : in_(std::move(in)), to_srgb_(to_srgb), hlg_(hlg), encode_(srgb16_from_linear()) {
    layout_ = in_->layout();
    layout_.depth = 16;
    budget.take(layout_.row_bytes(), "tone-mapping colours");
    row_.resize(layout_.samples_per_row());
    for (int i = 0; i < 3; ++i) weight_[i] = float(weights[size_t(i)]);
    // Every 16-bit signal's light: display cd/m^2 for PQ, scene light for HLG.
    decoded_.resize(65536);
    for (int v = 0; v < 65536; ++v)
      decoded_[size_t(v)] = float(hlg ? hlg_to_scene(v / 65535.0) : pq_to_nits(v / 65535.0));
    // The gain for each display luminance, by its square root (fine steps among the dark).
    for (int i = 0; i <= kGainSteps; ++i) {
      const double nits = 10000.0 * (double(i) / kGainSteps) * (double(i) / kGainSteps);
      gain_[i] =
          float(i == 0 ? 1 / kReferenceWhite : rolled_off_nits(nits) / nits / kReferenceWhite);
    }
  }

  const uint8_t* next_row() override {
    const uint8_t* p = in_->next_row();
    const int channels = layout_.channels;
    const bool wide = in_->layout().depth == 16;
    auto sample = [&](size_t i) -> uint16_t {
      if (!wide) return uint16_t(p[i] * 257);
      uint16_t v;
      std::memcpy(&v, p + 2 * i, 2);
      return v;
    };
    auto encode = [&](float l) {
      // NaN-safe clamp: comparisons with NaN fail, and the result becomes 0.
      const float v = l > 0.0f ? (l < 1.0f ? l : 1.0f) : 0.0f;
      return encode_[int(v * 65535.0f + 0.5f)];
    };
    const Matrix& m = to_srgb_;
    for (size_t x = 0, i = 0; x < layout_.width; ++x, i += size_t(channels)) {
      float r = decoded_[sample(i)], g = decoded_[sample(i + 1)], b = decoded_[sample(i + 2)];
      if (hlg_) {  // BT.2100's reference display: system gamma 1.2 at a 1000 cd/m^2 peak
        const float scene = weight_[0] * r + weight_[1] * g + weight_[2] * b;
        const float f = float(kSourcePeak) * std::pow(std::max(scene, 0.0f), 0.2f);
        r *= f, g *= f, b *= f;
      }
      const float y = std::max(weight_[0] * r + weight_[1] * g + weight_[2] * b, 0.0f);
      const float at = std::sqrt(std::min(y / 10000.0f, 1.0f)) * kGainSteps;
      const int step = std::min(int(at), kGainSteps - 1);
      const float k = gain_[step] + (gain_[step + 1] - gain_[step]) * (at - float(step));
      r *= k, g *= k, b *= k;
      row_[i] = encode(m[0][0] * r + m[0][1] * g + m[0][2] * b);
      row_[i + 1] = encode(m[1][0] * r + m[1][1] * g + m[1][2] * b);
      row_[i + 2] = encode(m[2][0] * r + m[2][1] * g + m[2][2] * b);
      if (channels == 4) row_[i + 3] = sample(i + 3);
    }
    return reinterpret_cast<const uint8_t*>(row_.data());
  }

 private:
  static constexpr int kGainSteps = 4096;
  Rows in_;
  Matrix to_srgb_;
  bool hlg_;
  const uint16_t* encode_;
  float weight_[3];
  std::vector<float> decoded_;
  float gain_[kGainSteps + 1];
  std::vector<uint16_t> row_;
};

bool near(double a, double b, double tolerance) {
  return std::fabs(a - b) <= tolerance;
}

// Whether converting the colours of these bytes may need lcms2: by a walk over a PNG's
// chunks or a JPEG's markers before the pixels, over an icon's PNG pictures, by the type
// for the rest. A PNG's gAMA and cHRM count only where they differ from sRGB's (most
// files that carry them say sRGB's own values): each is judged alone, as either reader
// may take any of them, so a picture converted later is never missed.
bool may_need_lcms(std::span<const uint8_t> b) {
  auto be = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b[at + size_t(i)];
    return v;
  };
  auto is = [&](size_t at, const char* s, size_t n) {
    return b.size() >= at + n && std::memcmp(b.data() + at, s, n) == 0;
  };
  if (is(0, "\x89PNG\r\n\x1A\n", 8)) {
    PngChunks chunks(b);
    bool srgb = false;
    while (const std::optional<PngChunk> chunk = chunks.next()) {
      if (chunk->is("IDAT")) return false;
      if (chunk->is("iCCP")) return true;
      if (chunk->is("sRGB")) srgb = true;
      if (srgb || !(chunk->is("gAMA") || chunk->is("cHRM"))) continue;
      Encoding e;
      if (chunk->is("gAMA") && png_file_gamma(chunk->data)) {
        e.file_gamma = *png_file_gamma(chunk->data);
      } else if (chunk->is("cHRM") && png_chromaticities(chunk->data)) {
        e.chromaticities = png_chromaticities(chunk->data);
      } else {
        return true;  // a length no reader takes: judged no further
      }
      if (differs_from_srgb(e)) return true;
    }
    return false;
  }
  if (is(0, "\xFF\xD8", 2)) {
    for (size_t at = 2; at + 4 <= b.size() && b[at] == 0xFF;) {
      if (b[at + 1] == 0xFF) {  // a fill byte: any number may stand before a marker
        ++at;
        continue;
      }
      const uint8_t marker = b[at + 1];
      if (marker == 0xDA || marker == 0xD9) return false;  // the pixels, or the end
      if (marker == 0xE2 && is(at + 4, "ICC_PROFILE", 11)) return true;
      at += 2 + be(at + 2, 2);
    }
    return false;
  }
  // An icon's pictures are DIBs, which hold no colour information, or PNGs.
  if (is(0, "\0\0\1\0", 4) || is(0, "\0\0\2\0", 4)) {
    std::vector<IcoEntry> entries;
    try {
      entries = parse_ico_directory(b);
    } catch (const Error&) {
      return false;  // not read at all
    }
    for (const IcoEntry& entry : entries) {
      if (entry.at >= b.size() || entry.size > b.size() - entry.at) continue;  // not readable
      const std::span<const uint8_t> picture = b.subspan(entry.at, entry.size);
      if (is_png_entry(picture) && may_need_lcms(picture)) return true;
    }
    return false;
  }
  // GIF, BMP and XPM hold no colour information; anything else may.
  return !(is(0, "GIF8", 4) || is(0, "BM", 2) || is(0, "/* XPM", 6));
}

}  // namespace

void load_colour_library_for(std::span<const uint8_t> bytes) {
  if (may_need_lcms(bytes)) lcms();
}

bool differs_from_srgb(const Encoding& e) {
  if (e.srgb) return false;
  if (e.file_gamma > 0 && !near(e.file_gamma / kSrgbFileGamma, 1, 0.05)) return true;
  if (!e.chromaticities) return false;
  const Chromaticities& c = *e.chromaticities;
  const Chromaticities& s = kSrgbPrimaries;
  const double d = 0.01;
  return !(near(c.white_x, s.white_x, d) && near(c.white_y, s.white_y, d) &&
           near(c.red_x, s.red_x, d) && near(c.red_y, s.red_y, d) &&
           near(c.green_x, s.green_x, d) && near(c.green_y, s.green_y, d) &&
           near(c.blue_x, s.blue_x, d) && near(c.blue_y, s.blue_y, d));
}

Rows srgb_from_encoding(Rows in, const Encoding& e, Budget& budget) {
  if (!differs_from_srgb(e) || !lcms().loaded) return in;
  const LcmsApi& api = lcms();
  // The curve from stored samples to linear light: the inverse of the file's gamma, or
  // sRGB's own where the file gives primaries only. A gamma no real file has (beyond
  // 1/100 .. 100) says nothing reliable.
  CurveHandle curve;
  if (e.file_gamma > 0) {
    const double exponent = 1 / e.file_gamma;
    if (!(exponent > 0.01 && exponent < 100)) return in;
    curve.c = api.build_gamma(nullptr, exponent);
  } else {
    curve.c = srgb_curve();
  }
  if (!curve.c) return in;
  ProfileHandle source;
  if (in->layout().is_grey()) {
    source.p = api.create_grey(&kD50, curve.c);
  } else {
    const Chromaticities& c = e.chromaticities.value_or(kSrgbPrimaries);
    // A white point or primary with no luminance cannot be a colour.
    if (c.white_y <= 0 || c.red_y <= 0 || c.green_y <= 0 || c.blue_y <= 0) return in;
    const cmsCIExyY white{c.white_x, c.white_y, 1.0};
    const cmsCIExyYTRIPLE primaries{
        {c.red_x, c.red_y, 1.0}, {c.green_x, c.green_y, 1.0}, {c.blue_x, c.blue_y, 1.0}};
    cmsToneCurve* curves[3] = {curve.c, curve.c, curve.c};
    source.p = api.create_rgb(&white, &primaries, curves);
  }
  if (!source.p) return in;
  bool converted = false;
  return convert_rows(std::move(in), source.p, budget, &converted);
}

Rows srgb_from_profile(Rows in, const std::vector<uint8_t>& icc, Budget& budget, bool* converted) {
  *converted = false;
  if (icc.empty() || !lcms().loaded) return in;
  ProfileHandle source;
  source.p = lcms().open_profile(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (!source.p) return in;
  return convert_rows(std::move(in), source.p, budget, converted);
}

bool is_hdr(const CodedColours& colours) {
  return colours.transfer == 16 || colours.transfer == 18;
}

std::vector<uint8_t> profile_for_coded(const CodedColours& colours) {
  const std::optional<Chromaticities> primaries = primaries_of(colours.primaries);
  if (!primaries) return {};
  // The transfer: pure powers where it is one, sRGB's curve for the rest of standard
  // range (BT.709's, BT.601's and BT.2020's are shown on displays much as sRGB is).
  double power = 0;
  switch (colours.transfer) {
    case 4:  // BT.470 System M
      power = 2.2;
      break;
    case 5:  // BT.470 System B, G
      power = 2.8;
      break;
    case 8:  // linear
      power = 1;
      break;
    case 1:
    case 2:
    case 6:
    case 13:
    case 14:
    case 15:
      break;
    default:
      return {};
  }
  Encoding as_encoding;
  as_encoding.file_gamma = power > 0 ? 1 / power : kSrgbFileGamma;
  as_encoding.chromaticities = *primaries;
  if (!differs_from_srgb(as_encoding) || !lcms().loaded) return {};
  const LcmsApi& api = lcms();
  CurveHandle curve;
  curve.c = power > 0 ? api.build_gamma(nullptr, power) : srgb_curve();
  if (!curve.c) return {};
  ProfileHandle profile;
  profile.p = rgb_profile(*primaries, curve.c);
  cmsUInt32Number size = 0;
  if (!profile.p || !api.save_profile(profile.p, nullptr, &size) || size == 0) return {};
  std::vector<uint8_t> icc(size);
  if (!api.save_profile(profile.p, icc.data(), &size)) return {};
  icc.resize(size);
  return icc;
}

Rows sdr_from_hdr(Rows in, const CodedColours& colours, Budget& budget) {
  const Layout& layout = in->layout();
  if (!is_hdr(colours) || layout.is_grey() || !lcms().loaded) return in;
  // Unknown primaries with an HDR transfer: BT.2100's own.
  const Chromaticities primaries =
      primaries_of(colours.primaries == 2 ? 9 : colours.primaries).value_or(*primaries_of(9));
  // The matrix from linear light in these primaries to linear sRGB, white adapted, as
  // lcms2 makes it: the three primaries through a transform between linear profiles, in
  // floating point, so that colours outside sRGB stay outside until clipped.
  const LcmsApi& api = lcms();
  CurveHandle linear;
  linear.c = api.build_gamma(nullptr, 1.0);
  if (!linear.c) return in;
  ProfileHandle source, target;
  source.p = rgb_profile(primaries, linear.c);
  target.p = rgb_profile(kSrgbPrimaries, linear.c);
  if (!source.p || !target.p) return in;
  cmsHTRANSFORM t = api.create_transform(source.p, TYPE_RGB_DBL, target.p, TYPE_RGB_DBL,
                                         INTENT_RELATIVE_COLORIMETRIC, 0);
  if (!t) return in;
  const double unit[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  Matrix to_srgb{};
  for (int column = 0; column < 3; ++column) {
    double out[3];
    api.transform(t, unit[column], out, 1);
    for (int row = 0; row < 3; ++row) to_srgb[size_t(row)][size_t(column)] = float(out[row]);
  }
  api.delete_transform(t);
  return std::make_unique<HdrRows>(std::move(in), to_srgb, colours.transfer == 18,
                                   luminance_weights(primaries), budget);
}

std::unique_ptr<CmykProfile> CmykProfile::open(const std::vector<uint8_t>& icc, bool inverted) {
  if (icc.empty()) return nullptr;  // without asking for lcms2, which nothing loaded for it
  const LcmsApi& api = lcms();
  if (!api.loaded) return nullptr;
  ProfileHandle source;
  source.p = api.open_profile(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (!source.p || api.colour_space(source.p) != cmsSigCmykData) return nullptr;
  ProfileHandle target;
  target.p = api.create_srgb();
  if (!target.p) return nullptr;
  cmsHTRANSFORM t = api.create_transform(source.p, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8,
                                         target.p, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  if (!t) return nullptr;
  return std::unique_ptr<CmykProfile>(new CmykProfile(t));
}

CmykProfile::~CmykProfile() {
  lcms().delete_transform(transform_);
}

void CmykProfile::to_rgb(const uint8_t* cmyk, uint8_t* rgb, size_t pixels) const {
  lcms().transform(transform_, cmyk, rgb, static_cast<cmsUInt32Number>(pixels));
}

}  // namespace morvex
