// GIF through giflib: the first frame only, read record by record so the frames after it
// are never decoded.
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

}  // namespace

Picture read_gif(Bytes bytes, const Wanted&, Budget& budget) {
  Memory memory{bytes, 0};
  int error = 0;
  Closer c{DGifOpen(&memory, read_bytes, &error)};
  if (!c.gif) broken(error);
  GifFileType* gif = c.gif;
  check_picture_size(uint32_t(std::max(gif->SWidth, 0)), uint32_t(std::max(gif->SHeight, 0)),
                     "GIF");
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) broken(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) fail_read("GIF holds no picture");
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) broken(gif->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext)
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) broken(gif->Error);
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) broken(gif->Error);
    break;
  }
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!map) fail_read("broken GIF: no colour table");
  const int fw = frame.Width, fh = frame.Height;
  if (fw <= 0 || fh <= 0 || fw > int(kMaxSide) || fh > int(kMaxSide))
    fail_read("broken GIF: bad frame size");
  const size_t frame_bytes = mul_size(size_t(fw), size_t(fh));
  budget.take(frame_bytes, "this GIF's first frame");
  std::vector<uint8_t> indices(frame_bytes);
  // Interlaced frames arrive in four passes: every 8th row from 0, every 8th from 4,
  // every 4th from 2, every 2nd from 1.
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < (frame.Interlace ? 4 : 1); ++pass)
    for (int y = frame.Interlace ? kStart[pass] : 0; y < fh; y += frame.Interlace ? kStep[pass] : 1)
      if (DGifGetLine(gif, &indices[size_t(y) * fw], fw) == GIF_ERROR) broken(gif->Error);

  const uint32_t w = uint32_t(gif->SWidth), h = uint32_t(gif->SHeight);
  const bool covers = frame.Left == 0 && frame.Top == 0 && fw >= int(w) && fh >= int(h);
  Layout layout;
  layout.width = w;
  layout.height = h;
  layout.channels = transparent >= 0 || !covers ? 4 : 3;
  std::vector<GifColorType> colours(256, GifColorType{0, 0, 0});
  std::copy_n(map->Colors, std::min(map->ColorCount, 256), colours.begin());
  budget.take(layout.row_bytes(), "GIF rows");
  return {std::make_unique<GifRows>(layout, std::move(indices), std::move(colours), frame.Left,
                                    frame.Top, fw, fh, transparent),
          1,
          {}};
}

}  // namespace morvex
