// The clock seam: every time-dependent component takes a Clock so tests drive time by hand.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/time.h"

namespace base {

// A pending call made by Clock::AfterFunc.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call if it has not started; true when it was still pending.
  virtual bool Stop() = 0;
  // Re-arms the timer to fire d from now; true when it was still pending.
  virtual bool Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Runs fn on another thread once d has passed, unless stopped first.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Waits d or until ctx is done; true when the whole duration passed.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;

  Duration Since(const Time& t) const { return Now().Sub(t); }
};

// The real clock.
Clock& SystemClock();

}  // namespace base
