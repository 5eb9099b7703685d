#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {
namespace {

using Steady = std::chrono::steady_clock;

// One thread runs every timer of the real clock. Callbacks run on their own thread so a slow
// callback never delays other timers.
class TimerService {
 public:
  struct Entry {
    std::function<void()> fn;
    std::multimap<Steady::time_point, uint64_t>::iterator at;
  };

  static TimerService& Get() {
    static TimerService* s = new TimerService();  // lives for the whole process
    return *s;
  }

  uint64_t Add(Duration d, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = next_++;
    auto at = queue_.emplace(Steady::now() + d, id);
    entries_.emplace(id, Entry{std::move(fn), at});
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  bool Stop(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    queue_.erase(it->second.at);
    entries_.erase(it);
    return true;
  }

  // Re-arms id (or a new entry under id when it already fired) with fn.
  bool Reset(uint64_t id, Duration d, const std::function<void()>& fn) {
    std::lock_guard lk(mu_);
    bool pending = false;
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      queue_.erase(it->second.at);
      entries_.erase(it);
      pending = true;
    }
    auto at = queue_.emplace(Steady::now() + d, id);
    entries_.emplace(id, Entry{fn, at});
    cv_.notify_one();
    return pending;
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      // A copy: Stop or Reset may erase the entry while the lock is released in the wait.
      const Steady::time_point due = it->first;
      if (due > Steady::now()) {
        cv_.wait_until(lk, due);
        continue;
      }
      uint64_t id = it->second;
      queue_.erase(it);
      auto e = entries_.find(id);
      std::function<void()> fn = std::move(e->second.fn);
      entries_.erase(e);
      std::thread(std::move(fn)).detach();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_ = 1;
  std::multimap<Steady::time_point, uint64_t> queue_;
  std::map<uint64_t, Entry> entries_;
};

class RealTimer : public Timer {
 public:
  RealTimer(Duration d, std::function<void()> fn) : fn_(std::move(fn)) { id_ = TimerService::Get().Add(d, fn_); }
  ~RealTimer() override = default;  // a timer left running still fires: dropping it does not stop it
  bool Stop() override { return TimerService::Get().Stop(id_); }
  bool Reset(Duration d) override { return TimerService::Get().Reset(id_, d, fn_); }

 private:
  std::function<void()> fn_;
  uint64_t id_;
};

class RealClock : public Clock {
 public:
  Time Now() const override { return Time::FromSystem(std::chrono::system_clock::now()); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return std::make_unique<RealTimer>(d, std::move(fn));
  }
  bool Sleep(const Context& ctx, Duration d) override { return !ctx.WaitFor(d); }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* c = new RealClock();
  return *c;
}

}  // namespace base
