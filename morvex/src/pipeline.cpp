#include "pipeline.h"

#include <algorithm>
#include <cstring>
#include <string>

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

void save(RowSource& rows, FileType type, int quality, const Profile& profile, Sink& sink,
          Budget& budget, Animation* animation) {
  const Codec& codec = codec_for(type);
  if (!codec.write) fail_write(std::string("morvex does not write ") + codec.title);
  const Profile kept =
      codec.keeps_profile ? profile_for(profile, rows.layout().channels) : Profile{};
  WriteSettings settings;
  settings.quality = quality;
  settings.profile = kept;
  if (animation && codec.keeps_frames) {
    const uint32_t w = rows.layout().width, h = rows.layout().height;
    // Each frame's decoding and scaling buffers are freed before the next is made, so each
    // may use what the budget has left; the animation and the writer count what they keep.
    settings.next_frame = [animation, w, h, &budget,
                           frame = std::shared_ptr<RowSource>()](int& duration_ms) mutable {
      frame.reset();
      Budget scratch(budget.left());
      if (Rows next = animation->next_frame(duration_ms, scratch))
        frame = shrink(std::move(next), w, h, scratch);
      return frame.get();
    };
    settings.first_duration_ms = animation->first_duration_ms;
    settings.loop_count = animation->loop_count;
  }
  codec.write(rows, settings, sink, budget);
}

namespace {

// The picture's rows in sRGB, where its file says they are in other colours: through
// its ICC profile when the output cannot carry that profile along (the profile is then
// spent), else through its gamma and primaries. Conversion happens before scaling, which
// takes its samples to be sRGB.
Rows to_srgb(Picture& picture, bool output_keeps_profile, Budget& budget) {
  if (!picture.profile.empty()) {
    if (output_keeps_profile) return std::move(picture.rows);
    bool converted = false;
    const Profile usable = profile_for(picture.profile, picture.rows->layout().channels);
    Rows rows = srgb_from_profile(std::move(picture.rows), usable, budget, &converted);
    if (converted) picture.profile.clear();
    return rows;
  }
  return srgb_from_encoding(std::move(picture.rows), picture.encoding, budget);
}

}  // namespace

void convert(Bytes in, const Job& job, Sink& out, Budget& budget) {
  // W x H is the size as shown: a picture turned by a quarter is scaled to H x W as
  // stored, then turned.
  Picture picture = open_picture(in, job.width, job.height, budget);
  const Wanted stored = Wanted{job.width, job.height}.stored(picture.orientation);
  Rows rows = to_srgb(picture, codec_for(job.type).keeps_profile, budget);
  rows = shrink(prefetch(std::move(rows), budget), stored.width, stored.height, budget);
  rows = prefetch(std::move(rows), budget);
  rows = orient(std::move(rows), picture.orientation, budget);
  if (!codec_for(job.type).keeps_alpha) rows = flatten(std::move(rows));
  save(*rows, job.type, job.quality, picture.profile, out, budget, picture.animation.get());
  out.check();
}

std::vector<uint8_t> convert_bytes(Bytes in, const Job& job) {
  Budget budget;
  MemorySink out;
  convert(in, job, out, budget);
  return out.take();
}

}  // namespace morvex
