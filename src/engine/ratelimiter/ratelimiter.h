// Token bucket per source address for handshake messages while the device is under load.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/time.h"

namespace engine::ratelimiter {

inline constexpr int64_t kPacketsPerSecond = 20;
inline constexpr int64_t kPacketsBurstable = 5;
inline constexpr base::Duration kGarbageCollectTime = std::chrono::seconds(1);
inline constexpr int64_t kPacketCost = 1000000000 / kPacketsPerSecond;
inline constexpr int64_t kMaxTokens = kPacketCost * kPacketsBurstable;

struct RatelimiterEntry {
  std::mutex mu;
  base::Time last_time;
  int64_t tokens = 0;
};

class Ratelimiter {
 public:
  // Reads the system clock for every refill and sweep.
  Ratelimiter();
  // Reads clock instead; the clock must outlive the limiter.
  explicit Ratelimiter(const base::Clock& clock);
  ~Ratelimiter();
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;

  // Starts empty tables and a new collector (ending a previous one).
  void Init();
  // Ends the collector; Allow must not be called afterwards.
  void Close();
  // True when a handshake message from ip (4 or 16 bytes) may be processed.
  bool Allow(std::span<const uint8_t> ip);

  // One sweep: drops buckets idle for more than a second; true when no bucket is left.
  bool Cleanup();
  // Buckets held now (both tables).
  size_t Size() const;

 private:
  using Key4 = std::array<uint8_t, 4>;
  using Key16 = std::array<uint8_t, 16>;
  struct KeyHash {
    template <size_t N>
    size_t operator()(const std::array<uint8_t, N>& k) const;
  };
  // Wake-ups for the collector. They never wait, so an inserter holding the table lock can
  // never block on a collector that is itself waiting for that lock.
  struct Collector {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    bool closed = false;
  };

  void RunCollector(std::shared_ptr<Collector> c);
  void StopCollectorLocked();

  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<Collector> collector_;
  std::thread collector_thread_;
  std::unordered_map<Key4, std::shared_ptr<RatelimiterEntry>, KeyHash> table_ipv4_;
  std::unordered_map<Key16, std::shared_ptr<RatelimiterEntry>, KeyHash> table_ipv6_;
};

}  // namespace engine::ratelimiter
