/*
 * Holds the Select cases that are not channel operations, and the wait itself. Wait offers one
 * shared Waiter to the cases in random order and stops at the first that claims it; if none does,
 * it sleeps until a queued entry, a callback or the deadline settles the matter. The first claim
 * wins and later ones fail. Then every case is withdrawn, and only after that does the winner's
 * function run.
 */
#include "base/channel.h"

namespace base {

using detail::Attempt;
using detail::Waiter;

class Select::DoneCase : public detail::SelectCase {
 public:
  DoneCase(Context ctx, int index, std::function<void()> fn)
      : ctx_(std::move(ctx)), index_(index), fn_(std::move(fn)) {}
  Attempt Try(const std::shared_ptr<Waiter>& w, bool enqueue) override {
    // Self-taken means that another thread completed an earlier queued case in the meantime.
    if (ctx_.Done()) return detail::ClaimSelf(*w, index_) ? Attempt::kFired : Attempt::kSelfTaken;
    if (enqueue) {
      // The callback may still run after Wait has returned, so it holds the Waiter itself.
      id_ = ctx_.OnDone([w, i = index_] {
        if (detail::ClaimSelf(*w, i)) w->cv.notify_one();
      });
    }
    return Attempt::kNotReady;
  }
  void Finish() override { ctx_.RemoveOnDone(id_); }
  void Run() override {
    if (fn_) fn_();
  }

 private:
  Context ctx_;
  int index_;
  std::function<void()> fn_;
  uint64_t id_ = 0;
};

class Select::TimeoutCase : public detail::SelectCase {
 public:
  // Takes a pointer because the deadline is only worked out in Wait, after this case was added.
  // Select cannot be copied, so the address holds.
  TimeoutCase(const std::optional<Context::SteadyTime>* deadline, int index, std::function<void()> fn)
      : deadline_(deadline), index_(index), fn_(std::move(fn)) {}
  // Select::Wait itself waits for the deadline; here only an already passed one is seen.
  Attempt Try(const std::shared_ptr<Waiter>& w, bool) override {
    if (std::chrono::steady_clock::now() < **deadline_) return Attempt::kNotReady;
    return detail::ClaimSelf(*w, index_) ? Attempt::kFired : Attempt::kSelfTaken;
  }
  void Finish() override {}
  void Run() override {
    if (fn_) fn_();
  }

 private:
  const std::optional<Context::SteadyTime>* deadline_;
  int index_;
  std::function<void()> fn_;
};

class Select::ClockCase : public detail::SelectCase {
 public:
  ClockCase(Clock& clock, Duration d, int index, std::function<void()> fn)
      : clock_(clock), d_(d), index_(index), fn_(std::move(fn)) {}
  Attempt Try(const std::shared_ptr<Waiter>& w, bool enqueue) override {
    // A zero or negative duration fires at once, without a timer.
    if (d_ <= Duration::zero()) return detail::ClaimSelf(*w, index_) ? Attempt::kFired : Attempt::kSelfTaken;
    if (enqueue) {
      // The callback shares ownership of the Waiter, so one that runs late finds it already
      // claimed and does nothing.
      timer_ = clock_.AfterFunc(d_, [w, i = index_] {
        if (detail::ClaimSelf(*w, i)) w->cv.notify_one();
      });
    }
    return Attempt::kNotReady;
  }
  void Finish() override {
    if (timer_) timer_->Stop();
  }
  void Run() override {
    if (fn_) fn_();
  }

 private:
  Clock& clock_;
  Duration d_;
  int index_;
  std::function<void()> fn_;
  std::unique_ptr<Timer> timer_;
};

class Select::DefaultCase : public detail::SelectCase {
 public:
  explicit DefaultCase(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Never ready by itself: Wait picks this case when all others have declined.
  Attempt Try(const std::shared_ptr<Waiter>&, bool) override { return Attempt::kNotReady; }
  void Finish() override {}
  void Run() override {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

int Select::OnDone(const Context& ctx, std::function<void()> fn) {
  // Next() is read before the case is added, so it equals the case's place in the list.
  cases_.push_back(std::make_unique<DoneCase>(ctx, Next(), std::move(fn)));
  return Index();
}

int Select::OnTimeout(Duration d, std::function<void()> fn) {
  timeout_ = d;
  cases_.push_back(std::make_unique<TimeoutCase>(&deadline_, Next(), std::move(fn)));
  timeout_index_ = Index();
  return timeout_index_;
}

int Select::OnTimeout(Clock& clock, Duration d, std::function<void()> fn) {
  cases_.push_back(std::make_unique<ClockCase>(clock, d, Next(), std::move(fn)));
  return Index();
}

int Select::OnDefault(std::function<void()> fn) {
  cases_.push_back(std::make_unique<DefaultCase>(std::move(fn)));
  default_index_ = Index();
  return default_index_;
}

bool Select::SendOk(int index) const { return cases_[index]->SendOk(); }

int Select::Wait() {
  auto w = std::make_shared<Waiter>();
  if (timeout_) deadline_ = std::chrono::steady_clock::now() + *timeout_;
  // With a default case nothing is queued, so no other thread can claim the Waiter.
  const bool enqueue = default_index_ < 0;

  std::vector<int> order;
  order.reserve(cases_.size());
  for (int i = 0; i < static_cast<int>(cases_.size()); ++i) {
    if (i != default_index_) order.push_back(i);
  }
  // A Fisher-Yates shuffle: with three cases, place 2 is swapped with one of 0 to 2, then place 1
  // with one of 0 to 1.
  for (size_t i = order.size(); i > 1; --i) {
    std::swap(order[i - 1], order[detail::RandomBelow(static_cast<uint32_t>(i))]);
  }
  for (int i : order) {
    if (cases_[i]->Try(w, enqueue) != Attempt::kNotReady) break;
  }

  {
    std::unique_lock lk(w->mu);
    if (w->fired == -1 && default_index_ >= 0) w->fired = default_index_;
    auto fired = [&] { return w->fired != -1; };
    if (deadline_) {
      // False means the deadline passed with no claim. The lock is held again by then, so the
      // timeout can be entered without a race.
      if (!w->cv.wait_until(lk, *deadline_, fired)) w->fired = timeout_index_;
    } else {
      w->cv.wait(lk, fired);
    }
    fired_ = w->fired;
  }
  // Queues hold plain pointers to the entries and to the Waiter, so all cases must leave before
  // this function returns. For channel cases this step also makes the result readable.
  for (auto& c : cases_) c->Finish();
  // Runs with no lock held, so the function may use the same channels.
  cases_[fired_]->Run();
  return fired_;
}

}  // namespace base
