/*
 * Keeps the armed timers in one queue ordered by due time and runs their calls on the thread that
 * advances the clock. AfterFunc, Reset and a blocking Sleep add entries under the state's mutex;
 * AdvanceTo takes out the earliest one due, sets the time to its due time and runs it with the
 * mutex released. Timer handles share the state with the clock, so a handle stays usable after the
 * clock is gone.
 */
#include "testing/fakeclock/fake_clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace fakeclock {
namespace detail {

struct TimeLess {
  bool operator()(const std::pair<base::Time, uint64_t>& a, const std::pair<base::Time, uint64_t>& b) const {
    if (int c = a.first.Compare(b.first); c != 0) return c < 0;
    return a.second < b.second;
  }
};

// The two maps hold the same timers: each queue key is also stored in armed, so a timer can be
// found by due time or by id. Arm and Disarm change both together.
struct State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // pending count went up or down
  base::Time now;
  // Ids and arming sequences come from this one counter: the first timer gets id 1 and sequence 2.
  // Reset keeps the id but takes a new sequence, so the timer goes behind others due at the same
  // time.
  uint64_t next_seq = 1;
  // (due, arming sequence) -> timer id; and id -> its call.
  std::map<std::pair<base::Time, uint64_t>, uint64_t, TimeLess> queue;
  std::map<uint64_t, std::pair<std::function<void()>, std::pair<base::Time, uint64_t>>> armed;
  bool instant_sleeps = false;
  std::function<void()> on_sleep;
  std::vector<base::Duration> waits;

  // Requires mu.
  void Arm(uint64_t id, base::Duration d, std::function<void()> fn) {
    // A negative delay counts as zero. The id must not be armed already, since its old queue entry
    // would stay behind.
    auto key = std::make_pair(now.Add(std::max(d, base::Duration::zero())), next_seq++);
    queue.emplace(key, id);
    armed[id] = {std::move(fn), key};
    changed.notify_all();
  }
  // Requires mu; the disarmed call, if any.
  std::function<void()> Disarm(uint64_t id) {
    auto it = armed.find(id);
    if (it == armed.end()) return nullptr;
    queue.erase(it->second.second);
    auto fn = std::move(it->second.first);
    armed.erase(it);
    changed.notify_all();
    return fn;
  }
};

}  // namespace detail

namespace {

class FakeTimer : public base::Timer {
 public:
  FakeTimer(std::shared_ptr<detail::State> s, uint64_t id, std::function<void()> fn)
      : s_(std::move(s)), id_(id), fn_(std::move(fn)) {}
  bool Stop() override {
    std::lock_guard lk(s_->mu);
    return s_->Disarm(id_) != nullptr;
  }
  bool Reset(base::Duration d) override {
    std::lock_guard lk(s_->mu);
    bool pending = s_->Disarm(id_) != nullptr;
    s_->Arm(id_, d, fn_);
    return pending;
  }

 private:
  std::shared_ptr<detail::State> s_;
  uint64_t id_;
  // Kept for Reset, because firing moves the armed copy out of the state.
  std::function<void()> fn_;
};

}  // namespace

FakeClock::FakeClock(base::Time start) : s_(std::make_shared<detail::State>()) { s_->now = start; }
FakeClock::~FakeClock() = default;

base::Time FakeClock::Now() const {
  std::lock_guard lk(s_->mu);
  return s_->now;
}

std::unique_ptr<base::Timer> FakeClock::AfterFunc(base::Duration d, std::function<void()> fn) {
  std::lock_guard lk(s_->mu);
  uint64_t id = s_->next_seq++;
  s_->Arm(id, d, fn);
  return std::make_unique<FakeTimer>(s_, id, std::move(fn));
}

void FakeClock::SleepReturnsAtOnce(std::function<void()> on_sleep) {
  std::lock_guard lk(s_->mu);
  s_->instant_sleeps = true;
  s_->on_sleep = std::move(on_sleep);
}

std::vector<base::Duration> FakeClock::Waits() const {
  std::lock_guard lk(s_->mu);
  return s_->waits;
}

bool FakeClock::Sleep(const base::Context& ctx, base::Duration d) {
  std::function<void()> on_sleep;
  {
    std::lock_guard lk(s_->mu);
    if (s_->instant_sleeps) {
      s_->waits.push_back(d);
      on_sleep = s_->on_sleep;
    }
  }
  if (on_sleep) on_sleep();
  {
    std::lock_guard lk(s_->mu);
    if (s_->instant_sleeps) return !ctx.Done();
  }
  if (ctx.Done()) return false;
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false, cancelled = false;
  };
  // Shared with both callbacks, as one may still be running on another thread when Sleep returns.
  auto w = std::make_shared<Wake>();
  // Even a zero d waits here until some thread advances the clock; Advance(0) is enough.
  auto timer = AfterFunc(d, [w] {
    std::lock_guard lk(w->mu);
    w->fired = true;
    w->cv.notify_all();
  });
  uint64_t cb = ctx.OnDone([w] {
    std::lock_guard lk(w->mu);
    w->cancelled = true;
    w->cv.notify_all();
  });
  bool fired;
  {
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->fired || w->cancelled; });
    // If time passed and the context ended before this thread woke, the sleep counts as completed.
    fired = w->fired;
  }
  ctx.RemoveOnDone(cb);
  if (!fired) timer->Stop();
  return fired;
}

void FakeClock::Advance(base::Duration d) {
  if (d < base::Duration::zero()) return;
  AdvanceTo(Now().Add(d));
}

void FakeClock::AdvanceTo(base::Time target) {
  // Bounded by the timers armed; a callback re-arming itself with zero delay each time would
  // loop forever, as it would on a real clock.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(s_->mu);
      auto it = s_->queue.begin();
      if (it == s_->queue.end() || it->first.first.After(target)) {
        if (target.After(s_->now)) s_->now = target;
        return;
      }
      // Set before the call runs, so a Reset inside it counts from the due time and not from
      // target.
      if (it->first.first.After(s_->now)) s_->now = it->first.first;
      fn = s_->Disarm(it->second);
    }
    // Run without the lock: the call may arm, stop or reset timers of this clock.
    fn();
  }
}

size_t FakeClock::Pending() const {
  std::lock_guard lk(s_->mu);
  return s_->queue.size();
}

bool FakeClock::BlockUntil(size_t n, base::Duration limit) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, limit, [&] { return s_->queue.size() >= n; });
}

bool FakeClock::BlockUntilAtMost(size_t n, base::Duration limit) const {
  std::unique_lock lk(s_->mu);
  // A firing timer leaves the queue before its call runs, so true does not mean that the call has
  // finished.
  return s_->changed.wait_for(lk, limit, [&] { return s_->queue.size() <= n; });
}

}  // namespace fakeclock
