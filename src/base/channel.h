// Channel<T>: a bounded, closable queue between threads, and Select: waiting on several channel
// operations, a Context and a timeout at once, where exactly one case happens.
//
// Capacity 0 is a hand-over: a send completes only once a receiver has taken the value. Every
// blocking operation is a Select underneath, so a send that times out or is cancelled is retracted
// whole: its value was never visible to any receiver.
//
// How a wait works: each Select owns one Waiter. A case either finds its channel ready (and claims
// the Waiter for itself) or queues an entry on its channel. Whoever later completes a queued entry
// claims that entry's Waiter under the channel's lock; an entry whose Waiter was already claimed
// elsewhere is stale and just dropped. Locks are taken channel first, then Waiter(s); two Waiters
// are taken together with std::scoped_lock, so no order between them is needed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <type_traits>
#include <random>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"

namespace base {

namespace detail {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int fired = -1;  // index of the case that happened, -1 while none
};

enum class ClaimResult { kOk, kSelfTaken, kOtherTaken };

// Claims self (may be null) for case si and other for case oi at once: both or neither.
inline ClaimResult ClaimPair(Waiter* self, int si, Waiter* other, int oi) {
  if (!self) {
    std::lock_guard lk(other->mu);
    if (other->fired != -1) return ClaimResult::kOtherTaken;
    other->fired = oi;
    return ClaimResult::kOk;
  }
  std::scoped_lock lk(self->mu, other->mu);
  if (self->fired != -1) return ClaimResult::kSelfTaken;
  if (other->fired != -1) return ClaimResult::kOtherTaken;
  self->fired = si;
  other->fired = oi;
  return ClaimResult::kOk;
}

inline bool ClaimSelf(Waiter& w, int idx) {
  std::lock_guard lk(w.mu);
  if (w.fired != -1) return false;
  w.fired = idx;
  return true;
}

template <typename T>
struct RecvEntry {
  Waiter* waiter = nullptr;
  int index = 0;
  std::optional<T> slot;  // the value taken; stays empty when the channel closed
  bool queued = false;
  typename std::list<RecvEntry*>::iterator pos;
};

template <typename T>
struct SendEntry {
  Waiter* waiter = nullptr;
  int index = 0;
  std::optional<T> value;
  bool ok = false;  // the value was delivered (false: the channel closed)
  bool queued = false;
  typename std::list<SendEntry*>::iterator pos;
};

enum class Attempt { kFired, kNotReady, kSelfTaken };

template <typename T>
struct ChanState {
  explicit ChanState(size_t c) : cap(c) {}

  std::mutex mu;
  const size_t cap;
  std::deque<T> buf;
  bool closed = false;
  std::list<RecvEntry<T>*> recvq;
  std::list<SendEntry<T>*> sendq;

  // Completes the first live entry of q (not one of skip's own entries), claiming self with it
  // when self is set. on_claimed moves the value; it runs before the entry's owner can look.
  template <typename E, typename F>
  ClaimResult ClaimFromQueue(std::list<E*>& q, Waiter* self, int si, Waiter* skip, F&& on_claimed) {
    for (auto it = q.begin(); it != q.end();) {
      E* e = *it;
      if (e->waiter == skip) {
        ++it;
        continue;
      }
      ClaimResult r = ClaimPair(self, si, e->waiter, e->index);
      if (r == ClaimResult::kSelfTaken) return r;
      it = q.erase(it);
      e->queued = false;
      if (r == ClaimResult::kOk) {
        on_claimed(e);
        e->waiter->cv.notify_one();
        return r;
      }
    }
    return ClaimResult::kOtherTaken;  // nobody left to pair with
  }

  Attempt TryRecv(RecvEntry<T>& me, Waiter* self, bool enqueue) {
    std::lock_guard lk(mu);
    if (!buf.empty()) {
      if (self && !ClaimSelf(*self, me.index)) return Attempt::kSelfTaken;
      me.slot.emplace(std::move(buf.front()));
      buf.pop_front();
      // A blocked sender moves into the freed place, in arrival order.
      ClaimFromQueue(sendq, nullptr, 0, self, [&](SendEntry<T>* e) {
        buf.push_back(std::move(*e->value));
        e->ok = true;
      });
      return Attempt::kFired;
    }
    ClaimResult r = ClaimFromQueue(sendq, self, me.index, self, [&](SendEntry<T>* e) {
      me.slot.emplace(std::move(*e->value));
      e->ok = true;
    });
    if (r == ClaimResult::kOk) return Attempt::kFired;
    if (r == ClaimResult::kSelfTaken) return Attempt::kSelfTaken;
    if (closed) {
      if (self && !ClaimSelf(*self, me.index)) return Attempt::kSelfTaken;
      return Attempt::kFired;  // slot stays empty
    }
    if (enqueue) {
      me.waiter = self;
      me.pos = recvq.insert(recvq.end(), &me);
      me.queued = true;
    }
    return Attempt::kNotReady;
  }

  Attempt TrySend(SendEntry<T>& me, Waiter* self, bool enqueue) {
    std::lock_guard lk(mu);
    if (closed) {
      if (self && !ClaimSelf(*self, me.index)) return Attempt::kSelfTaken;
      me.ok = false;
      return Attempt::kFired;
    }
    ClaimResult r =
        ClaimFromQueue(recvq, self, me.index, self, [&](RecvEntry<T>* e) { e->slot.emplace(std::move(*me.value)); });
    if (r == ClaimResult::kOk) {
      me.ok = true;
      return Attempt::kFired;
    }
    if (r == ClaimResult::kSelfTaken) return Attempt::kSelfTaken;
    if (buf.size() < cap) {
      if (self && !ClaimSelf(*self, me.index)) return Attempt::kSelfTaken;
      buf.push_back(std::move(*me.value));
      me.ok = true;
      return Attempt::kFired;
    }
    if (enqueue) {
      me.waiter = self;
      me.pos = sendq.insert(sendq.end(), &me);
      me.queued = true;
    }
    return Attempt::kNotReady;
  }

  // Takes the lock even when not queued: that orders the completer's writes before our reads.
  template <typename E>
  void Unqueue(E& me, std::list<E*>& q) {
    std::lock_guard lk(mu);
    if (me.queued) {
      q.erase(me.pos);
      me.queued = false;
    }
  }

  void Close() {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    for (auto* e : recvq) {
      e->queued = false;
      if (ClaimSelf(*e->waiter, e->index)) e->waiter->cv.notify_one();
    }
    recvq.clear();
    for (auto* e : sendq) {
      e->queued = false;
      if (ClaimSelf(*e->waiter, e->index)) {
        e->ok = false;
        e->waiter->cv.notify_one();
      }
    }
    sendq.clear();
  }
};

class SelectCase {
 public:
  virtual ~SelectCase() = default;
  // Completes the case now when it can (claiming w), else queues it when enqueue is set.
  virtual Attempt Try(const std::shared_ptr<Waiter>& w, bool enqueue) = 0;
  // Leaves every queue; afterwards the case's result may be read.
  virtual void Finish() = 0;
  virtual void Run() = 0;
  virtual bool SendOk() const { return false; }
};

inline uint32_t RandomBelow(uint32_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
}

}  // namespace detail

template <typename T>
class Channel {
 public:
  // capacity 0: every send waits until a receiver takes its value.
  explicit Channel(size_t capacity = 0) : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  // Blocks until the value is buffered or taken; false when the channel is (or gets) closed.
  bool Send(T v) const;
  // False (nothing sent) when the channel is closed or ctx is done before the value was placed;
  // a done ctx wins over a free place.
  bool Send(const Context& ctx, T v) const;
  // False when d passes first; a value that timed out is never delivered later.
  bool SendFor(T v, Duration d) const;
  // Sends only if that needs no wait: a free buffer place, or (capacity 0) a waiting receiver.
  bool TrySend(T v) const {
    detail::SendEntry<T> e;
    e.value.emplace(std::move(v));
    return s_->TrySend(e, nullptr, false) == detail::Attempt::kFired && e.ok;
  }

  // Blocks for the next value; nullopt once closed and drained.
  std::optional<T> Recv() const;
  // nullopt when closed and drained, or when ctx is done first (ctx.Done() tells which); a done
  // ctx wins over a ready value.
  std::optional<T> Recv(const Context& ctx) const;
  // nullopt when closed and drained, or when d passed first.
  std::optional<T> RecvFor(Duration d) const;
  // A value only if one is ready now (buffered or offered by a blocked sender).
  std::optional<T> TryRecv() const {
    detail::RecvEntry<T> e;
    s_->TryRecv(e, nullptr, false);
    return std::move(e.slot);
  }

  // Idempotent. Blocked senders fail; receivers get the buffered values, then nullopt.
  void Close() const { s_->Close(); }
  bool IsClosed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }
  size_t Len() const {
    std::lock_guard lk(s_->mu);
    return s_->buf.size();
  }
  size_t Cap() const { return s_->cap; }

  friend bool operator==(const Channel& a, const Channel& b) { return a.s_ == b.s_; }

 private:
  template <typename U>
  friend class RecvCase;
  template <typename U>
  friend class SendCase;
  std::shared_ptr<detail::ChanState<T>> s_;
};

template <typename T>
class RecvCase : public detail::SelectCase {
 public:
  RecvCase(const Channel<T>& ch, int index, std::function<void(std::optional<T>)> fn) : s_(ch.s_), fn_(std::move(fn)) {
    e_.index = index;
  }
  detail::Attempt Try(const std::shared_ptr<detail::Waiter>& w, bool enqueue) override {
    return s_->TryRecv(e_, w.get(), enqueue);
  }
  void Finish() override { s_->Unqueue(e_, s_->recvq); }
  void Run() override {
    if (fn_) fn_(std::move(e_.slot));
  }
  std::optional<T>& Slot() { return e_.slot; }

 private:
  std::shared_ptr<detail::ChanState<T>> s_;
  detail::RecvEntry<T> e_;
  std::function<void(std::optional<T>)> fn_;
};

template <typename T>
class SendCase : public detail::SelectCase {
 public:
  SendCase(const Channel<T>& ch, int index, T v, std::function<void(bool)> fn) : s_(ch.s_), fn_(std::move(fn)) {
    e_.index = index;
    e_.value.emplace(std::move(v));
  }
  detail::Attempt Try(const std::shared_ptr<detail::Waiter>& w, bool enqueue) override {
    return s_->TrySend(e_, w.get(), enqueue);
  }
  void Finish() override { s_->Unqueue(e_, s_->sendq); }
  void Run() override {
    if (fn_) fn_(e_.ok);
  }
  bool SendOk() const override { return e_.ok; }

 private:
  std::shared_ptr<detail::ChanState<T>> s_;
  detail::SendEntry<T> e_;
  std::function<void(bool)> fn_;
};

// Waits until exactly one of its cases happens, then runs that case's function and returns its
// index (the order the cases were added, from 0). Among cases ready at once, one is picked at
// random so no channel starves. A Select is built for a single Wait.
//
//   base::Select sel;
//   sel.OnRecv(packets, [&](std::optional<Packet> p) { ... });   // nullopt: closed
//   sel.OnSend(out, msg, [&](bool sent) { ... });                 // false: closed
//   sel.OnDone(ctx, [&] { ... });
//   sel.OnTimeout(5s, [&] { ... });
//   sel.Wait();
class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <typename T>
  int OnRecv(const Channel<T>& ch, std::type_identity_t<std::function<void(std::optional<T>)>> fn = nullptr) {
    cases_.push_back(std::make_unique<RecvCase<T>>(ch, Next(), std::move(fn)));
    return Index();
  }
  template <typename T>
  int OnSend(const Channel<T>& ch, std::type_identity_t<T> v, std::function<void(bool)> fn = nullptr) {
    cases_.push_back(std::make_unique<SendCase<T>>(ch, Next(), std::move(v), std::move(fn)));
    return Index();
  }
  // Fires when ctx is done. The background context never fires.
  int OnDone(const Context& ctx, std::function<void()> fn = nullptr);
  // Fires once d (measured from Wait) has passed on the steady clock. At most one timeout.
  int OnTimeout(Duration d, std::function<void()> fn = nullptr);
  // Fires once d has passed on clock (a test's fake clock, for one).
  int OnTimeout(Clock& clock, Duration d, std::function<void()> fn = nullptr);
  // Makes Wait non-blocking: when no other case is ready, this one fires.
  int OnDefault(std::function<void()> fn = nullptr);

  // Returns the index of the case that happened, after running its function.
  int Wait();

  // The case that happened (valid after Wait), for callers that did not pass functions.
  template <typename T>
  std::optional<T> TakeRecv(int index) {
    return std::move(static_cast<RecvCase<T>&>(*cases_[index]).Slot());
  }
  bool SendOk(int index) const;

 private:
  class DoneCase;
  class TimeoutCase;
  class ClockCase;
  class DefaultCase;
  int Next() const { return static_cast<int>(cases_.size()); }
  int Index() const { return static_cast<int>(cases_.size()) - 1; }

  std::vector<std::unique_ptr<detail::SelectCase>> cases_;
  std::optional<Context::SteadyTime> deadline_;
  std::optional<Duration> timeout_;
  int timeout_index_ = -1;
  int default_index_ = -1;
  int fired_ = -1;
};

// The blocking operations first try the channel alone, which needs no Select and so no
// allocation; the operations with a context check it first, so a cancelled caller stops even
// while the channel stays busy.
template <typename T>
bool Channel<T>::Send(T v) const {
  detail::SendEntry<T> e;
  e.value.emplace(std::move(v));
  if (s_->TrySend(e, nullptr, false) == detail::Attempt::kFired) return e.ok;
  Select sel;
  int i = sel.OnSend(*this, std::move(*e.value));
  sel.Wait();
  return sel.SendOk(i);
}

template <typename T>
bool Channel<T>::Send(const Context& ctx, T v) const {
  if (ctx.Done()) return false;
  detail::SendEntry<T> e;
  e.value.emplace(std::move(v));
  if (s_->TrySend(e, nullptr, false) == detail::Attempt::kFired) return e.ok;
  Select sel;
  int i = sel.OnSend(*this, std::move(*e.value));
  sel.OnDone(ctx);
  return sel.Wait() == i && sel.SendOk(i);
}

template <typename T>
bool Channel<T>::SendFor(T v, Duration d) const {
  detail::SendEntry<T> e;
  e.value.emplace(std::move(v));
  if (s_->TrySend(e, nullptr, false) == detail::Attempt::kFired) return e.ok;
  Select sel;
  int i = sel.OnSend(*this, std::move(*e.value));
  sel.OnTimeout(d);
  return sel.Wait() == i && sel.SendOk(i);
}

template <typename T>
std::optional<T> Channel<T>::Recv() const {
  detail::RecvEntry<T> e;
  if (s_->TryRecv(e, nullptr, false) == detail::Attempt::kFired) return std::move(e.slot);
  Select sel;
  int i = sel.OnRecv(*this);
  sel.Wait();
  return sel.TakeRecv<T>(i);
}

template <typename T>
std::optional<T> Channel<T>::Recv(const Context& ctx) const {
  if (ctx.Done()) return std::nullopt;
  detail::RecvEntry<T> e;
  if (s_->TryRecv(e, nullptr, false) == detail::Attempt::kFired) return std::move(e.slot);
  Select sel;
  int i = sel.OnRecv(*this);
  sel.OnDone(ctx);
  if (sel.Wait() != i) return std::nullopt;
  return sel.TakeRecv<T>(i);
}

template <typename T>
std::optional<T> Channel<T>::RecvFor(Duration d) const {
  detail::RecvEntry<T> e;
  if (s_->TryRecv(e, nullptr, false) == detail::Attempt::kFired) return std::move(e.slot);
  Select sel;
  int i = sel.OnRecv(*this);
  sel.OnTimeout(d);
  if (sel.Wait() != i) return std::nullopt;
  return sel.TakeRecv<T>(i);
}

}  // namespace base
