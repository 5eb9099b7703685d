// The threads a device starts. Each runs to its own end; the group joins the finished ones as
// new ones start, and all of them when it is dropped, so nothing outlives the device it uses.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace engine::device {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  template <typename F>
  void Start(F&& fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(mu_);
    ReapLocked();
    tasks_.push_back(Task{std::thread([fn = std::forward<F>(fn), done]() mutable {
                            fn();
                            done->store(true, std::memory_order_release);
                          }),
                          done});
  }

  // Waits for every task, also for those that finished tasks start meanwhile. Never call it
  // from one of the group's own tasks.
  void JoinAll() {
    for (;;) {
      std::list<Task> batch;
      {
        std::lock_guard lk(mu_);
        batch.swap(tasks_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace engine::device
