// Work spread over a few threads. Helper threads take no signals: the stopping signals
// are for the one thread that waits for them while OUT is written (output.h).
#pragma once

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace morvex {

template <class F>
std::thread quiet_thread(F&& fn) {
  sigset_t all, old;
  sigfillset(&all);
  sigdelset(&all, SIGSYS);  // the confinement's record of a refused open
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread t(std::forward<F>(fn));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

// A picture of at least this many bytes (as decoded rows) gains from work spread over
// threads; below it, starting them costs more than they save.
inline constexpr size_t kThreadsPayFrom = size_t{1} << 20;

// The threads a conversion works on at once, decided once for the process: the CPUs
// this process may run on, at most 8, and at most MORVEX_THREADS when that holds a whole
// number from 1 up (a caller that runs several morvex side by side shares the CPUs out
// this way). The main thread is one of them; the others are helper places (below).
inline size_t worker_count() {
  static const size_t count = [] {
    size_t cpus = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = size_t(CPU_COUNT(&set));
    if (cpus == 0) cpus = size_t(std::thread::hardware_concurrency());
    cpus = std::clamp<size_t>(cpus, 1, 8);
    if (const char* limit = std::getenv("MORVEX_THREADS")) {
      char* end = nullptr;
      unsigned long n = std::strtoul(limit, &end, 10);
      if (*limit >= '0' && *limit <= '9' && *end == '\0' && n >= 1)
        cpus = std::min<size_t>(cpus, n);
    }
    return cpus;
  }();
  return count;
}

// The process's one pool of helper places: worker_count() - 1 of them. Every thread
// started for a conversion besides the main thread (a stage's helpers, a prefetch
// thread, a library's workers) holds a place while it lives, so that however the stages
// overlap, no more than worker_count() threads work on the picture at once. A lease
// takes what is free, perhaps nothing (the work then runs on the thread asking), and
// gives its places back when it ends, after the threads it was for have ended.
class ThreadLease {
 public:
  ThreadLease() = default;
  explicit ThreadLease(size_t wanted) {
    std::atomic<size_t>& free = free_places();
    size_t now = free.load();
    do count_ = std::min(wanted, now);
    while (count_ > 0 && !free.compare_exchange_weak(now, now - count_));
  }
  ~ThreadLease() { release(); }
  ThreadLease(ThreadLease&& other) noexcept : count_(std::exchange(other.count_, 0)) {}
  ThreadLease& operator=(ThreadLease&& other) noexcept {
    if (this != &other) {
      release();
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  // Threads this lease allows besides the thread that holds it.
  size_t count() const { return count_; }

 private:
  static std::atomic<size_t>& free_places() {
    static std::atomic<size_t> places{worker_count() - 1};
    return places;
  }
  void release() {
    if (count_ > 0) free_places().fetch_add(std::exchange(count_, 0));
  }
  size_t count_ = 0;
};

// A few helper threads kept for the life of one stage, so that work handed out many
// times (a batch of rows, a batch of strips) does not start threads each time.
// The threads start with the first piece of work worth sharing, so a small picture
// never pays for them, and as many as the helper places then free allow.
class Workers {
 public:
  Workers() = default;
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs task(i) for every i below n, the calling thread among the workers; the first
  // exception thrown is rethrown here once all are done.
  template <class F>
  void run(size_t n, F&& task) {
    if (n > 1 && threads_.empty()) {
      lease_ = ThreadLease(std::min(n, worker_count()) - 1);
      for (size_t k = 0; k < lease_.count(); ++k)
        threads_.push_back(quiet_thread([this] { serve(); }));
    }
    if (threads_.empty() || n <= 1) {
      for (size_t i = 0; i < n; ++i) task(i);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      task_ = std::ref(task);
      n_ = n;
      next_ = 0;
      failure_ = nullptr;
      busy_ = threads_.size();
      ++generation_;
    }
    start_.notify_all();
    work();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = nullptr;
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void serve() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      work();
      std::lock_guard lock(mutex_);
      if (--busy_ == 0) done_.notify_all();
    }
  }

  void work() {
    for (size_t i; (i = next_++) < n_;) {
      try {
        task_(i);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable start_, done_;
  std::function<void(size_t)> task_;
  size_t n_ = 0, busy_ = 0;
  std::atomic<size_t> next_{0};
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
  ThreadLease lease_;  // given back after the threads are joined
};

}  // namespace morvex
