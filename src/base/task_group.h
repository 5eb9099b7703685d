// Tasks that run on threads of their own and are waited for as a group: a service starts the
// short jobs it does not want to wait for (emitting events, a shared backend call) with Start, and
// its destructor waits for the ones still running instead of leaving them behind.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs fn on a new thread. The count is shared with the thread, so the thread may finish its
  // last step after the group has stopped waiting.
  void Start(std::function<void()> fn) {
    {
      std::lock_guard lk(s_->mu);
      ++s_->running;
    }
    std::thread([s = s_, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what the task captured goes before the group learns that it ended
      std::lock_guard lk(s->mu);
      if (--s->running == 0) s->cv.notify_all();
    }).detach();
  }

  // Blocks until every task started so far has ended.
  void Wait() {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [this] { return s_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int64_t running = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace base
