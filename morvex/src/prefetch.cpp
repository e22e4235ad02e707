// The prefetch stage: runs the stages before it on a second thread, a band of rows ahead,
// so decoding overlaps scaling and encoding. Rows come out exactly as they went in.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "big_buffer.h"
#include "parallel.h"
#include "stages.h"

namespace morvex {

namespace {

constexpr uint32_t kBandRows = 16;
constexpr int kBands = 4;

class Prefetched final : public RowSource {
 public:
  Prefetched(Rows in, Budget& budget, ThreadLease lease)
      : in_(std::move(in)), lease_(std::move(lease)) {
    layout_ = in_->layout();
    row_bytes_ = layout_.row_bytes();
    budget.take(mul_size(mul_size(row_bytes_, kBandRows), kBands), "reading ahead");
    for (int i = 0; i < kBands; ++i) free_.emplace_back(row_bytes_ * kBandRows);
    thread_ = quiet_thread([this] { produce(); });
  }

  ~Prefetched() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  const uint8_t* next_row() override {
    if (at_ == rows_in_band_) {
      std::unique_lock lock(mutex_);
      if (!current_.empty()) free_.push_back(std::move(current_));
      changed_.notify_all();
      changed_.wait(lock, [&] { return !ready_.empty() || failure_; });
      if (ready_.empty()) std::rethrow_exception(failure_);
      current_ = std::move(ready_.front().rows);
      rows_in_band_ = ready_.front().count;
      ready_.pop_front();
      at_ = 0;
    }
    return &current_[row_bytes_ * at_++];
  }

 private:
  struct Band {
    BigBytes rows;
    uint32_t count;
  };

  void produce() {
    try {
      for (uint32_t y = 0; y < layout_.height;) {
        BigBytes band;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return !free_.empty() || stop_; });
          if (stop_) return;
          band = std::move(free_.back());
          free_.pop_back();
        }
        const uint32_t count = std::min(kBandRows, layout_.height - y);
        in_->read_rows(band.data(), count);
        y += count;
        {
          std::lock_guard lock(mutex_);
          ready_.push_back({std::move(band), count});
        }
        changed_.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
      }
      changed_.notify_all();
    }
  }

  Rows in_;
  ThreadLease lease_;  // the place the thread below holds
  size_t row_bytes_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BigBytes> free_;  // each band filled before it is read
  std::deque<Band> ready_;
  std::exception_ptr failure_;
  bool stop_ = false;
  BigBytes current_;
  uint32_t rows_in_band_ = 0, at_ = 0;
  std::thread thread_;
};

}  // namespace

Rows prefetch(Rows in, Budget& budget) {
  const Layout& l = in->layout();
  // A thread pays off only where there is work to overlap, and runs only in a free place.
  if (uint64_t(l.row_bytes()) * l.height < kThreadsPayFrom) return in;
  ThreadLease lease(1);
  if (lease.count() == 0) return in;
  return std::make_unique<Prefetched>(std::move(in), budget, std::move(lease));
}

}  // namespace morvex
