// Colours as the picture is shown: a PNG whose gAMA says its samples are not sRGB, and a
// picture with an ICC profile written to a type that holds none, come out in sRGB with
// the colours a colour-managed viewer shows for the original.
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <gtest/gtest.h>
#include <jxl/encode.h>
#include <lcms2.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#include "support.h"

namespace fs = std::filesystem;
using namespace morvex_test;

namespace {

// An 8-bit sRGB sample for linear light `l` in [0, 1].
double srgb_from_linear(double l) {
  return 255 * (l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055);
}

// Samples of pixel (x, y) as ImageMagick reads them, 0-255: "R G B".
std::vector<int> samples(const fs::path& p, int x, int y) {
  const std::string at = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  const std::string rgb = identify("%[fx:int(255*" + at + ".r+0.5)] %[fx:int(255*" + at +
                                       ".g+0.5)] %[fx:int(255*" + at + ".b+0.5)]",
                                   p.string());
  std::vector<int> v(3, -1);
  std::sscanf(rgb.c_str(), "%d %d %d", &v[0], &v[1], &v[2]);
  return v;
}

struct GammaCase {
  std::string what;
  double file_gamma;        // as the gAMA chunk holds it
  const char* colour_type;  // ImageMagick's png:color-type: 0 grey, 2 RGB, 3 palette, 6 RGBA
  std::string out_ext;
  int tolerance;
};

TEST(MorvexColour, GammaPngsLookAsTheirOriginals) {
  TempDir d;
  const int stored[3] = {128, 64, 32};
  const std::vector<GammaCase> table = {
      {"linear RGB to png", 1.0, "2", "png", 1},
      {"linear RGB to bmp", 1.0, "2", "bmp", 1},
      {"linear RGB to jpg", 1.0, "2", "jpg", 3},
      {"linear grey to png", 1.0, "0", "png", 1},
      {"linear RGBA to png", 1.0, "6", "png", 1},
      {"linear palette to png (read by libpng)", 1.0, "3", "png", 1},
      {"gamma 1/1.8 RGB to png", 1 / 1.8, "2", "png", 1},
      {"gamma 1/1.8 grey to jpg", 1 / 1.8, "0", "jpg", 3},
      {"gamma 1/1.8 RGBA to bmp", 1 / 1.8, "6", "bmp", 1},
      // A gamma of 1/2.2 is how a PNG says sRGB: its samples stay as they are.
      {"sRGB gamma RGB to png", 1 / 2.2, "2", "png", 0},
  };
  for (const GammaCase& c : table) {
    SCOPED_TRACE(c.what);
    const bool grey = std::string(c.colour_type) == "0";
    const std::string colour = grey ? "rgb(128,128,128)" : "rgb(128,64,32)";
    const fs::path in = d / "in.png", out = d / ("out." + c.out_ext);
    magick({"-size", "8x8", "xc:" + colour, "-set", "gamma", std::to_string(c.file_gamma),
            "-define", "png:exclude-chunks=sRGB,cHRM,bKGD,date,tIME", "-define",
            std::string("png:color-type=") + c.colour_type, "-define", "png:bit-depth=8",
            in.string()});
    const Result r = run_morvex({"-i", in.string(), "-o", out.string(), "4", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int> got = samples(out, 2, 2);
    for (int ch = 0; ch < 3; ++ch) {
      const double linear = std::pow((grey ? 128 : stored[ch]) / 255.0, 1 / c.file_gamma);
      const double expected = c.file_gamma == 1 / 2.2 ? stored[ch] : srgb_from_linear(linear);
      EXPECT_NEAR(got[ch], expected, c.tolerance) << "channel " << ch;
    }
    // The output says nothing of the original's gamma: its samples are sRGB now.
    if (c.out_ext == "png") {
      EXPECT_NE(identify("%[gamma]", out.string()), "1");
    }
  }
}

// An ICC profile written to a file, for ImageMagick to embed and to convert with.
void save_profile(cmsHPROFILE profile, const fs::path& p) {
  ASSERT_NE(profile, nullptr);
  ASSERT_TRUE(cmsSaveProfileToFile(profile, p.c_str()));
  cmsCloseProfile(profile);
}

// A wide-gamut RGB profile (Adobe RGB's primaries, gamma 2.2) as wide.icc, and sRGB as
// srgb.icc.
void save_wide_and_srgb(const TempDir& d) {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE wide{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  save_profile(cmsCreateRGBProfile(&d65, &wide, curves), d / "wide.icc");
  cmsFreeToneCurve(gamma);
  save_profile(cmsCreate_sRGBProfile(), d / "srgb.icc");
}

TEST(MorvexColour, IccProfileToSrgbWhereTheOutputHoldsNone) {
  TempDir d;
  save_wide_and_srgb(d);
  // The same samples tagged with the wide profile (ImageMagick assigns a profile to a
  // picture that has none without touching its samples) ...
  const fs::path in = d / "wide.png";
  magick({"-size", "32x32", "gradient:rgb(20,200,60)-rgb(230,40,120)", "-profile",
          (d / "wide.icc").string(), in.string()});
  ASSERT_NE(identify("%[profile:icc]", in.string()), "");
  // ... and as a colour-managed reader shows them, in sRGB.
  magick({in.string(), "-profile", (d / "srgb.icc").string(), "+profile", "*",
          (d / "expected.png").string()});
  for (const char* ext : {"bmp", "ico"}) {
    SCOPED_TRACE(ext);
    const fs::path out = d / (std::string("out.") + ext);
    const Result r = run_morvex({"-i", in.string(), "-o", out.string(), "32", "32"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Result mae = run({"compare-im6.q16", "-metric", "MAE", (d / "expected.png").string(),
                            out.string(), "null:"});
    const double normalised = std::stod(mae.err.substr(mae.err.find('(') + 1));
    EXPECT_LT(normalised, 0.01) << mae.err;
  }
  // A PNG and a WebP hold the profile, which travels with the samples as they are; a
  // WebP with its profile written to WebP keeps it too.
  const fs::path tagged_webp = d / "wide.webp";
  magick({in.string(), "-define", "webp:lossless=true", tagged_webp.string()});
  ASSERT_NE(identify("%[profile:icc]", tagged_webp.string()), "");
  struct Case {
    fs::path from;
    const char *ext, *lossless;
  };
  for (const Case& c : {Case{in, "png", "6"}, {in, "webp", "100"}, {tagged_webp, "webp", "100"}}) {
    SCOPED_TRACE(c.from.string() + " to " + c.ext);
    const fs::path out = d / (std::string("kept.") + c.ext);
    const Result r =
        run_morvex({"-i", c.from.string(), "-o", out.string(), "32", "32", c.lossless});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(identify("%[profile:icc]", out.string()), identify("%[profile:icc]", in.string()));
    const Result mae =
        run({"compare-im6.q16", "-metric", "MAE", in.string(), out.string(), "null:"});
    EXPECT_LT(std::stod(mae.err.substr(mae.err.find('(') + 1)), 0.01) << mae.err;
  }
}

// Every frame of an animation comes out in the colours the first does: an animated WebP
// with a wide-gamut profile, written to GIF (which holds none), has each frame converted.
TEST(MorvexColour, EveryFrameConvertedLikeTheFirst) {
  TempDir d;
  save_wide_and_srgb(d);
  std::vector<std::string> argv = {"img2webp", "-lossless", "-loop", "0"};
  const char* colours[] = {"rgb(20,200,60)", "rgb(230,40,120)"};
  for (int i = 0; i < 2; ++i) {
    const fs::path frame = d / ("frame" + std::to_string(i) + ".png");
    magick({"-size", "16x16", std::string("xc:") + colours[i], frame.string()});
    argv.insert(argv.end(), {"-d", "100", frame.string()});
    // As a colour-managed reader shows it, in sRGB.
    magick({frame.string(), "+profile", "*", "-profile", (d / "wide.icc").string(), "-profile",
            (d / "srgb.icc").string(), "+profile", "*",
            (d / ("expected" + std::to_string(i) + ".png")).string()});
  }
  argv.insert(argv.end(), {"-o", (d / "plain.webp").string()});
  ASSERT_EQ(run(argv).status, 0);
  ASSERT_EQ(run({"webpmux", "-set", "icc", (d / "wide.icc").string(), (d / "plain.webp").string(),
                 "-o", (d / "wide.webp").string()})
                .status,
            0);
  const fs::path out = d / "out.gif";
  const Result r = run_morvex({"-i", (d / "wide.webp").string(), "-o", out.string(), "16", "16"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    const Result mae = run({"compare-im6.q16", "-metric", "MAE",
                            (d / ("expected" + std::to_string(frame) + ".png")).string(),
                            out.string() + "[" + std::to_string(frame) + "]", "null:"});
    EXPECT_LT(std::stod(mae.err.substr(mae.err.find('(') + 1)), 0.01) << mae.err;
  }
}

// A CMYK profile whose inks are lighter than the plain formula says (each channel of
// (1 - ink) x (1 - black) raised to 0.6), so that a JPEG read through it and one read
// without it differ.
cmsInt32Number light_inks(const cmsUInt16Number in[], cmsUInt16Number out[], void*) {
  const double k = 1 - in[3] / 65535.0;
  double rgb[3];
  for (int i = 0; i < 3; ++i) rgb[i] = std::pow((1 - in[i] / 65535.0) * k, 0.6);
  // sRGB to Lab through lcms2 itself, one colour at a time (a test, not a hot path).
  static cmsHTRANSFORM to_lab = [] {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile(), lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM t =
        cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_16, INTENT_PERCEPTUAL, 0);
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
    return t;
  }();
  cmsDoTransform(to_lab, rgb, out, 1);
  return TRUE;
}

cmsHPROFILE light_cmyk_profile() {
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(p, 4.3);
  cmsSetDeviceClass(p, cmsSigColorSpaceClass);
  cmsSetColorSpace(p, cmsSigCmykData);
  cmsSetPCS(p, cmsSigLabData);
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(clut, light_inks, nullptr, 0);
  // The shape a lutAtoB tag holds: curves (here straight), the table, curves.
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  cmsPipelineInsertStage(lut, cmsAT_END, clut);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsWriteTag(p, cmsSigAToB0Tag, lut);
  cmsPipelineFree(lut);
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(text, "en", "US", "light inks");
  cmsWriteTag(p, cmsSigProfileDescriptionTag, text);
  cmsMLUfree(text);
  return p;
}

TEST(MorvexColour, CmykJpegThroughItsProfile) {
  TempDir d;
  save_profile(light_cmyk_profile(), d / "cmyk.icc");
  save_profile(cmsCreate_sRGBProfile(), d / "srgb.icc");
  const fs::path in = d / "cmyk.jpg";
  magick({"-size", "32x32", "gradient:orange-navy", "-colorspace", "CMYK", "-profile",
          (d / "cmyk.icc").string(), "-quality", "95", in.string()});
  ASSERT_EQ(identify("%[colorspace]", in.string()), "CMYK");
  ASSERT_NE(identify("%[profile:icc]", in.string()), "");
  // As a colour-managed reader shows it, and as the plain formula gives it.
  magick({in.string(), "-profile", (d / "srgb.icc").string(), "+profile", "*",
          (d / "expected.png").string()});
  magick({in.string(), "+profile", "*", "-colorspace", "sRGB", (d / "plain.png").string()});
  auto mae = [&](const fs::path& a, const fs::path& b) {
    const Result r = run({"compare-im6.q16", "-metric", "MAE", a.string(), b.string(), "null:"});
    return std::stod(r.err.substr(r.err.find('(') + 1));
  };
  ASSERT_GT(mae(d / "expected.png", d / "plain.png"), 0.05) << "the profile makes no difference";
  for (const char* ext : {"png", "bmp"}) {
    SCOPED_TRACE(ext);
    const fs::path out = d / (std::string("out.") + ext);
    const Result r = run_morvex({"-i", in.string(), "-o", out.string(), "32", "32"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(mae(d / "expected.png", out), 0.01);
    // The CMYK profile is spent: it does not describe the RGB output.
    EXPECT_EQ(identify("%[profile:icc]", out.string()), "");
  }
}

// A HEIC or AVIF written by libheif from RGB samples of `bits` bits (`rgb`, w x h), with
// the colour description given: in a colour box, or (`colour_box` false) only in the
// coded stream, as libheif's HEVC encoder also writes it there.
struct HeifFixture {
  int primaries = 1, transfer = 13, matrix = 6;
  bool full_range = true;
  bool colour_box = true;
  bool avif = false;
  int bits = 8;
};

void write_heif(const fs::path& p, const HeifFixture& f, int w, int h,
                const std::vector<uint16_t>& rgb) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(
                context, f.avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder)
                .code,
            heif_error_Ok);
  heif_encoder_set_lossy_quality(encoder, 95);
  // 10-bit AVIF as 4:2:2: libaom 3.6 asserts on 10-bit 4:2:0 and 4:4:4 through libheif.
  heif_encoder_set_parameter_string(encoder, "chroma",
                                    f.bits == 8 ? "444"
                                    : f.avif    ? "422"
                                                : "420");
  heif_image* image = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB,
                    f.bits > 8 ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB,
                    &image);
  heif_image_add_plane(image, heif_channel_interleaved, w, h, f.bits);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < 3 * w; ++i) {
      const uint16_t v = rgb[size_t(y) * size_t(3 * w) + size_t(i)];
      if (f.bits > 8) {
        plane[y * stride + 2 * i] = uint8_t(v & 0xFF);
        plane[y * stride + 2 * i + 1] = uint8_t(v >> 8);
      } else {
        plane[y * stride + i] = uint8_t(v);
      }
    }
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  heif_nclx_color_profile_set_color_primaries(nclx, uint16_t(f.primaries));
  heif_nclx_color_profile_set_transfer_characteristics(nclx, uint16_t(f.transfer));
  heif_nclx_color_profile_set_matrix_coefficients(nclx, uint16_t(f.matrix));
  nclx->full_range_flag = f.full_range;
  heif_image_set_nclx_color_profile(image, nclx);
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->output_nclx_profile = nclx;
  options->macOS_compatibility_workaround_no_nclx_profile = f.colour_box ? 0 : 1;
  const heif_error e = heif_context_encode_image(context, image, encoder, options, nullptr);
  ASSERT_EQ(e.code, heif_error_Ok) << e.message;
  ASSERT_EQ(heif_context_write_to_file(context, p.c_str()).code, heif_error_Ok);
  heif_encoding_options_free(options);
  heif_nclx_color_profile_free(nclx);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  const std::string bytes = read_bytes(p);
  ASSERT_EQ(bytes.find("colr") != std::string::npos, f.colour_box) << p;
}

// The PSNR of `b` against `a` in dB, ImageMagick's figure ("inf" for the same pixels).
double psnr(const fs::path& a, const fs::path& b) {
  const Result r = run({"compare-im6.q16", "-metric", "PSNR", a.string(), b.string(), "null:"});
  return r.err.rfind("inf", 0) == 0 ? 1e9 : std::stod(r.err);
}

// A HEIC whose range and matrix are stated only in its HEVC stream (as phones and
// libheif's own example write them) comes out as libheif's own decoder and conversion
// show it, not read as full-range BT.601; so does one whose colour box states them.
TEST(MorvexColour, HeifRangeAndMatrixFromTheCodedStream) {
  TempDir d;
  const int w = 96, h = 64;
  std::vector<uint16_t> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t at = (size_t(y) * w + size_t(x)) * 3;
      rgb[at] = uint16_t(255 * x / (w - 1));
      rgb[at + 1] = uint16_t(255 * y / (h - 1));
      rgb[at + 2] = uint16_t((x * 7 + y * 3) % 256);
    }
  struct Case {
    std::string what;
    HeifFixture fixture;
  };
  const std::vector<Case> table = {
      {"limited range, BT.709", {1, 13, 1, false, false}},
      {"limited range, BT.601", {1, 13, 6, false, false}},
      {"full range, BT.709", {1, 13, 1, true, false}},
      {"limited range, BT.709, 10 bits", {1, 13, 1, false, false, false, 10}},
      // The same sums where a colour box says them.
      {"colour box: limited range, BT.709", {1, 13, 1, false, true}},
      {"colour box: limited range, BT.2020", {1, 13, 9, false, true}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    std::vector<uint16_t> samples = rgb;
    if (c.fixture.bits > 8)
      for (uint16_t& v : samples) v = uint16_t(v * 1023 / 255);
    const fs::path in = d / "in.heic", expected = d / "expected.png", out = d / "out.png";
    write_heif(in, c.fixture, w, h, samples);
    ASSERT_EQ(run({"heif-convert", in.string(), expected.string()}).status, 0);
    const Result r =
        run_morvex({"-i", in.string(), "-o", out.string(), std::to_string(w), std::to_string(h)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(psnr(expected, out), 45);
  }
}

// The sRGB a colour-managed viewer shows for 8-bit `rgb` in Display P3 (its primaries,
// sRGB's curve), by lcms2.
std::vector<int> srgb_from_p3(const std::vector<int>& rgb) {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE p3{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE from = cmsCreateRGBProfile(&d65, &p3, curves), to = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t =
      cmsCreateTransform(from, TYPE_RGB_DBL, to, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  const double in[3] = {rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0};
  double o[3];
  cmsDoTransform(t, in, o, 1);
  cmsDeleteTransform(t);
  cmsCloseProfile(from);
  cmsCloseProfile(to);
  cmsFreeToneCurve(curve);
  std::vector<int> v(3);
  for (int i = 0; i < 3; ++i) v[size_t(i)] = int(std::lround(255 * std::clamp(o[i], 0.0, 1.0)));
  return v;
}

// Patches of 16 x 16 pixels side by side, each one colour of `bits` bits.
std::vector<uint16_t> patches(const std::vector<std::vector<int>>& colours) {
  const size_t w = 16 * colours.size();
  std::vector<uint16_t> rgb(w * 16 * 3);
  for (size_t y = 0; y < 16; ++y)
    for (size_t x = 0; x < w; ++x)
      for (size_t c = 0; c < 3; ++c) rgb[(y * w + x) * 3 + c] = uint16_t(colours[x / 16][c]);
  return rgb;
}

void expect_near_colour(const std::vector<int>& got, const std::vector<int>& want, int tolerance) {
  for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << "channel " << c;
}

// HEIC and AVIF in Display P3 (as phones write them): a type that holds an ICC profile
// gets one that says Display P3, the samples as they are; one that holds none gets the
// colours converted to sRGB. An sRGB description changes nothing.
TEST(MorvexColour, HeifPrimariesOtherThanSrgbShownAsTheyAre) {
  TempDir d;
  save_profile(cmsCreate_sRGBProfile(), d / "srgb.icc");
  const std::vector<std::vector<int>> colours = {{200, 60, 60}, {40, 180, 40}, {70, 90, 210}};
  for (const bool avif : {false, true})
    for (const int primaries : {12, 1}) {
      SCOPED_TRACE(std::string(avif ? "AVIF" : "HEIC") + ", primaries " +
                   std::to_string(primaries));
      HeifFixture f;
      f.primaries = primaries;
      f.avif = avif;
      const fs::path in = d / (avif ? "in.avif" : "in.heic");
      write_heif(in, f, 48, 16, patches(colours));
      const fs::path bmp = d / "out.bmp", png = d / "out.png", shown = d / "shown.png";
      for (const fs::path& out : {bmp, png}) {
        const Result r = run_morvex({"-i", in.string(), "-o", out.string(), "48", "16"});
        ASSERT_EQ(r.status, 0) << r.err;
      }
      if (primaries == 1) {
        EXPECT_EQ(identify("%[profile:icc]", png.string()), "");
      } else {
        // The PNG as a colour-managed viewer shows it.
        ASSERT_NE(identify("%[profile:icc]", png.string()), "");
        magick(
            {png.string(), "-profile", (d / "srgb.icc").string(), "+profile", "*", shown.string()});
      }
      for (size_t i = 0; i < colours.size(); ++i) {
        SCOPED_TRACE(i);
        const int x = int(16 * i + 8);
        const std::vector<int> want = primaries == 1 ? colours[i] : srgb_from_p3(colours[i]);
        expect_near_colour(samples(bmp, x, 8), want, 3);
        expect_near_colour(samples(png, x, 8), colours[i], 3);  // as stored
        if (primaries != 1) expect_near_colour(samples(shown, x, 8), want, 3);
      }
    }
}

// SMPTE ST 2084's signal for a luminance in cd/m^2, and sRGB's 8-bit level for linear
// light in [0, 1].
double pq_signal(double nits) {
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096,
               c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
  const double y = std::pow(nits / 10000, m1);
  return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}
int srgb8(double linear) {
  return int(std::lround(srgb_from_linear(std::clamp(linear, 0.0, 1.0))));
}

// HDR HEIC and AVIF (PQ and HLG, BT.2020) come out in sRGB, tone-mapped: light up to
// about 100 cd/m^2 as it is against the reference white of 203 cd/m^2 (sRGB's white),
// brighter light rolled off so that 1000 cd/m^2 reaches white, and BT.2020's colours
// taken to sRGB's.
TEST(MorvexColour, HdrHeifToneMappedToSrgb) {
  TempDir d;
  auto code = [](double signal) { return int(std::lround(signal * 1023)); };
  auto grey = [](int v) { return std::vector<int>{v, v, v}; };
  // BT.2020's red at 100 cd/m^2 in sRGB: linear light 100/203 through the matrix's first
  // column (1.6605, -0.1246, -0.0182), the negatives clipped.
  const std::vector<int> red_in_srgb = {srgb8(1.6605 * 100 / 203), 0, 0};
  struct Case {
    std::string what;
    bool avif;
    int transfer;
    std::vector<std::vector<int>> colours;  // 10-bit signals
    std::vector<std::vector<int>> want;     // sRGB, 8 bits
    bool colour_box = true;                 // else described in the HEVC stream alone
  };
  const int white_203 = -1;  // checked apart: the reference white, near but below white
  const std::vector<Case> table = {
      {"PQ HEIC",
       false,
       16,
       {grey(code(pq_signal(50))),
        grey(code(pq_signal(203))),
        grey(code(pq_signal(1000))),
        {code(pq_signal(100)), 0, 0}},
       {grey(srgb8(50 / 203.0)), grey(white_203), grey(255), red_in_srgb}},
      {"PQ AVIF",
       true,
       16,
       {grey(code(pq_signal(50))),
        grey(code(pq_signal(203))),
        grey(code(pq_signal(1000))),
        {code(pq_signal(100)), 0, 0}},
       {grey(srgb8(50 / 203.0)), grey(white_203), grey(255), red_in_srgb}},
      {"PQ HEIC described in its stream alone",
       false,
       16,
       {grey(code(pq_signal(50))),
        grey(code(pq_signal(203))),
        grey(code(pq_signal(1000))),
        {code(pq_signal(100)), 0, 0}},
       {grey(srgb8(50 / 203.0)), grey(white_203), grey(255), red_in_srgb},
       false},
      // HLG on its 1000 cd/m^2 reference display: a signal of 0.5 is 50.6 cd/m^2, 0.75 is
      // 203 (the reference white), 1 is 1000.
      {"HLG HEIC",
       false,
       18,
       {grey(code(0.5)), grey(code(0.75)), grey(code(1.0))},
       {grey(srgb8(50.6 / 203)), grey(white_203), grey(255)}},
  };
  std::vector<int> whites;
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    HeifFixture f;
    f.primaries = 9;
    f.transfer = c.transfer;
    f.matrix = 9;
    f.full_range = false;
    f.avif = c.avif;
    f.bits = 10;
    f.colour_box = c.colour_box;
    const fs::path in = d / (c.avif ? "in.avif" : "in.heic");
    const int w = int(16 * c.colours.size());
    write_heif(in, f, w, 16, patches(c.colours));
    for (const char* ext : {"bmp", "png"}) {
      SCOPED_TRACE(ext);
      const fs::path out = d / (std::string("out.") + ext);
      const Result r = run_morvex({"-i", in.string(), "-o", out.string(), std::to_string(w), "16"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(identify("%[profile:icc]", out.string()), "");
      for (size_t i = 0; i < c.colours.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<int> got = samples(out, int(16 * i + 8), 8);
        if (c.want[i][0] == white_203) {
          EXPECT_GT(got[0], srgb8(0.6));
          EXPECT_LT(got[0], srgb8(0.9));
          whites.push_back(got[0]);
        } else {
          expect_near_colour(got, c.want[i], 3);
        }
      }
    }
  }
  // The reference white is the same light in PQ and in HLG.
  ASSERT_FALSE(whites.empty());
  const auto [low, high] = std::minmax_element(whites.begin(), whites.end());
  EXPECT_LE(*high - *low, 3);
}

// A CMYK JPEG XL: its cyan, magenta and yellow as the colour channels, its black as an
// extra channel (0 for full ink, as JPEG XL stores both), its CMYK profile, lossless.
void write_cmyk_jxl(const fs::path& p, const std::string& icc, uint32_t w, uint32_t h,
                    const std::vector<uint8_t>& cmy, const std::vector<uint8_t>& black) {
  JxlEncoder* e = JxlEncoderCreate(nullptr);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = w;
  info.ysize = h;
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  info.num_extra_channels = 1;
  info.uses_original_profile = JXL_TRUE;
  ASSERT_EQ(JxlEncoderSetBasicInfo(e, &info), JXL_ENC_SUCCESS);
  JxlExtraChannelInfo channel;
  JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_BLACK, &channel);
  channel.bits_per_sample = 8;
  ASSERT_EQ(JxlEncoderSetExtraChannelInfo(e, 0, &channel), JXL_ENC_SUCCESS);
  ASSERT_EQ(JxlEncoderSetICCProfile(e, reinterpret_cast<const uint8_t*>(icc.data()), icc.size()),
            JXL_ENC_SUCCESS);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(e, nullptr);
  JxlEncoderSetFrameLossless(settings, JXL_TRUE);
  const JxlPixelFormat three{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0},
      one{1, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  ASSERT_EQ(JxlEncoderAddImageFrame(settings, &three, cmy.data(), cmy.size()), JXL_ENC_SUCCESS);
  ASSERT_EQ(JxlEncoderSetExtraChannelBuffer(settings, &one, black.data(), black.size(), 0),
            JXL_ENC_SUCCESS);
  JxlEncoderCloseInput(e);
  std::string out(icc.size() + 65536, '\0');
  uint8_t* next = reinterpret_cast<uint8_t*>(out.data());
  size_t left = out.size();
  ASSERT_EQ(JxlEncoderProcessOutput(e, &next, &left), JXL_ENC_SUCCESS);
  out.resize(out.size() - left);
  JxlEncoderDestroy(e);
  write_bytes(p, out);
}

// A CMYK JPEG XL prints its black: its inks become RGB through its profile, the black
// with them, as a CMYK JPEG's do.
TEST(MorvexColour, CmykJxlThroughItsProfileWithItsBlack) {
  TempDir d;
  save_profile(light_cmyk_profile(), d / "cmyk.icc");
  const std::string icc = read_bytes(d / "cmyk.icc");
  // Patches of (cyan, magenta, yellow, black) as stored: black alone, inks alone, both.
  const std::vector<std::vector<uint8_t>> inks = {
      {255, 255, 255, 128}, {200, 255, 100, 255}, {200, 255, 100, 60}, {255, 255, 255, 0}};
  const uint32_t w = uint32_t(16 * inks.size()), h = 16;
  std::vector<uint8_t> cmy, black;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const std::vector<uint8_t>& c = inks[x / 16];
      cmy.insert(cmy.end(), c.begin(), c.begin() + 3);
      black.push_back(c[3]);
    }
  const fs::path in = d / "cmyk.jxl";
  write_cmyk_jxl(in, icc, w, h, cmy, black);
  // As the profile prints them (lcms2, inverted samples), in sRGB.
  cmsHPROFILE from = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  cmsHPROFILE to = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_CMYK_8_REV, to, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  ASSERT_NE(t, nullptr);
  for (const char* ext : {"png", "bmp"}) {
    SCOPED_TRACE(ext);
    const fs::path out = d / (std::string("out.") + ext);
    const Result r =
        run_morvex({"-i", in.string(), "-o", out.string(), std::to_string(w), std::to_string(h)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(identify("%[profile:icc]", out.string()), "");
    for (size_t i = 0; i < inks.size(); ++i) {
      SCOPED_TRACE(i);
      uint8_t rgb[3];
      cmsDoTransform(t, inks[i].data(), rgb, 1);
      expect_near_colour(samples(out, int(16 * i + 8), 8), {rgb[0], rgb[1], rgb[2]}, 2);
    }
  }
  cmsDeleteTransform(t);
  cmsCloseProfile(from);
  cmsCloseProfile(to);
}

// An AV1 picture of two spatial layers, as libaom codes them: the base at half the size,
// grey of luma `base_luma`, and above it the whole size, grey of luma `top_luma`. The
// OBUs of both, temporal delimiters left out (an AVIF item holds none).
std::string two_layer_av1(int w, int h, int base_luma, int top_luma) {
  aom_codec_iface_t* iface = aom_codec_av1_cx();
  aom_codec_enc_cfg_t cfg;
  aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_GOOD_QUALITY);
  cfg.g_w = unsigned(w);
  cfg.g_h = unsigned(h);
  cfg.g_timebase = {1, 30};
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = AOM_Q;
  cfg.g_threads = 1;
  aom_codec_ctx_t codec;
  if (aom_codec_enc_init(&codec, iface, &cfg, 0) != AOM_CODEC_OK) return {};
  aom_codec_control(&codec, AOME_SET_CQ_LEVEL, 10);
  aom_codec_control(&codec, AOME_SET_CPUUSED, 6);
  aom_codec_control(&codec, AOME_SET_NUMBER_SPATIAL_LAYERS, 2);
  aom_image_t image;
  aom_img_alloc(&image, AOM_IMG_FMT_I420, unsigned(w), unsigned(h), 16);
  std::string obus;
  for (int layer = 0; layer < 2; ++layer) {
    std::memset(image.planes[0], layer ? top_luma : base_luma, size_t(image.stride[0]) * h);
    for (int p = 1; p < 3; ++p) std::memset(image.planes[p], 128, size_t(image.stride[p]) * h / 2);
    aom_codec_control(&codec, AOME_SET_SPATIAL_LAYER_ID, layer);
    aom_scaling_mode_t mode = {layer ? AOME_NORMAL : AOME_ONETWO,
                               layer ? AOME_NORMAL : AOME_ONETWO};
    aom_codec_control(&codec, AOME_SET_SCALEMODE, &mode);
    if (aom_codec_encode(&codec, &image, 0, 1, layer == 0 ? AOM_EFLAG_FORCE_KF : 0) != AOM_CODEC_OK)
      return {};
    aom_codec_iter_t it = nullptr;
    while (const aom_codec_cx_pkt_t* packet = aom_codec_get_cx_data(&codec, &it))
      if (packet->kind == AOM_CODEC_CX_FRAME_PKT)
        obus.append(static_cast<const char*>(packet->data.frame.buf), packet->data.frame.sz);
  }
  aom_img_free(&image);
  aom_codec_destroy(&codec);
  // Each OBU: its header (and extension), a LEB128 size, the payload; type 2 is a
  // temporal delimiter.
  std::string kept;
  for (size_t at = 0; at < obus.size();) {
    const uint8_t head = uint8_t(obus[at]);
    size_t p = at + 1 + ((head & 4) ? 1 : 0), size = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t byte = uint8_t(obus[p++]);
      size |= size_t(byte & 0x7F) << shift;
      if (!(byte & 0x80)) break;
    }
    if (((head >> 3) & 15) != 2) kept += obus.substr(at, p + size - at);
    at = p + size;
  }
  return kept;
}

std::string be(uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s += char((v >> (8 * i)) & 0xFF);
  return s;
}
std::string box(const std::string& type, const std::string& body) {
  return be(8 + body.size(), 4) + type + body;
}
std::string full_box(const std::string& type, int version, const std::string& body) {
  return box(type, be(uint64_t(version) << 24, 4) + body);
}

// A still AVIF of one AV1 item holding `data`, its size property `w` x `h`, and, where
// given (>= 0), an operating point (a1op) and a layer (lsel), both marked essential.
std::string layered_avif(const std::string& data, int w, int h, int operating_point, int layer) {
  auto meta = [&](uint64_t data_at) {
    std::string properties = box("av1C", std::string("\x81\x00\x0C\x00", 4)) +
                             full_box("ispe", 0, be(uint64_t(w), 4) + be(uint64_t(h), 4));
    std::string associations = "\x81\x82";  // essential: av1C (1); ispe (2)
    int index = 2;
    if (operating_point >= 0) {
      properties += box("a1op", be(uint64_t(operating_point), 1));
      associations += char(0x80 | ++index);
    }
    if (layer >= 0) {
      properties += box("lsel", be(uint64_t(layer), 2));
      associations += char(0x80 | ++index);
    }
    return full_box(
        "meta", 0,
        full_box("hdlr", 0, be(0, 4) + "pict" + std::string(13, '\0')) +
            full_box("pitm", 0, be(1, 2)) +
            // Offsets and lengths of 4 bytes; one item, one extent.
            full_box("iloc", 0,
                     std::string("\x44\x00", 2) + be(1, 2) + be(1, 2) + be(0, 2) + be(1, 2) +
                         be(data_at, 4) + be(data.size(), 4)) +
            full_box("iinf", 0,
                     be(1, 2) + full_box("infe", 2, be(1, 2) + be(0, 2) + "av01" + '\0')) +
            box("iprp",
                box("ipco", properties) +
                    full_box("ipma", 0,
                             be(1, 4) + be(1, 2) + be(associations.size(), 1) + associations)));
  };
  const std::string ftyp = box("ftyp", "avif" + be(0, 4) + "avifmif1miaf");
  const uint64_t data_at = ftyp.size() + meta(0).size() + 8;
  return ftyp + meta(data_at) + box("mdat", data);
}

// A layered AVIF shows the layer it selects: the highest where it names none (or names
// all, 0xFFFF), the base where its lsel says so and its size property is the base's.
TEST(MorvexColour, LayeredAvifShowsTheLayerItSelects) {
  TempDir d;
  const int w = 64, h = 48, base_luma = 60, top_luma = 200;
  const std::string data = two_layer_av1(w, h, base_luma, top_luma);
  ASSERT_FALSE(data.empty());
  // Limited range, as the stream says: luma 16 to 235 stretched to 0 to 255.
  auto grey = [](int luma) { return int(std::lround((luma - 16) * 255.0 / 219)); };
  struct Case {
    std::string what;
    int operating_point, layer, w, h, luma;
  };
  const std::vector<Case> table = {
      {"no selection: the highest layer", -1, -1, w, h, top_luma},
      {"operating point 0, every layer", 0, 0xFFFF, w, h, top_luma},
      {"the base layer selected", -1, 0, w / 2, h / 2, base_luma},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    const fs::path in = d / "layered.avif", out = d / "out.png";
    write_bytes(in, layered_avif(data, c.w, c.h, c.operating_point, c.layer));
    const Result size = run_morvex({"--size", in.string()});
    EXPECT_EQ(size.out, std::to_string(c.w) + " " + std::to_string(c.h) + "\n");
    const Result r = run_morvex(
        {"-i", in.string(), "-o", out.string(), std::to_string(c.w), std::to_string(c.h)});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_near_colour(samples(out, c.w / 2, c.h / 2), std::vector<int>(3, grey(c.luma)), 4);
  }
}

}  // namespace
