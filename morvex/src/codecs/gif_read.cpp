// GIF through giflib: the first frame read record by record, so the frames after it are
// decoded only for a writer that keeps the animation, composited on the canvas as
// browsers show them.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs.h"

namespace morvex {

namespace {

struct Memory {
  Bytes bytes;
  size_t at = 0;
};

int read_bytes(GifFileType* gif, GifByteType* out, int n) {
  auto* m = static_cast<Memory*>(gif->UserData);
  const size_t k = std::min<size_t>(size_t(std::max(n, 0)), m->bytes.size() - m->at);
  std::memcpy(out, m->bytes.data() + m->at, k);
  m->at += k;
  return static_cast<int>(k);
}

struct Closer {
  GifFileType* gif = nullptr;
  ~Closer() {
    int error;
    if (gif) DGifCloseFile(gif, &error);
  }
};

// The canvas, made a row at a time from the first frame's colour indices: a small file
// may claim a large canvas around a small frame, and the canvas is never held whole.
// Outside the frame the canvas is transparent, as browsers show it.
class GifRows final : public RowSource {
 public:
  GifRows(const Layout& layout, std::vector<uint8_t> indices, std::vector<GifColorType> colours,
          int left, int top, int fw, int fh, int transparent)
      : indices_(std::move(indices)),
        colours_(std::move(colours)),
        left_(left),
        top_(top),
        fw_(fw),
        fh_(fh),
        transparent_(transparent) {
    layout_ = layout;
    row_.resize(layout_.row_bytes());
  }

  const uint8_t* next_row() override {
    const int fy = int(y_++) - top_;
    const int c = layout_.channels;
    std::fill(row_.begin(), row_.end(), 0);
    if (fy < 0 || fy >= fh_) return row_.data();
    const uint8_t* line = &indices_[size_t(fy) * fw_];
    uint8_t* o = row_.data();
    for (uint32_t x = 0; x < layout_.width; ++x, o += c) {
      const int fx = int(x) - left_;
      if (fx < 0 || fx >= fw_ || line[fx] == transparent_) continue;
      const GifColorType& colour = colours_[line[fx]];
      o[0] = colour.Red, o[1] = colour.Green, o[2] = colour.Blue;
      if (c == 4) o[3] = 255;
    }
    return row_.data();
  }

 private:
  std::vector<uint8_t> indices_;
  std::vector<GifColorType> colours_;
  int left_, top_, fw_, fh_, transparent_;
  uint32_t y_ = 0;
  std::vector<uint8_t> row_;
};

[[noreturn]] void broken(int code) {
  const char* why = GifErrorString(code);
  fail_read(std::string("broken GIF: ") + (why ? why : "cannot decode"));
}

// Reads the records up to the next frame's pixels: its graphics control (transparency,
// delay, disposal) and, on the way, the loop count. False at the end of the file.
struct FrameControl {
  int transparent = -1;
  int delay_ms = 100;
  int disposal = DISPOSAL_UNSPECIFIED;
};

bool next_frame_header(GifFileType* gif, FrameControl& control, int* loop_count) {
  control = {};
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) broken(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return false;
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) broken(gif->Error);
      bool netscape = false;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
          control.transparent = gcb.TransparentColor;
          control.delay_ms = gcb.DelayTime * 10;
          control.disposal = gcb.DisposalMode;
        }
      } else if (code == APPLICATION_EXT_FUNC_CODE && ext && ext[0] == 11) {
        netscape = std::memcmp(ext + 1, "NETSCAPE2.0", 11) == 0;
      }
      for (;;) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) broken(gif->Error);
        if (!ext) break;
        // The count is of repeats after the first showing; 0 repeats for ever.
        if (netscape && loop_count && ext[0] >= 3 && ext[1] == 1) {
          const int repeats = ext[2] | ext[3] << 8;
          *loop_count = repeats == 0 ? 0 : repeats + 1;
        }
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) broken(gif->Error);
    return true;
  }
}

// The frame's colour indices, de-interlaced.
std::vector<uint8_t> frame_indices(GifFileType* gif, Budget& budget) {
  const GifImageDesc& frame = gif->Image;
  const int fw = frame.Width, fh = frame.Height;
  if (fw <= 0 || fh <= 0 || fw > int(kMaxSide) || fh > int(kMaxSide))
    fail_read("broken GIF: bad frame size");
  const size_t frame_bytes = mul_size(size_t(fw), size_t(fh));
  budget.take(frame_bytes, "a frame of this GIF");
  std::vector<uint8_t> indices(frame_bytes);
  // Interlaced frames arrive in four passes: every 8th row from 0, every 8th from 4,
  // every 4th from 2, every 2nd from 1.
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < (frame.Interlace ? 4 : 1); ++pass)
    for (int y = frame.Interlace ? kStart[pass] : 0; y < fh; y += frame.Interlace ? kStep[pass] : 1)
      if (DGifGetLine(gif, &indices[size_t(y) * fw], fw) == GIF_ERROR) broken(gif->Error);
  return indices;
}

// The frames after the first, each drawn over what the ones before left on the canvas.
// Decodes the file again from its start (the first frame only to draw it), so a
// conversion that keeps one frame never pays for this.
class GifFrames final : public Animation {
 public:
  GifFrames(Bytes bytes, Budget& budget) : memory_{bytes, 0}, budget_(budget) {}

  Rows next_frame(int& duration_ms, Budget& budget) override {
    if (!open_.gif) start();
    GifFileType* gif = open_.gif;
    FrameControl control;
    for (;;) {
      if (done_ || !next_frame_header(gif, control, nullptr)) {
        done_ = true;
        return nullptr;
      }
      draw(gif, control, budget);
      if (++drawn_ > 1) break;
      // The first was given as the picture's own rows; its disposal still applies to
      // what the second is drawn over.
      dispose(control);
    }
    duration_ms = control.delay_ms;
    auto rows = std::make_unique<HeldRows>(layout_, canvas_);
    budget.take(canvas_.size(), "a frame of this GIF");
    dispose(control);
    return rows;
  }

 private:
  void start() {
    int error = 0;
    open_.gif = DGifOpen(&memory_, read_bytes, &error);
    if (!open_.gif) broken(error);
    layout_.width = uint32_t(open_.gif->SWidth);
    layout_.height = uint32_t(open_.gif->SHeight);
    layout_.channels = 4;
    // The canvas, and the copy that a frame disposed to "previous" restores.
    budget_.take(mul_size(layout_.row_bytes(), layout_.height) * 2, "this GIF's animation");
    canvas_.assign(layout_.row_bytes() * layout_.height, 0);
  }

  void draw(GifFileType* gif, const FrameControl& control, Budget& budget) {
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!map) fail_read("broken GIF: no colour table");
    const std::vector<uint8_t> indices = frame_indices(gif, budget);
    left_ = frame.Left, top_ = frame.Top, fw_ = frame.Width, fh_ = frame.Height;
    if (control.disposal == DISPOSE_PREVIOUS) previous_ = canvas_;
    const int colours = std::min(map->ColorCount, 256);
    for (int fy = 0; fy < fh_; ++fy) {
      const int y = top_ + fy;
      if (y < 0 || y >= int(layout_.height)) continue;
      for (int fx = 0; fx < fw_; ++fx) {
        const int x = left_ + fx;
        const int index = indices[size_t(fy) * fw_ + fx];
        if (x < 0 || x >= int(layout_.width) || index == control.transparent) continue;
        uint8_t* o = &canvas_[(size_t(y) * layout_.width + x) * 4];
        if (index < colours) {
          const GifColorType& c = map->Colors[index];
          o[0] = c.Red, o[1] = c.Green, o[2] = c.Blue;
        } else {
          o[0] = o[1] = o[2] = 0;
        }
        o[3] = 255;
      }
    }
  }

  void dispose(const FrameControl& control) {
    if (control.disposal == DISPOSE_PREVIOUS && !previous_.empty()) {
      canvas_.swap(previous_);
    } else if (control.disposal == DISPOSE_BACKGROUND) {  // cleared, as browsers do
      for (int fy = std::max(0, top_); fy < std::min(int(layout_.height), top_ + fh_); ++fy)
        for (int fx = std::max(0, left_); fx < std::min(int(layout_.width), left_ + fw_); ++fx)
          std::memset(&canvas_[(size_t(fy) * layout_.width + fx) * 4], 0, 4);
    }
  }

  Memory memory_;
  Budget& budget_;
  Closer open_;
  Layout layout_;
  bool done_ = false;
  int drawn_ = 0;
  int left_ = 0, top_ = 0, fw_ = 0, fh_ = 0;
  std::vector<uint8_t> canvas_, previous_;
};

}  // namespace

Picture read_gif(Bytes bytes, const Wanted&, Budget& budget) {
  Memory memory{bytes, 0};
  int error = 0;
  Closer c{DGifOpen(&memory, read_bytes, &error)};
  if (!c.gif) broken(error);
  GifFileType* gif = c.gif;
  check_picture_size(uint32_t(std::max(gif->SWidth, 0)), uint32_t(std::max(gif->SHeight, 0)),
                     "GIF");
  FrameControl control;
  int loop_count = 1;  // without a loop block, played once
  if (!next_frame_header(gif, control, &loop_count)) fail_read("GIF holds no picture");
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!map) fail_read("broken GIF: no colour table");
  const int fw = frame.Width, fh = frame.Height;
  std::vector<uint8_t> indices = frame_indices(gif, budget);
  const int transparent = control.transparent;

  const uint32_t w = uint32_t(gif->SWidth), h = uint32_t(gif->SHeight);
  const bool covers = frame.Left == 0 && frame.Top == 0 && fw >= int(w) && fh >= int(h);
  Layout layout;
  layout.width = w;
  layout.height = h;
  layout.channels = transparent >= 0 || !covers ? 4 : 3;
  std::vector<GifColorType> colours(256, GifColorType{0, 0, 0});
  std::copy_n(map->Colors, std::min(map->ColorCount, 256), colours.begin());
  budget.take(layout.row_bytes(), "GIF rows");
  Picture picture{std::make_unique<GifRows>(layout, std::move(indices), std::move(colours),
                                            frame.Left, frame.Top, fw, fh, transparent)};
  auto frames = std::make_unique<GifFrames>(bytes, budget);
  frames->first_duration_ms = control.delay_ms;
  frames->loop_count = loop_count;
  picture.animation = std::move(frames);
  return picture;
}

}  // namespace morvex
