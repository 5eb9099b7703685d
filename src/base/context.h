// Context: cancellation tree, deadline and request-scoped values for every long-running call.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace base {

// Err() of a context cancelled by its cancel function / by its deadline.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A value key: the key's type and its number, so two packages' key 0 never collide.
struct ContextKey {
  std::type_index type;
  int64_t number;
  friend bool operator==(const ContextKey&, const ContextKey&) = default;
};
template <typename E>
ContextKey KeyOf(E e) {
  return ContextKey{std::type_index(typeid(E)), static_cast<int64_t>(e)};
}

namespace detail {
struct ContextState;
}

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The background context: never cancelled, no deadline, no values.
  Context();

  // True once cancelled (by its cancel function, a parent, or its deadline).
  bool Done() const;
  // Absent while not done; ErrCanceled or ErrDeadlineExceeded afterwards.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or until d has passed; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(SteadyTime t) const;

  // The value stored under key by this context or its nearest ancestor.
  const std::any* RawValue(const ContextKey& key) const;
  template <typename T, typename K>
  std::optional<T> Value(K key) const {
    const std::any* v = RawValue(KeyOf(key));
    if (!v) return std::nullopt;
    if (auto* t = std::any_cast<T>(v)) return *t;
    return std::nullopt;
  }

  // Runs fn once when the context is done (at once, on this thread, when it already is).
  // The returned id removes the callback again with RemoveOnDone.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  const std::shared_ptr<detail::ContextState>& state() const { return state_; }

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
  friend struct ContextFactory;
};

Context Background();

// Cancels its context (and every child) with ErrCanceled; safe to call many times and from any
// thread. Copies share the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
Context WithValue(const Context& parent, ContextKey key, std::any value);
template <typename K>
Context WithValue(const Context& parent, K key, std::any value) {
  return WithValue(parent, KeyOf(key), std::move(value));
}

}  // namespace base
