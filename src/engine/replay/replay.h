// Anti-replay sliding window for transport counters, kept as a ring of 64-bit blocks so that
// moving the window never shifts bits (the RFC 6479 layout).
#pragma once

#include <array>
#include <cstdint>

namespace engine::replay {

inline constexpr uint64_t kBlockBits = 64;
inline constexpr uint64_t kBlockBitsLog = 6;
inline constexpr uint64_t kRingBlocks = 128;
inline constexpr uint64_t kBlockMask = kRingBlocks - 1;
inline constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;  // 8128

// The protocol's reject-after-messages count: the limit the receiver passes to ValidateCounter.
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);

// One keypair's window. The zero value is an empty, usable filter. It has no lock: only the
// owning peer's sequential receiver validates counters on it.
class Filter {
 public:
  void Reset();
  // Accepts and records counter when it is below limit, not too old and not seen before.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

  uint64_t last() const { return last_; }

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace engine::replay
