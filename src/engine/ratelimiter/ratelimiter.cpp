/*
 * Limits messages per source address with token buckets counted in nanoseconds of elapsed time.
 * Allow looks a bucket up under the shared table lock and charges it under the bucket's own lock;
 * an unknown source gets a new bucket under the exclusive lock. The insert that leaves exactly one
 * bucket wakes the collector thread, which sweeps through Cleanup about once a second until both
 * tables are empty. Init has to run first for that thread to exist.
 */
#include "engine/ratelimiter/ratelimiter.h"

#include <algorithm>
#include <cstring>

namespace engine::ratelimiter {

template <size_t N>
size_t Ratelimiter::KeyHash::operator()(const std::array<uint8_t, N>& k) const {
  // FNV-1a: the keys are addresses of remote senders, spread enough for a small table.
  uint64_t h = 1469598103934665603ULL;
  for (uint8_t b : k) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  return static_cast<size_t>(h);
}

Ratelimiter::Ratelimiter() : Ratelimiter(base::SystemClock()) {}

Ratelimiter::Ratelimiter(const base::Clock& clock) : clock_(clock) {}

Ratelimiter::~Ratelimiter() { Close(); }

void Ratelimiter::StopCollectorLocked() {
  if (!collector_) return;
  std::lock_guard lk(collector_->mu);
  collector_->closed = true;
  collector_->cv.notify_all();
}

void Ratelimiter::Init() {
  std::thread old;
  {
    std::unique_lock lk(mu_);
    StopCollectorLocked();
    old = std::move(collector_thread_);
    collector_ = std::make_shared<Collector>();
    table_ipv4_.clear();
    table_ipv6_.clear();
    // The thread holds its own reference, so an ending collector still sees its closed flag after
    // collector_ has been replaced.
    collector_thread_ = std::thread([this, c = collector_] { RunCollector(c); });
  }
  // Joined outside the lock: the old collector may be waiting for it to sweep.
  if (old.joinable()) old.join();
}

void Ratelimiter::Close() {
  std::thread old;
  {
    std::unique_lock lk(mu_);
    StopCollectorLocked();
    collector_.reset();
    old = std::move(collector_thread_);
  }
  if (old.joinable()) old.join();
}

void Ratelimiter::RunCollector(std::shared_ptr<Collector> c) {
  using Steady = std::chrono::steady_clock;
  bool ticking = false;  // the ticker runs only while some bucket exists
  Steady::time_point next_tick;
  for (;;) {
    std::unique_lock lk(c->mu);
    auto woken = [&] { return c->woken || c->closed; };
    bool signalled = true;
    if (ticking) {
      signalled = c->cv.wait_until(lk, next_tick, woken);
    } else {
      c->cv.wait(lk, woken);
    }
    if (c->closed) return;
    // A wake-up only starts the period; the first sweep comes one second later.
    if (signalled) {
      c->woken = false;
      ticking = true;
      next_tick = Steady::now() + kGarbageCollectTime;
      continue;
    }
    // Allow takes this lock while holding the table lock, and Cleanup needs the table lock, so
    // keeping it here could deadlock.
    lk.unlock();
    if (Cleanup()) {
      // A bucket inserted since the sweep has left woken set, so the next wait returns at once.
      ticking = false;
    } else {
      next_tick += kGarbageCollectTime;
    }
  }
}

bool Ratelimiter::Cleanup() {
  std::unique_lock lk(mu_);
  auto sweep = [this](auto& table) {
    for (auto it = table.begin(); it != table.end();) {
      bool expired;
      {
        // The inner scope releases the bucket's mutex before erase, which may destroy it.
        std::lock_guard elk(it->second->mu);
        expired = clock_.Now().Sub(it->second->last_time) > kGarbageCollectTime;
      }
      it = expired ? table.erase(it) : std::next(it);
    }
  };
  sweep(table_ipv4_);
  sweep(table_ipv6_);
  return table_ipv4_.empty() && table_ipv6_.empty();
}

size_t Ratelimiter::Size() const {
  std::shared_lock lk(mu_);
  return table_ipv4_.size() + table_ipv6_.size();
}

bool Ratelimiter::Allow(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  bool is_v4 = false;
  Key4 key4{};
  Key16 key16{};
  if (ip.size() == 4) {
    is_v4 = true;
    std::copy(ip.begin(), ip.end(), key4.begin());
  } else if (ip.size() == 16 && std::memcmp(ip.data(), kMappedPrefix, 12) == 0) {
    is_v4 = true;
    std::copy(ip.begin() + 12, ip.end(), key4.begin());
  } else if (ip.size() == 16) {
    std::copy(ip.begin(), ip.end(), key16.begin());
  }

  // Shared ownership keeps the bucket alive if a sweep erases it before it is charged.
  std::shared_ptr<RatelimiterEntry> entry;
  {
    std::shared_lock lk(mu_);
    if (is_v4) {
      auto it = table_ipv4_.find(key4);
      if (it != table_ipv4_.end()) entry = it->second;
    } else {
      auto it = table_ipv6_.find(key16);
      if (it != table_ipv6_.end()) entry = it->second;
    }
  }

  if (entry) {
    std::lock_guard elk(entry->mu);
    base::Time now = clock_.Now();
    entry->tokens += now.Sub(entry->last_time).count();
    // Refused messages move this too, so a source that keeps sending is not swept as idle.
    entry->last_time = now;
    entry->tokens = std::min(entry->tokens, kMaxTokens);
    // Needs strictly more than one cost: a new bucket keeps 200,000,000 after its first message,
    // then 150, 100 and 50 million, so with the clock unchanged the fifth is refused.
    if (entry->tokens > kPacketCost) {
      entry->tokens -= kPacketCost;
      return true;
    }
    return false;
  }

  entry = std::make_shared<RatelimiterEntry>();
  entry->tokens = kMaxTokens - kPacketCost;
  entry->last_time = clock_.Now();
  std::unique_lock lk(mu_);
  if (is_v4) {
    table_ipv4_[key4] = entry;
  } else {
    table_ipv6_[key16] = entry;
  }
  if (table_ipv4_.size() + table_ipv6_.size() == 1 && collector_) {
    std::lock_guard clk(collector_->mu);
    collector_->woken = true;
    collector_->cv.notify_one();
  }
  return true;
}

}  // namespace engine::ratelimiter
