#include "rpc/handler_pool.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace rpc {

HandlerPool::HandlerPool(Options options) : options_(options) {}

HandlerPool::~HandlerPool() { Stop(); }

void HandlerPool::TakeFinishedLocked(std::list<Worker>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->finished) out.splice(out.end(), workers_, it);
    it = next;
  }
}

void HandlerPool::Run(std::function<void()> fn) {
  std::list<Worker> finished;
  {
    std::lock_guard lk(mu_);
    TakeFinishedLocked(finished);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->work = std::move(fn);
      w->handed.notify_one();
    } else {
      Worker& w = workers_.emplace_back();
      w.work = std::move(fn);
      ++live_;
      ++started_;
      // The thread takes mu_ before it reads its worker, so it sees the worker complete.
      w.thread = std::thread([this, self = &w] { Loop(self); });
    }
  }
  // These threads have left Loop; joining only waits for their last instructions.
  for (auto& w : finished) w.thread.join();
}

void HandlerPool::Loop(Worker* self) {
  ::pthread_setname_np(::pthread_self(), options_.name);
  std::unique_lock lk(mu_);
  while (self->work) {
    auto fn = std::move(self->work);
    self->work = nullptr;
    lk.unlock();
    fn();
    fn = nullptr;  // what the call captured goes before the thread counts as idle
    lk.lock();
    if (stopping_) break;
    idle_.push_back(self);
    changed_.notify_all();
    auto handed = [&] { return self->work != nullptr || stopping_; };
    for (;;) {
      if (live_ <= options_.idle_threads) {
        self->handed.wait(lk, handed);
      } else if (!self->handed.wait_for(lk, options_.linger, handed) && live_ > options_.idle_threads) {
        break;  // lingered with no call while the pool is beyond its idle set
      }
      if (handed()) break;
    }
    if (!self->work) {
      std::erase(idle_, self);
      break;
    }
  }
  --live_;
  self->finished = true;
  changed_.notify_all();
}

void HandlerPool::Stop() {
  std::list<Worker> all;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->handed.notify_one();
    changed_.wait(lk, [this] { return live_ == 0; });
    all.swap(workers_);
    idle_.clear();
  }
  for (auto& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
}

HandlerPool::Stats HandlerPool::GetStats() const {
  std::lock_guard lk(mu_);
  return Stats{.live = live_, .idle = idle_.size(), .started = started_};
}

bool HandlerPool::WaitLiveAtMost(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, bound, [&] { return live_ <= n; });
}

}  // namespace rpc
