#include "colour_space.h"

#include <dlfcn.h>
#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <type_traits>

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

bool near(double a, double b, double tolerance) {
  return std::fabs(a - b) <= tolerance;
}

// Whether converting the colours of these bytes may need lcms2: by a walk over a PNG's
// chunks or a JPEG's markers before the pixels, by the type for the rest.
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
    for (size_t at = 8; at + 8 <= b.size();) {
      if (is(at + 4, "IDAT", 4) || is(at + 4, "sRGB", 4)) return false;
      if (is(at + 4, "gAMA", 4) || is(at + 4, "cHRM", 4) || is(at + 4, "iCCP", 4)) return true;
      at += 12 + size_t(be(at, 4));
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
  // GIF, BMP and XPM hold no colour information; anything else may (an ICO's pictures
  // may be PNGs, with gAMA, cHRM or iCCP).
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
