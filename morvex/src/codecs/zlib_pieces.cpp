/*
 * Compresses the input's pieces as separate raw deflate runs, each task writing only its own slot
 * of the result, so order is kept whichever finishes first. The zlib header and checksum are added
 * by hand, the checksum over the whole input after the run.
 */
#include "zlib_pieces.h"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "byte_order.h"
#include "deflate.h"
#include "parallel.h"

namespace morvex {

std::vector<std::vector<uint8_t>> zlib_in_pieces(std::span<const uint8_t> data, int level) {
  constexpr size_t kPiece = size_t{256} << 10, kWindow = size_t{32} << 10;
  // Rounds up: 600000 bytes make three pieces, the last of 75712.
  const size_t pieces = (data.size() + kPiece - 1) / kPiece;
  std::vector<std::vector<uint8_t>> parts(pieces);
  Workers workers;
  workers.run(pieces, [&](size_t i) {
    z_stream z{};
    // Negative window bits give raw deflate, without a header or trailer per piece that would
    // break the joined stream.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
    struct End {
      z_stream* z;
      ~End() { deflateEnd(z); }
    } end_stream{&z};
    const size_t begin = i * kPiece, end = std::min(data.size(), begin + kPiece);
    // Piece 1 starts at 262144 and is primed with bytes 229376 to 262143, so its matches can reach
    // back across the join.
    if (i > 0) {
      const size_t from = begin - std::min(begin, kWindow);
      deflateSetDictionary(&z, data.data() + from, uInt(begin - from));
    }
    // Room for the zlib header before the first piece's data (deflate, 32 KiB window)
    // and for the checksum after the last's.
    const size_t head = i == 0 ? 2 : 0;
    const bool last = i + 1 == pieces;
    std::vector<uint8_t>& part = parts[i];
    // The 16 spare bytes leave room for the sync flush's marker, since deflate is called just
    // once.
    part.resize(head + deflateBound(&z, uLong(end - begin)) + 16 + (last ? 4 : 0));
    part[0] = 0x78, part[1] = 0x9C;  // overwritten by data unless head == 2
    z.next_in = const_cast<Bytef*>(data.data() + begin);
    z.avail_in = uInt(end - begin);
    z.next_out = part.data() + head;
    z.avail_out = uInt(part.size() - head - (last ? 4 : 0));
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (z.avail_in != 0 || rc != (last ? Z_STREAM_END : Z_OK)) throw std::bad_alloc();
    part.resize(head + z.total_out);
  });
  std::vector<uint8_t> sum;
  put_be32(sum, adler32_of(data));
  parts.back().insert(parts.back().end(), sum.begin(), sum.end());
  return parts;
}

}  // namespace morvex
