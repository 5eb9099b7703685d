// Tasks waited for as a group: a service starts the jobs it does not want to wait for at once
// (emitting events, a shared backend call, a device's routines) with Start, and Wait (or the
// destructor) blocks until every one of them has ended, so none outlives what it uses. The tasks
// run on the process's runtime (base/runtime.h), not on threads of their own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/runtime.h"

namespace base {

class TaskGroup {
 public:
  TaskGroup() : TaskGroup(DefaultRuntime()) {}
  explicit TaskGroup(Runtime& runtime) : runtime_(runtime) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs fn on the runtime. The count is shared with the task, so the task may finish its last
  // step after the group has stopped waiting.
  void Start(std::move_only_function<void()> fn) {
    {
      std::lock_guard lk(s_->mu);
      ++s_->running;
    }
    runtime_.Post([s = s_, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what the task captured goes before the group learns that it ended
      std::lock_guard lk(s->mu);
      if (--s->running == 0) s->cv.notify_all();
    });
  }

  // Blocks until every task started so far has ended, also those that tasks started meanwhile.
  // Never call it from one of the group's own tasks.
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
  Runtime& runtime_;
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace base
