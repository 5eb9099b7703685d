#include "base/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace base {
namespace {

// A thread otherwise keeps the name of whichever thread started it, so that in top or a core
// dump the pool's threads pass for the IPC handler or the engine worker that first needed one.
constexpr const char* kWorkerName = "sf-worker";
constexpr const char* kTimerName = "sf-timer";

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : options_(options) {}

Runtime::~Runtime() { Shutdown(); }

void Runtime::JoinFinishedLocked(std::list<Worker>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->finished) out.splice(out.end(), workers_, it);
    it = next;
  }
}

void Runtime::Post(std::move_only_function<void()> fn) {
  std::list<Worker> finished;
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      fn();
      return;
    }
    queue_.push_back(std::move(fn));
    // Every idle worker will take one queued task; a task beyond them needs a new worker.
    if (static_cast<int>(queue_.size()) > idle_ && live_ < options_.max_workers) {
      JoinFinishedLocked(finished);
      ++live_;
      ++started_;
      workers_.emplace_back();
      auto self = std::prev(workers_.end());
      self->thread = std::thread([this, self] { WorkerLoop(self); });
      ::pthread_setname_np(self->thread.native_handle(), kWorkerName);
    } else {
      work_cv_.notify_one();
    }
  }
  // A finished worker has left its loop; the join only waits for its last return.
  for (auto& w : finished) w.thread.join();
}

void Runtime::WorkerLoop(std::list<Worker>::iterator self) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (closed_) break;
      ++idle_;
      bool woken = work_cv_.wait_for(lk, options_.idle_timeout, [&] { return !queue_.empty() || closed_; });
      --idle_;
      if (!woken && live_ > options_.min_workers) break;
      continue;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    fn();
    fn = nullptr;  // what the task captured goes before the pool may count it done
    lk.lock();
  }
  --live_;
  self->finished = true;
  drained_cv_.notify_all();
}

Runtime::TimerId Runtime::AddTimer(Duration d, std::function<void()> fn) {
  return AddTimerAt(
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
      std::move(fn));
}

Runtime::TimerId Runtime::AddTimerAt(SteadyTime at, std::function<void()> fn) {
  std::lock_guard lk(timer_mu_);
  TimerId id = next_timer_++;
  if (timer_stop_) return id;  // shut down: never fires
  auto pos = due_.emplace(at, id);
  timers_.emplace(id, Entry{std::move(fn), pos});
  StartTimerThreadLocked();
  timer_cv_.notify_one();
  return id;
}

bool Runtime::CancelTimer(TimerId id) {
  std::lock_guard lk(timer_mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  due_.erase(it->second.at);
  timers_.erase(it);
  return true;
}

bool Runtime::ResetTimer(TimerId id, Duration d, std::function<void()> fn) {
  auto at = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  std::lock_guard lk(timer_mu_);
  bool pending = false;
  if (auto it = timers_.find(id); it != timers_.end()) {
    due_.erase(it->second.at);
    timers_.erase(it);
    pending = true;
  }
  if (timer_stop_) return pending;
  auto pos = due_.emplace(at, id);
  timers_.emplace(id, Entry{std::move(fn), pos});
  StartTimerThreadLocked();
  timer_cv_.notify_one();
  return pending;
}

void Runtime::StartTimerThreadLocked() {
  if (timer_thread_.joinable()) return;
  timer_thread_ = std::thread([this] { TimerLoop(); });
  ::pthread_setname_np(timer_thread_.native_handle(), kTimerName);
}

void Runtime::TimerLoop() {
  std::unique_lock lk(timer_mu_);
  while (!timer_stop_) {
    if (due_.empty()) {
      timer_cv_.wait(lk);
      continue;
    }
    auto it = due_.begin();
    // A copy: Cancel or Reset may erase the entry while the wait has the lock released.
    const SteadyTime at = it->first;
    if (at > std::chrono::steady_clock::now()) {
      timer_cv_.wait_until(lk, at);
      continue;
    }
    TimerId id = it->second;
    due_.erase(it);
    auto e = timers_.find(id);
    auto fn = std::move(e->second.fn);
    timers_.erase(e);
    lk.unlock();
    Post(std::move(fn));
    lk.lock();
  }
}

// Never called from a task (it waits for every worker). Afterwards no timer fires, a context's
// deadline included: a program shuts the runtime down once nothing waits on one.
void Runtime::Shutdown() {
  std::thread timer;
  {
    std::lock_guard lk(timer_mu_);
    timer_stop_ = true;
    due_.clear();
    timers_.clear();
    timer = std::move(timer_thread_);
  }
  timer_cv_.notify_all();
  if (timer.joinable()) timer.join();

  std::list<Worker> all;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    work_cv_.notify_all();
    // Workers run what is queued before they leave, and tasks may still post (to themselves,
    // once closed): wait for every worker to have left.
    drained_cv_.wait(lk, [&] { return live_ == 0; });
    all.swap(workers_);
  }
  for (auto& w : all) w.thread.join();
}

Runtime::Stats Runtime::GetStats() const {
  Stats s;
  {
    std::lock_guard lk(mu_);
    s.workers = live_;
    s.idle = idle_;
    s.queued = static_cast<int>(queue_.size());
    s.started = started_;
  }
  std::lock_guard lk(timer_mu_);
  s.timers = static_cast<int>(timers_.size());
  return s;
}

Runtime& DefaultRuntime() {
  static Runtime* runtime = new Runtime();  // NOLINT: never destroyed, see the header
  return *runtime;
}

}  // namespace base
