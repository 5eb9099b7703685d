// An event::Interface that records every emitted type; subscriptions are not served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "event/event.h"

namespace testing::fakeevents {

class Events final : public event::Interface {
 public:
  void Emit(const event::Type& type, std::vector<event::Payload> = {}) override {
    std::lock_guard g(mu_);
    emitted_.push_back(type);
    cv_.notify_all();
  }
  event::SubscriptionPtr Subscribe(size_t, std::vector<event::Type>) override { return nullptr; }

  // Waits (a bounded time) for n emissions and answers what was emitted.
  std::vector<event::Type> WaitFor(size_t n) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, std::chrono::seconds(10), [&] { return emitted_.size() >= n; });
    return emitted_;
  }
  std::vector<event::Type> Emitted() {
    std::lock_guard g(mu_);
    return emitted_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event::Type> emitted_;
};

}  // namespace testing::fakeevents
