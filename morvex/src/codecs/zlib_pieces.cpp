#include "zlib_pieces.h"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "byte_order.h"
#include "deflate.h"
#include "parallel.h"

namespace morvex {

std::vector<uint8_t> zlib_in_pieces(std::span<const uint8_t> data, int level) {
  constexpr size_t kPiece = size_t{256} << 10, kWindow = size_t{32} << 10;
  const size_t pieces = (data.size() + kPiece - 1) / kPiece;
  std::vector<std::vector<uint8_t>> parts(pieces);
  Workers workers;
  workers.run(pieces, [&](size_t i) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
    struct End {
      z_stream* z;
      ~End() { deflateEnd(z); }
    } end_stream{&z};
    const size_t begin = i * kPiece, end = std::min(data.size(), begin + kPiece);
    if (i > 0) {
      const size_t from = begin - std::min(begin, kWindow);
      deflateSetDictionary(&z, data.data() + from, uInt(begin - from));
    }
    parts[i].resize(deflateBound(&z, uLong(end - begin)) + 16);
    z.next_in = const_cast<Bytef*>(data.data() + begin);
    z.avail_in = uInt(end - begin);
    z.next_out = parts[i].data();
    z.avail_out = uInt(parts[i].size());
    const bool last = i + 1 == pieces;
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (z.avail_in != 0 || rc != (last ? Z_STREAM_END : Z_OK)) throw std::bad_alloc();
    parts[i].resize(std::min<size_t>(z.total_out, parts[i].size()));
  });
  std::vector<uint8_t> out{0x78, 0x9C};  // zlib header: deflate, 32 KiB window
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  put_be32(out, adler32_of(data));
  return out;
}

}  // namespace morvex
