// The project's one fake base::Clock. Time moves only when the test calls Advance, and a test
// waits for the code under test to arm its timers with BlockUntil instead of sleeping. For code
// that retries with waits between tries, SleepReturnsAtOnce makes Sleep record the wait and
// return at once instead.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"

namespace fakeclock {

namespace detail {
struct State;
}

class FakeClock : public base::Clock {
 public:
  // Starts at a fixed, non-zero instant so texts built from Now() are reproducible.
  explicit FakeClock(base::Time start = base::Time::FromUnix(1700000000));
  ~FakeClock() override;

  base::Time Now() const override;
  // The call runs on the thread that calls Advance (or Set), never on its own.
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override;
  // Blocks until Advance has moved time d past the call, or ctx is done; true in the first case.
  bool Sleep(const base::Context& ctx, base::Duration d) override;

  // Moves time forward by d. Timers and sleepers that fall due run in order of their due time
  // (then of arming); while each runs, Now() reads its due time. A timer armed or reset by a
  // callback for a time within the step runs within the same call. Negative d is ignored.
  void Advance(base::Duration d);
  // Moves time to t (only forward), like Advance.
  void AdvanceTo(base::Time t);

  // From now on Sleep does not block nor move time: it records d, calls on_sleep (when given,
  // for example to cancel the caller's context) and returns at once, false when ctx is done.
  void SleepReturnsAtOnce(std::function<void()> on_sleep = nullptr);
  // The waits of the Sleep calls made since SleepReturnsAtOnce, in order.
  std::vector<base::Duration> Waits() const;

  // Number of armed timers plus blocked sleepers.
  size_t Pending() const;
  // Waits until at least n timers or sleepers are pending; false when that takes longer than
  // limit (real time), so a broken test fails instead of hanging.
  bool BlockUntil(size_t n, base::Duration limit = std::chrono::seconds(10)) const;
  // Waits until at most n timers or sleepers are pending (a waiter that stopped disarms its
  // timer); false when that takes longer than limit (real time).
  bool BlockUntilAtMost(size_t n, base::Duration limit = std::chrono::seconds(10)) const;

 private:
  std::shared_ptr<detail::State> s_;
};

}  // namespace fakeclock
