// Where an encoder's bytes go: a growing buffer in memory, or a file descriptor.
// A sink never throws from write(): the C libraries call it from inside their own
// frames, where an exception must not pass. It keeps the first failure instead, and
// check() turns that into an error once control is back in our code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvex {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes at the current position and moves past what was written.
  virtual void write(const void* data, size_t n) = 0;
  virtual void seek(uint64_t pos) = 0;
  virtual uint64_t tell() const = 0;
  virtual uint64_t size() = 0;
  // Reads back what was written (libtiff rereads its own directory); returns bytes read.
  virtual size_t read(void* data, size_t n) = 0;
  // Pushes out anything held back, then fails with the first write error, if any.
  virtual void check() = 0;
  bool ok() const { return error_.empty(); }

 protected:
  void failed(const std::string& why) {
    if (error_.empty()) error_ = why;
  }
  std::string error_;
};

class MemorySink : public Sink {
 public:
  void write(const void* data, size_t n) override;
  void seek(uint64_t pos) override { pos_ = pos; }
  uint64_t tell() const override { return pos_; }
  uint64_t size() override { return bytes_.size(); }
  size_t read(void* data, size_t n) override;
  void check() override;
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
};

// Writes to an open descriptor through a buffer; does not own the descriptor.
class FileSink : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  void write(const void* data, size_t n) override;
  void seek(uint64_t pos) override;
  uint64_t tell() const override { return pos_ + held_.size(); }
  uint64_t size() override;
  size_t read(void* data, size_t n) override;
  void check() override;

 private:
  void flush();
  int fd_;
  uint64_t pos_ = 0;  // file offset where held_ starts
  uint64_t end_ = 0;  // largest offset written so far
  std::vector<uint8_t> held_;
};

}  // namespace morvex
