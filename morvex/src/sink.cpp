/*
 * Stores an encoder's output at a movable position, either in memory or through pwrite on a
 * descriptor. Small writes to the descriptor gather in held_ until they would pass 64 KiB; seek,
 * size, read and check flush them first, because pos_ marks where held_ starts. After the first
 * failure further writes are dropped, and check reports it.
 */
#include "sink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error.h"

namespace morvex {

void MemorySink::write(const void* data, size_t n) {
  if (!ok() || n == 0) return;
  // After a seek past the end, the resize fills the gap with zeros.
  if (pos_ + n > bytes_.size()) bytes_.resize(pos_ + n);
  std::memcpy(bytes_.data() + pos_, data, n);
  pos_ += n;
}

size_t MemorySink::read(void* data, size_t n) {
  if (pos_ >= bytes_.size()) return 0;
  n = std::min<uint64_t>(n, bytes_.size() - pos_);
  std::memcpy(data, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

void MemorySink::check() {
  if (!ok()) fail_write(error_);
}

namespace {
constexpr size_t kHold = size_t{1} << 16;
}

void FileSink::write(const void* data, size_t n) {
  if (!ok()) return;
  auto* p = static_cast<const uint8_t*>(data);
  // Held bytes come before p in the file, so they must go out first: 60000 held and 6000 new make
  // 66000, above 65536, and flush.
  if (held_.size() + n > kHold) flush();
  if (n >= kHold) {
    // Large pieces go straight out.
    while (n > 0 && ok()) {
      ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(pos_));
      if (w < 0 && errno == EINTR) continue;
      // A return of 0 sets no errno, so it is reported as a full disk.
      if (w <= 0) {
        failed(std::strerror(w < 0 ? errno : ENOSPC));
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
      pos_ += static_cast<uint64_t>(w);
    }
    end_ = std::max(end_, pos_);
    return;
  }
  held_.insert(held_.end(), p, p + n);
}

void FileSink::flush() {
  size_t done = 0;
  while (done < held_.size() && ok()) {
    ssize_t w =
        ::pwrite(fd_, held_.data() + done, held_.size() - done, static_cast<off_t>(pos_ + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      failed(std::strerror(w < 0 ? errno : ENOSPC));
    else
      done += static_cast<size_t>(w);
  }
  pos_ += held_.size();
  end_ = std::max(end_, pos_);
  held_.clear();
}

void FileSink::seek(uint64_t pos) {
  flush();
  pos_ = pos;
}

uint64_t FileSink::size() {
  // end_ counts only bytes already handed to pwrite, so held ones must go out before it is read.
  flush();
  return end_;
}

size_t FileSink::read(void* data, size_t n) {
  flush();
  ssize_t r;
  do r = ::pread(fd_, data, n, static_cast<off_t>(pos_));
  while (r < 0 && errno == EINTR);
  if (r <= 0) return 0;
  pos_ += static_cast<uint64_t>(r);
  return static_cast<size_t>(r);
}

void FileSink::check() {
  flush();
  if (!ok()) fail_write(error_);
}

}  // namespace morvex
