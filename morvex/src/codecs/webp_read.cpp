// WebP through libwebp. A still picture is decoded straight to RGB(A), scaled down by
// libwebp while decoding where far more pixels than wanted are stored (as the JPEG reader
// shrinks in the DCT); its EXIF orientation and ICC profile come from the extended
// format's chunks. An animation gives its first frame, composited on its canvas, and
// its later frames to a writer that keeps them.
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "big_buffer.h"
#include "codecs.h"
#include "exif.h"
#include "parallel.h"

namespace morvex {

namespace {

struct Demuxer {
  WebPDemuxer* d;
  ~Demuxer() {
    if (d) WebPDemuxDelete(d);
  }
};

// The bytes of a metadata chunk ("EXIF", "ICCP"), or none.
Bytes chunk(WebPDemuxer* d, const char* name) {
  WebPChunkIterator it;
  if (!WebPDemuxGetChunk(d, name, 1, &it)) return {};
  const Bytes found(it.chunk.bytes, it.chunk.size);
  WebPDemuxReleaseChunkIterator(&it);
  return found;
}

// A still picture decoded a piece of the file at a time, so that its first rows go on to
// the scaler and the encoder while libwebp still decodes the rest.
class WebpStream final : public RowSource {
 public:
  WebpStream(Bytes bytes, const WebPDecoderConfig& config, const Layout& l, BigBytes pixels,
             ThreadLease lease)
      : bytes_(bytes), config_(config), pixels_(std::move(pixels)), lease_(std::move(lease)) {
    layout_ = l;
    config_.output.u.RGBA.rgba = pixels_.data();
    idec_ = WebPIDecode(nullptr, 0, &config_);
    if (!idec_) fail_read("broken WebP: cannot start the decoder");
  }
  ~WebpStream() override {
    WebPIDelete(idec_);
    WebPFreeDecBuffer(&config_.output);
  }
  WebpStream(const WebpStream&) = delete;
  WebpStream& operator=(const WebpStream&) = delete;

  const uint8_t* next_row() override {
    while (decoded_ <= row_) feed();
    return &pixels_[layout_.row_bytes() * row_++];
  }

 private:
  void feed() {
    constexpr size_t kPiece = size_t{64} << 10;
    if (at_ >= bytes_.size()) fail_read("broken WebP: cannot decode");
    const size_t n = std::min(kPiece, bytes_.size() - at_);
    const VP8StatusCode status = WebPIAppend(idec_, bytes_.data() + at_, n);
    at_ += n;
    // An allocation libwebp could not make (the process's data limit met) is said as such.
    if (status == VP8_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
    if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED)
      fail_read("broken WebP: cannot decode");
    int last_y = 0;
    if (WebPIDecGetRGB(idec_, &last_y, nullptr, nullptr, nullptr)) decoded_ = uint32_t(last_y);
    if (status == VP8_STATUS_OK) decoded_ = layout_.height;
  }

  Bytes bytes_;
  WebPDecoderConfig config_;
  BigBytes pixels_;
  ThreadLease lease_;  // the place libwebp's filtering thread holds
  WebPIDecoder* idec_ = nullptr;
  size_t at_ = 0;
  uint32_t decoded_ = 0, row_ = 0;
};

// A frame's longest time on screen: 24 bits of milliseconds.
constexpr uint32_t kMaxWebpDuration = 0xFFFFFF;

class WebpFrames final : public Animation {
 public:
  WebpFrames(Bytes bytes, const WebPAnimInfo& info, Budget& budget) {
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    options.use_threads = lease_.count() > 0;
    const WebPData data{bytes.data(), bytes.size()};
    // The decoder keeps two canvases of its own, and a lossless frame (at most the
    // canvas's size) is decoded whole as 32-bit ARGB before it is drawn on them.
    budget.take(mul_size(mul_size(info.canvas_width, info.canvas_height), 12),
                "this WebP animation");
    decoder_ = WebPAnimDecoderNew(&data, &options);
    if (!decoder_) fail_read("broken WebP: cannot decode its animation");
    layout_.width = info.canvas_width;
    layout_.height = info.canvas_height;
    layout_.channels = 4;
    loop_count = int(info.loop_count);
  }
  ~WebpFrames() override { WebPAnimDecoderDelete(decoder_); }

  // The next canvas, or null after the last.
  Rows next_frame(int& duration_ms, Budget& budget) override {
    if (!WebPAnimDecoderHasMoreFrames(decoder_)) return nullptr;
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder_, &canvas, &timestamp))
      fail_read("broken WebP: a frame of its animation cannot be decoded");
    // The decoder gives each frame's end time; its duration is the gap to the one before.
    // The sum of a long animation's durations passes what an int holds (each is at most
    // 24 bits), so the gap is taken modulo 2^32, which it never reaches.
    duration_ms = int(std::min<uint32_t>(uint32_t(timestamp) - shown_until_, kMaxWebpDuration));
    shown_until_ = uint32_t(timestamp);
    budget.take(mul_size(layout_.row_bytes(), layout_.height), "a frame of this WebP");
    std::vector<uint8_t> pixels(canvas, canvas + layout_.row_bytes() * layout_.height);
    return std::make_unique<HeldRows>(layout_, std::move(pixels));
  }

 private:
  ThreadLease lease_{1};  // the place libwebp's filtering thread holds
  WebPAnimDecoder* decoder_ = nullptr;
  Layout layout_;
  uint32_t shown_until_ = 0;
};

}  // namespace

Header read_webp_header(Bytes bytes) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK)
    fail_read("broken WebP: cannot read its header");
  Header h{uint32_t(f.width), uint32_t(f.height), 1};
  const WebPData data{bytes.data(), bytes.size()};
  Demuxer demux{WebPDemux(&data)};
  if (demux.d) {
    const Bytes exif = chunk(demux.d, "EXIF");
    if (!exif.empty()) h.orientation = exif_orientation(exif.data(), exif.size());
    if (f.has_animation) {
      h.width = WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_WIDTH);
      h.height = WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_HEIGHT);
    }
  }
  check_picture_size(h.width, h.height, "WebP");
  return h;
}

Picture read_webp(Bytes bytes, const Wanted& wanted, Budget& budget) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK)
    fail_read("broken WebP: cannot read its header");
  const WebPData data{bytes.data(), bytes.size()};
  Demuxer demux{WebPDemux(&data)};
  Picture picture;
  if (demux.d) {
    const Bytes exif = chunk(demux.d, "EXIF");
    if (!exif.empty()) picture.orientation = exif_orientation(exif.data(), exif.size());
    if (exif.size() <= kMaxExifBytes) picture.exif.assign(exif.begin(), exif.end());
    const Bytes icc = chunk(demux.d, "ICCP");
    picture.profile.assign(icc.begin(), icc.end());
  }
  if (f.has_animation) {
    if (!demux.d) fail_read("broken WebP: cannot read its animation");
    WebPAnimInfo info{};
    info.canvas_width = WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_WIDTH);
    info.canvas_height = WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_HEIGHT);
    info.loop_count = WebPDemuxGetI(demux.d, WEBP_FF_LOOP_COUNT);
    check_picture_size(info.canvas_width, info.canvas_height, "WebP");
    auto frames = std::make_unique<WebpFrames>(bytes, info, budget);
    int duration = 0;
    picture.rows = frames->next_frame(duration, budget);
    if (!picture.rows) fail_read("WebP animation holds no frame");
    frames->first_duration_ms = duration;
    picture.animation = std::move(frames);
    return picture;
  }
  check_picture_size(uint32_t(f.width), uint32_t(f.height), "WebP");
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) fail_read("broken WebP: cannot start the decoder");
  Layout l;
  l.width = uint32_t(f.width);
  l.height = uint32_t(f.height);
  l.channels = f.has_alpha ? 4 : 3;
  // Scaled while decoding to no less than twice the wanted size, which leaves the scaler
  // its room, when that saves at least half the pixels. libwebp's scaler averages areas
  // and aliases more than a JPEG's DCT shrink: at 1.4 times (the JPEG reader's room) a
  // 4096 x 4096 photo to 1024 lost 0.007 of luma SSIM; at twice it loses none and costs 4%.
  constexpr double kWebpRoom = 2.0;
  const Wanted want = wanted.stored(picture.orientation);
  const double scale = std::max(double(want.width) * kWebpRoom / l.width,
                                double(want.height) * kWebpRoom / l.height);
  if (want.width > 0 && want.height > 0 && scale <= 0.7) {
    l.width = std::max<uint32_t>(1, uint32_t(std::ceil(l.width * scale)));
    l.height = std::max<uint32_t>(1, uint32_t(std::ceil(l.height * scale)));
    config.options.use_scaling = 1;
    config.options.scaled_width = int(l.width);
    config.options.scaled_height = int(l.height);
  }
  ThreadLease lease(1);  // libwebp filters on one thread of its own, if a place is free
  config.options.use_threads = lease.count() > 0;
  // Our rows, and the copy of the file's bytes that libwebp's incremental decoder keeps.
  budget.take(mul_size(l.row_bytes(), l.height) + bytes.size(), "this WebP");
  // libwebp's lossless decoder holds the whole stored picture as 32-bit ARGB, and rows of
  // it twice more as caches, however small the rows it hands on are scaled.
  if (f.format == 2)
    budget.take(mul_size(mul_size(uint32_t(f.width), uint64_t(f.height) + 32), 4),
                "decoding this WebP");
  BigBytes pixels(l.row_bytes() * l.height);  // libwebp writes every byte
  config.output.colorspace = f.has_alpha ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels.data();
  config.output.u.RGBA.stride = int(l.row_bytes());
  config.output.u.RGBA.size = pixels.size();
  picture.rows =
      std::make_unique<WebpStream>(bytes, config, l, std::move(pixels), std::move(lease));
  return picture;
}

}  // namespace morvex
