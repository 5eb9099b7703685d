// The supervisor's word for what a connection should become, apart from the executor that
// carries it out: the supervisor and its strategies need only this.
#pragma once

namespace connectivity::vpn {

// What the user, the watchdog and the strategies ask of the connection supervisor.
enum class TargetStatus : int {
  kUnchanged = 0,     // keep the current state
  kConnected = 1,     // connect, or connect again
  kDisconnected = 2,  // disconnect and end the auto-connect loop
};
inline constexpr TargetStatus TargetUnchanged = TargetStatus::kUnchanged;
inline constexpr TargetStatus TargetConnected = TargetStatus::kConnected;
inline constexpr TargetStatus TargetDisconnected = TargetStatus::kDisconnected;

}  // namespace connectivity::vpn
