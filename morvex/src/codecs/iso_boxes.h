// The boxes of an ISO media file (HEIF, AVIF, a JPEG XL container), one after another:
// the one place that reads a box's size (of 32 bits, of 64 after the type, or 0 for "to
// the end") and checks it against the bytes there are. Every walker over boxes, at the
// top of a file or inside a container box, walks them through this.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

#include "byte_order.h"
#include "codec_table.h"

namespace morvex {

struct IsoBox {
  std::string_view type;  // its four characters
  Bytes body;             // what follows the size and the type
};

// The boxes in `bytes`, for a range-for: each that fits, up to the first that does not.
class IsoBoxes {
 public:
  explicit IsoBoxes(Bytes bytes) : bytes_(bytes) {}

  class iterator {
   public:
    using value_type = IsoBox;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(Bytes bytes, size_t at) : bytes_(bytes), at_(at) { read(); }
    const IsoBox& operator*() const { return box_; }
    const IsoBox* operator->() const { return &box_; }
    iterator& operator++() {
      at_ += size_;
      read();
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    // The box at at_, or the end (at_ past every box) where none fits there.
    void read() {
      const Bytes& b = bytes_;
      const size_t p = at_;
      at_ = kEnd;
      if (p > b.size() || b.size() - p < 8) return;
      uint64_t size = be32(b.data() + p);
      size_t head = 8;
      if (size == 1) {  // a 64-bit size follows the type
        if (b.size() - p < 16) return;
        size = be_n(b.data() + p + 8, 8), head = 16;
      } else if (size == 0) {  // to the end
        size = b.size() - p;
      }
      if (size < head || size > b.size() - p) return;
      box_.type = std::string_view(reinterpret_cast<const char*>(b.data() + p + 4), 4);
      box_.body = b.subspan(p + head, size_t(size - head));
      size_ = size_t(size);
      at_ = p;
    }

    static constexpr size_t kEnd = SIZE_MAX;
    Bytes bytes_;
    size_t at_ = kEnd;
    size_t size_ = 0;
    IsoBox box_;
  };

  iterator begin() const { return iterator(bytes_, 0); }
  iterator end() const { return iterator(); }

 private:
  Bytes bytes_;
};

}  // namespace morvex
