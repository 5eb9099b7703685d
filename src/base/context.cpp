/*
 * Implements contexts as a tree of shared states in which each child owns its parent, and a null
 * state is the background context. Done state lives only in cancellable nodes; queries and waits
 * walk up to the nearest one, while deadlines and values are looked up node by node. Cancellation
 * travels the other way: a child registers a callback with its nearest cancellable ancestor, which
 * runs it on cancel and passes its own error down. Callbacks hold children weakly, so a parent
 * does not keep them alive.
 */
#include "base/context.h"

#include "base/runtime.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;
  bool cancellable = false;
  std::optional<Context::SteadyTime> deadline;
  std::optional<ContextKey> key;
  std::any value;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  // Ids start at 1 because 0 means that nothing is registered, both here and in the two atomics
  // below.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::atomic<uint64_t> parent_callback{0};
  // The runtime's timer that cancels at the deadline; taken off the queue by an earlier cancel.
  std::atomic<uint64_t> deadline_timer{0};

  // The nearest cancellable ancestor (or self), which holds the done state.
  ContextState* Root() {
    ContextState* s = this;
    while (s && !s->cancellable) s = s->parent.get();
    return s;
  }

  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      // The first cancel wins: a later one, such as a deadline after a manual cancel, leaves the
      // error unchanged.
      if (done) return;
      done = true;
      err = e;
      // Taking the callbacks out under the lock gives each one a single run; a Remove that comes
      // later finds nothing to erase.
      cbs.swap(callbacks);
    }
    cv.notify_all();
    if (uint64_t t = deadline_timer.exchange(0)) DefaultRuntime().CancelTimer(t);
    // Run without mu held, because a child's callback locks this same mutex to read the error and
    // would deadlock.
    for (auto& [id, fn] : cbs) fn();
    // Detach from the parent so a long-lived parent does not collect dead children.
    if (uint64_t pc = parent_callback.load(); parent && pc) {
      if (auto* r = parent->Root()) r->Remove(pc);
    }
  }

  // Either stores fn for Cancel to run or, when already done, runs it on the calling thread and
  // returns 0. Checking done under mu means a concurrent Cancel cannot miss it.
  uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (!done) {
        uint64_t id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  // Does not wait for a callback that Cancel has already taken, so fn may still be running when
  // this returns.
  void Remove(uint64_t id) {
    std::lock_guard lk(mu);
    callbacks.erase(id);
  }
};

}  // namespace detail

using detail::ContextState;

// Reaches the private Context constructor as its friend, so the free functions below can wrap a
// state.
struct ContextFactory {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
};

Context::Context() = default;
Context Background() { return Context(); }

bool Context::Done() const {
  ContextState* r = state_ ? state_->Root() : nullptr;
  if (!r) return false;
  std::lock_guard lk(r->mu);
  return r->done;
}

Error Context::Err() const {
  ContextState* r = state_ ? state_->Root() : nullptr;
  if (!r) return Error();
  std::lock_guard lk(r->mu);
  return r->err;
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  // The nearest deadline is also the earliest, since WithDeadline stores one only if it is sooner
  // than the inherited one.
  for (ContextState* s = state_.get(); s; s = s->parent.get()) {
    if (s->deadline) return s->deadline;
  }
  return std::nullopt;
}

void Context::Wait() const {
  ContextState* r = state_ ? state_->Root() : nullptr;
  if (!r) {
    // The background context never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock lk(r->mu);
  r->cv.wait(lk, [r] { return r->done; });
}

bool Context::WaitUntil(SteadyTime t) const {
  ContextState* r = state_ ? state_->Root() : nullptr;
  if (!r) {
    // Nothing can end this wait early, so it sleeps the full time and reports not done.
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(r->mu);
  return r->cv.wait_until(lk, t, [r] { return r->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }

const std::any* Context::RawValue(const ContextKey& key) const {
  // The search starts at this context, so a child's value hides an ancestor's under the same key.
  // The pointer refers into that node and stays valid only while the node lives.
  for (ContextState* s = state_.get(); s; s = s->parent.get()) {
    if (s->key && *s->key == key) return &s->value;
  }
  return nullptr;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  ContextState* r = state_ ? state_->Root() : nullptr;
  if (!r) return 0;  // never done
  return r->Add(std::move(fn));
}

void Context::RemoveOnDone(uint64_t id) const {
  ContextState* r = state_ ? state_->Root() : nullptr;
  if (r && id) r->Remove(id);
}

void CancelFunc::operator()() const {
  // A default-constructed CancelFunc has no state and does nothing.
  if (state_) state_->Cancel(ErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state();
  s->cancellable = true;
  if (ContextState* r = s->parent ? s->parent->Root() : nullptr) {
    std::weak_ptr<ContextState> weak = s;
    // Registered after s is complete; a parent already done cancels s right here.
    uint64_t id = r->Add([weak, r] {
      if (auto c = weak.lock()) {
        Error e;
        {
          std::lock_guard lk(r->mu);
          e = r->err;
        }
        c->Cancel(e);
      }
    });
    s->parent_callback = id;
  }
  return {ContextFactory::Make(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::SteadyTime deadline) {
  auto parent_deadline = parent.Deadline();
  // A parent due in 5s makes a request for 10s pointless: the parent's cancel arrives first, so no
  // second timer is armed.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  ctx.state()->deadline = deadline;
  if (deadline <= std::chrono::steady_clock::now()) {
    // If the parent was already done, WithCancel has set its error and this call changes nothing.
    ctx.state()->Cancel(ErrDeadlineExceeded);
  } else {
    // A weak reference, so a pending timer does not keep an abandoned context alive until its
    // deadline.
    std::weak_ptr<ContextState> weak = ctx.state();
    ctx.state()->deadline_timer = DefaultRuntime().AddTimerAt(deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
    });
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithValue(const Context& parent, ContextKey key, std::any value) {
  // Left non-cancellable, so done state and callbacks go to the nearest cancellable ancestor.
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state();
  s->key = key;
  s->value = std::move(value);
  return ContextFactory::Make(s);
}

}  // namespace base
