// Timing and counting limits of the WireGuard protocol as this engine uses them.
#pragma once

#include <cstdint>

#include "base/time.h"
#include "engine/replay/replay.h"

namespace engine::device {

inline constexpr uint64_t RekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t RejectAfterMessages = replay::kRejectAfterMessages;
inline constexpr base::Duration RekeyAfterTime = std::chrono::seconds(120);
inline constexpr base::Duration KeepaliveLastMinute = std::chrono::seconds(165);
inline constexpr base::Duration RejectAfterTime = std::chrono::seconds(180);
inline constexpr base::Duration RekeyTimeout = std::chrono::seconds(5);
inline constexpr base::Duration KeepaliveTimeout = std::chrono::seconds(10);

}  // namespace engine::device
