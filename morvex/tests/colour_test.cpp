// Colours as the picture is shown: a PNG whose gAMA says its samples are not sRGB, and a
// picture with an ICC profile written to a type that holds none, come out in sRGB with
// the colours a colour-managed viewer shows for the original.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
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

}  // namespace
