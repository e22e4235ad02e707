// Cutting one fuzz input into the values a target needs: small numbers and
// texts. Texts are separated by zero bytes, as no text of the program holds
// one (a zero byte ends every command output and argument).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"

namespace fuzzing {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool empty() const { return p_ == end_; }

  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }

  // A signed number from up to four bytes, so every int can turn up.
  int32_t number() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return static_cast<int32_t>(v);
  }

  // The bytes up to the next zero byte (or the end).
  std::string bytes() {
    const void* nul = std::memchr(p_, 0, static_cast<size_t>(end_ - p_));
    const uint8_t* stop = nul ? static_cast<const uint8_t*>(nul) : end_;
    std::string s(reinterpret_cast<const char*>(p_), static_cast<size_t>(stop - p_));
    p_ = nul ? stop + 1 : end_;
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace fuzzing
