// JPEG XL writing through libjxl, opened when such a picture is written. Q 100 is
// lossless; below it Q maps to a distance (the encoder's measure of visible loss) as
// libjxl's own cjxl maps its quality: Q 90 is distance 1, visually lossless.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs.h"
#include "jxl_api.h"
#include "loaded.h"

namespace morvex {

float jxl_distance(int quality) {
  if (quality >= 30) return 0.1f + float(100 - quality) * 0.09f;
  return 6.4f + float(std::pow(2.5, (30 - quality) / 5.0)) / 6.25f;
}

void write_jxl(RowSource& rows, const WriteSettings& settings, Sink& sink, Budget& budget) {
  const JxlApi& api = jxl_api(Side::kWrite);
  const Layout& l = rows.layout();
  auto broken = [&](const char* why) {
    sink.check();
    fail_write(std::string("JPEG XL encoder: ") + why);
  };
  // The picture handed over whole, and the encoder's own frame of floats.
  budget.take(mul_size(mul_size(l.width, l.height), size_t(l.channels) * 5),
              "writing this JPEG XL");
  std::vector<uint8_t> pixels(l.row_bytes() * l.height);
  for (uint32_t y = 0; y < l.height; ++y)
    std::memcpy(&pixels[l.row_bytes() * y], rows.next_row(), l.row_bytes());

  struct Encoder {
    const JxlApi& api;
    JxlEncoder* e;
    ~Encoder() {
      if (e) api.JxlEncoderDestroy(e);
    }
  } enc{api, api.JxlEncoderCreate(nullptr)};
  if (!enc.e) throw std::bad_alloc();
  JxlEncoder* e = enc.e;
  JxlRunner runner(api);
  runner.fit(l.width, l.height);
  if (api.JxlEncoderSetParallelRunner(e, api.JxlResizableParallelRunner, runner.get()) !=
      JXL_ENC_SUCCESS)
    broken("cannot start its threads");
  const bool lossless = settings.quality >= 100;
  JxlBasicInfo info;
  api.JxlEncoderInitBasicInfo(&info);
  info.xsize = l.width;
  info.ysize = l.height;
  info.bits_per_sample = 8;
  info.num_color_channels = l.is_grey() ? 1 : 3;
  info.alpha_bits = l.has_alpha() ? 8 : 0;
  info.num_extra_channels = l.has_alpha() ? 1 : 0;
  // Lossless keeps the samples as they are; lossy works in its own colour space.
  info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
  if (api.JxlEncoderSetBasicInfo(e, &info) != JXL_ENC_SUCCESS) broken("bad size");
  bool described = false;
  if (!settings.profile.empty())
    described = api.JxlEncoderSetICCProfile(e, settings.profile.data(), settings.profile.size()) ==
                JXL_ENC_SUCCESS;
  if (!described) {
    JxlColorEncoding srgb;
    api.JxlColorEncodingSetToSRGB(&srgb, l.is_grey() ? JXL_TRUE : JXL_FALSE);
    if (api.JxlEncoderSetColorEncoding(e, &srgb) != JXL_ENC_SUCCESS) broken("bad colours");
  }
  if (!settings.exif.empty()) {
    // An Exif box: the offset of the TIFF header (0), then the block.
    std::vector<uint8_t> box(4, 0);
    box.insert(box.end(), settings.exif.begin(), settings.exif.end());
    if (api.JxlEncoderUseBoxes(e) != JXL_ENC_SUCCESS ||
        api.JxlEncoderAddBox(e, "Exif", box.data(), box.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
      broken("cannot add EXIF");
    api.JxlEncoderCloseBoxes(e);
  }
  JxlEncoderFrameSettings* frame = api.JxlEncoderFrameSettingsCreate(e, nullptr);
  if (!frame) throw std::bad_alloc();
  // Effort 5 of 9: most of the size that the slower efforts win, in a fraction of the time.
  api.JxlEncoderFrameSettingsSetOption(frame, JXL_ENC_FRAME_SETTING_EFFORT, 5);
  if (lossless) {
    if (api.JxlEncoderSetFrameLossless(frame, JXL_TRUE) != JXL_ENC_SUCCESS) broken("no lossless");
  } else if (api.JxlEncoderSetFrameDistance(frame, jxl_distance(settings.quality)) !=
             JXL_ENC_SUCCESS) {
    broken("bad quality");
  }
  const JxlPixelFormat format{uint32_t(l.channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  SignalsBlocked quiet;  // libjxl's pool threads run inside
  QuietStderr silent;
  if (api.JxlEncoderAddImageFrame(frame, &format, pixels.data(), pixels.size()) != JXL_ENC_SUCCESS)
    broken("cannot take the picture");
  api.JxlEncoderCloseInput(e);
  std::vector<uint8_t> out(size_t{1} << 16);
  for (;;) {
    uint8_t* next = out.data();
    size_t room = out.size();
    const JxlEncoderStatus status = api.JxlEncoderProcessOutput(e, &next, &room);
    sink.write(out.data(), out.size() - room);
    if (status == JXL_ENC_SUCCESS) break;
    if (status != JXL_ENC_NEED_MORE_OUTPUT) broken("failed");
    if (!sink.ok()) sink.check();
  }
  sink.check();
}

}  // namespace morvex
