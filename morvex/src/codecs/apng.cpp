#include "apng.h"

#include <cstring>

#include "byte_order.h"
#include "deflate.h"
#include "png_chunks.h"

namespace morvex {

namespace {

bool is(const uint8_t* kind, const char* name) {
  return std::memcmp(kind, name, 4) == 0;
}

void put_chunk(std::vector<uint8_t>& out, const char* kind, const uint8_t* data, size_t n) {
  put_be32(out, uint32_t(n));
  out.insert(out.end(), kind, kind + 4);
  out.insert(out.end(), data, data + n);
  put_be32(out, crc32_of(crc32_of(0, kind, 4), data, n));
}

}  // namespace

std::optional<ApngFrame> apng_hidden_first_frame(Bytes bytes) {
  if (bytes.size() < 33 || !is(bytes.data() + 12, "IHDR") || be32(bytes.data() + 8) != 13)
    return std::nullopt;
  ApngFrame frame;
  frame.canvas_width = be32(bytes.data() + 16);
  frame.canvas_height = be32(bytes.data() + 20);
  // The chunks before the default picture that describe every frame's samples (palette,
  // transparency, colour chunks), copied as they are.
  std::vector<Bytes> shared;
  std::vector<Bytes> data;  // the first frame's compressed pieces
  bool animated = false, after_idat = false, in_frame = false;
  uint32_t next_sequence = 0;
  PngChunks chunks(bytes, 33);
  for (;;) {
    const std::optional<PngChunk> chunk = chunks.next();
    if (!chunk) {
      if (chunks.left() >= 12) return std::nullopt;  // a chunk runs past the end of the file
      break;
    }
    const uint8_t* kind = reinterpret_cast<const uint8_t*>(chunk->type.data());
    const uint8_t* body = chunk->data.data();
    const uint32_t n = uint32_t(chunk->data.size());
    const Bytes whole = chunk->whole;
    const bool control = is(kind, "acTL") || is(kind, "fcTL") || is(kind, "fdAT");
    // The animation's chunks are checked here; the rest is left to the PNG readers.
    if (control && !chunk->crc_sound()) return std::nullopt;
    if (is(kind, "IDAT")) {
      // Without acTL before it, a still picture; with fcTL before it, the first frame.
      if (!animated || (next_sequence > 0 && !after_idat)) return std::nullopt;
      after_idat = true;
    } else if (is(kind, "IEND")) {
      break;
    } else if (!after_idat) {
      if (is(kind, "acTL")) {
        if (n != 8 || be32(body) == 0) return std::nullopt;  // no frames: not an animation
        animated = true;
      } else if (is(kind, "fcTL")) {
        ++next_sequence;  // the default picture is the first frame
      } else if (!control) {
        shared.push_back(whole);
      }
    } else if (is(kind, "fcTL")) {
      if (in_frame) break;  // the second frame begins
      if (n != 26 || be32(body) != next_sequence++) return std::nullopt;
      frame.width = be32(body + 4), frame.height = be32(body + 8);
      frame.x = be32(body + 12), frame.y = be32(body + 16);
      const uint8_t dispose = body[24], blend = body[25];
      if (frame.width == 0 || frame.height == 0 || frame.x > frame.canvas_width ||
          frame.width > frame.canvas_width - frame.x || frame.y > frame.canvas_height ||
          frame.height > frame.canvas_height - frame.y || dispose > 2 || blend > 1)
        return std::nullopt;
      in_frame = true;
    } else if (is(kind, "fdAT") && in_frame) {
      if (n < 4 || be32(body) != next_sequence++) return std::nullopt;
      data.push_back(bytes.subspan(size_t(body - bytes.data()) + 4, n - 4));
    }
  }
  if (!after_idat || data.empty()) return std::nullopt;
  // The frame as a PNG of its own: the same header but for its size, the shared chunks,
  // its pieces as IDAT. (The first frame is drawn onto a fully transparent canvas, so
  // blending over or replacing come to the same.)
  std::vector<uint8_t>& png = frame.png;
  png.assign(bytes.begin(), bytes.begin() + 8);
  uint8_t header[13];
  std::memcpy(header, bytes.data() + 16, 13);
  std::vector<uint8_t> size;
  put_be32(size, frame.width);
  put_be32(size, frame.height);
  std::memcpy(header, size.data(), 8);
  put_chunk(png, "IHDR", header, 13);
  for (const Bytes& chunk : shared) png.insert(png.end(), chunk.begin(), chunk.end());
  for (const Bytes& piece : data) put_chunk(png, "IDAT", piece.data(), piece.size());
  put_chunk(png, "IEND", nullptr, 0);
  return frame;
}

}  // namespace morvex
