// Runs an undo step when the scope ends, unless the step was dismissed because the work it
// protects succeeded.
//
//   base::ScopeGuard undo([&] { DeleteRule(rule); });
//   ... more steps that may fail and return early ...
//   undo.Dismiss();
#pragma once

#include <type_traits>
#include <utility>

namespace base {

template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(ScopeGuard&& o) noexcept(std::is_nothrow_move_constructible_v<F>)
      : fn_(std::move(o.fn_)), active_(std::exchange(o.active_, false)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;
  ~ScopeGuard() {
    if (active_) fn_();
  }

  void Dismiss() { active_ = false; }

 private:
  F fn_;
  bool active_ = true;
};

}  // namespace base
