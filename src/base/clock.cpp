#include "base/clock.h"

#include "base/runtime.h"

namespace base {
namespace {

// The real clock's timers are the runtime's: one queue, and callbacks on its workers, so a slow
// callback never delays other timers.
class RealTimer : public Timer {
 public:
  RealTimer(Duration d, std::function<void()> fn) : fn_(std::move(fn)) { id_ = DefaultRuntime().AddTimer(d, fn_); }
  ~RealTimer() override = default;  // a timer left running still fires: dropping it does not stop it
  bool Stop() override { return DefaultRuntime().CancelTimer(id_); }
  bool Reset(Duration d) override { return DefaultRuntime().ResetTimer(id_, d, fn_); }

 private:
  std::function<void()> fn_;
  Runtime::TimerId id_;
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
