// The 12-byte TAI64N label a handshake initiation carries. A responder accepts an initiation
// only when its label is later than the last one accepted from that peer.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/time.h"

namespace engine::tai64n {

inline constexpr size_t kTimestampSize = 12;
inline constexpr uint64_t kBase = 0x400000000000000AULL;  // 2^62 + 10
// Only the top byte of the nanoseconds is kept, so a label never reveals the clock more finely
// than about 16.8 ms.
inline constexpr uint32_t kWhitenerMask = 0xFF000000u;

class Timestamp {
 public:
  Timestamp() = default;
  explicit Timestamp(const std::array<uint8_t, kTimestampSize>& bytes) : bytes_(bytes) {}

  // True when this label's bytes compare greater, as unsigned bytes, than other's.
  bool After(const Timestamp& other) const;
  // The label's time in the host's zone: "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;

  const std::array<uint8_t, kTimestampSize>& bytes() const { return bytes_; }
  std::array<uint8_t, kTimestampSize>& bytes() { return bytes_; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  std::array<uint8_t, kTimestampSize> bytes_{};
};

// The label of t.
Timestamp Stamp(const base::Time& t);
// The label of the current wall-clock time.
Timestamp Now();

}  // namespace engine::tai64n
