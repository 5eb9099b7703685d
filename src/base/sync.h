// Small thread coordination helpers beside Channel: waiting for a group of tasks, and running
// something exactly once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace base {

// Counts outstanding tasks; Wait returns once the count is back at zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// Runs its function once, however many threads call Do; later callers wait until that first run
// has finished.
class Once {
 public:
  template <typename F>
  void Do(F&& fn) {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    std::forward<F>(fn)();
  }
  bool Done() const {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  mutable std::mutex mu_;
  bool done_ = false;
};

}  // namespace base
