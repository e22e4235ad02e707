#include "pipeline.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "exif.h"
#include "sink.h"

namespace morvex {

std::optional<FileType> type_from_name(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(base.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  for (const Codec& c : codecs()) {
    if (!c.write) continue;
    const std::string_view names = c.extensions;
    for (size_t at = 0; at < names.size();) {
      const size_t end = std::min(names.find(' ', at), names.size());
      if (names.substr(at, end - at) == ext) return c.type;
      at = end + 1;
    }
  }
  return std::nullopt;
}

const char* type_name(FileType type) {
  return codec_for(type).name;
}

QualityRange quality_range(FileType type) {
  return codec_for(type).quality;
}

Profile profile_for(const Profile& profile, int channels) {
  // The header's colour space field, at byte 16.
  const char* wanted = channels <= 2 ? "GRAY" : "RGB ";
  if (profile.size() < 132 || profile.size() > (size_t{4} << 20) ||
      std::memcmp(profile.data() + 16, wanted, 4) != 0)
    return {};
  return profile;
}

void check_decoded(const Layout& layout, const char* what, const Budget& budget) {
  check_picture_size(layout.width, layout.height, what);
  if (layout.channels < 1 || layout.channels > 4 || (layout.depth != 8 && layout.depth != 16))
    fail_read(std::string(what) + " picture has " + std::to_string(layout.channels) +
              " channels of " + std::to_string(layout.depth) + " bits, which morvex cannot use");
  if (layout.row_bytes() > budget.left())
    fail_read(std::string(what) + " picture needs more than the " +
              std::to_string(kBufferBudget >> 20) + " MiB morvex allows itself");
}

namespace {

// An animation whose frames pass the gate as they are made.
class GatedAnimation final : public Animation {
 public:
  GatedAnimation(std::unique_ptr<Animation> frames, const Layout& first, const char* what)
      : frames_(std::move(frames)), width_(first.width), height_(first.height), what_(what) {
    first_duration_ms = frames_->first_duration_ms;
    loop_count = frames_->loop_count;
  }

  Rows next_frame(int& duration_ms, Budget& budget) override {
    Rows frame = frames_->next_frame(duration_ms, budget);
    if (!frame) return frame;
    const Layout& l = frame->layout();
    check_decoded(l, what_, budget);
    if (l.width != width_ || l.height != height_)
      fail_read(std::string(what_) + " animation has a frame of " + std::to_string(l.width) + "x" +
                std::to_string(l.height) + " on a canvas of " + std::to_string(width_) + "x" +
                std::to_string(height_));
    return frame;
  }

 private:
  std::unique_ptr<Animation> frames_;
  uint32_t width_, height_;
  const char* what_;
};

}  // namespace

Picture gated(Picture picture, const char* what, const Budget& budget) {
  if (!picture.rows) fail_read(std::string(what) + " picture has no rows");
  check_decoded(picture.rows->layout(), what, budget);
  if (picture.animation)
    picture.animation = std::make_unique<GatedAnimation>(std::move(picture.animation),
                                                         picture.rows->layout(), what);
  return picture;
}

void save(RowSource& rows, FileType type, int quality, const Metadata& metadata, Sink& sink,
          Budget& budget, Animation* animation, const FrameStages& frame_stages) {
  const Codec& codec = codec_for(type);
  if (!codec.write) fail_write(std::string("morvex does not write ") + codec.title);
  const Profile kept =
      codec.keeps_profile ? profile_for(metadata.profile, rows.layout().channels) : Profile{};
  WriteSettings settings;
  settings.quality = quality;
  settings.profile = kept;
  if (codec.keeps_exif) settings.exif = metadata.exif;
  if (animation && codec.keeps_frames) {
    // Each frame's decoding and scaling buffers are freed before the next is made, so each
    // may use what the budget has left; the animation and the writer count what they keep.
    settings.next_frame = [animation, &frame_stages, &budget,
                           frame = std::shared_ptr<RowSource>()](int& duration_ms) mutable {
      frame.reset();
      Budget scratch(budget.left());
      if (Rows next = animation->next_frame(duration_ms, scratch))
        frame = frame_stages ? frame_stages(std::move(next), scratch) : std::move(next);
      return frame.get();
    };
    settings.first_duration_ms = animation->first_duration_ms;
    settings.loop_count = animation->loop_count;
  }
  codec.write(rows, settings, sink, budget);
}

namespace {

// The colour stage: a picture's rows in sRGB, where its file says they are in other
// colours: through its ICC profile when the output cannot carry that profile along,
// else through its gamma and primaries. Conversion happens before scaling, which takes
// its samples to be sRGB. Decided once, from the first frame, and the same for every
// later frame of an animation.
class ToSrgb {
 public:
  ToSrgb(const Picture& picture, bool output_keeps_profile)
      : profile_(picture.profile), encoding_(picture.encoding), keep_(output_keeps_profile) {}

  // Sets *profile_spent when the rows were converted through the profile, which then no
  // longer describes them.
  Rows operator()(Rows rows, Budget& budget, bool* profile_spent = nullptr) const {
    if (!profile_.empty()) {
      if (keep_) return rows;
      bool converted = false;
      const Profile usable = profile_for(profile_, rows->layout().channels);
      rows = srgb_from_profile(std::move(rows), usable, budget, &converted);
      if (profile_spent) *profile_spent = converted;
      return rows;
    }
    return srgb_from_encoding(std::move(rows), encoding_, budget);
  }

 private:
  Profile profile_;
  Encoding encoding_;
  bool keep_;
};

}  // namespace

void convert(Bytes in, const Job& job, Sink& out, Budget& budget) {
  // W x H is the size as shown: a picture turned by a quarter is scaled to H x W as
  // stored, then turned.
  Picture picture = open_picture(in, job.width, job.height, budget);
  const Codec& codec = codec_for(job.type);
  const Wanted stored = Wanted{job.width, job.height}.stored(picture.orientation);
  const ToSrgb to_srgb(picture, codec.keeps_profile);
  bool profile_spent = false;
  Rows rows = to_srgb(std::move(picture.rows), budget, &profile_spent);
  if (profile_spent) picture.profile.clear();
  rows = shrink(prefetch(std::move(rows), budget), stored.width, stored.height, budget);
  rows = prefetch(std::move(rows), budget);
  rows = orient(std::move(rows), picture.orientation, budget);
  if (!codec.keeps_alpha) rows = flatten(std::move(rows));
  Metadata metadata;
  metadata.profile = std::move(picture.profile);
  // The rows are upright now, job.width x job.height.
  if (codec.keeps_exif && !picture.exif.empty())
    metadata.exif = exif_for_output(picture.exif, job.width, job.height);
  const int orientation = picture.orientation;
  const FrameStages frame_stages = [&](Rows frame, Budget& frame_budget) {
    frame =
        shrink(to_srgb(std::move(frame), frame_budget), stored.width, stored.height, frame_budget);
    frame = orient(std::move(frame), orientation, frame_budget);
    if (!codec.keeps_alpha) frame = flatten(std::move(frame));
    return frame;
  };
  save(*rows, job.type, job.quality, metadata, out, budget, picture.animation.get(), frame_stages);
  out.check();
}

std::vector<uint8_t> convert_bytes(Bytes in, const Job& job) {
  Budget budget;
  MemorySink out;
  convert(in, job, out, budget);
  return out.take();
}

}  // namespace morvex
