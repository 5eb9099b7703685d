// The system clock moved on by a settable offset: timers and sleeps run in real time while the
// time read jumps ahead, for code under test that must keep running on its own threads (an
// engine whose keys age at once, for example). Everything else takes FakeClock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"

namespace fakeclock {

class SkewedClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::SystemClock().Now().Add(std::chrono::seconds(offset_s.load())); }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return base::SystemClock().AfterFunc(d, std::move(fn));
  }
  bool Sleep(const base::Context& ctx, base::Duration d) override { return base::SystemClock().Sleep(ctx, d); }

  // Seconds added to the system clock's time.
  std::atomic<int64_t> offset_s{0};
};

}  // namespace fakeclock
