// A peer's connection state as the device reports it. The numbers are part of what callers
// observe (a host process prints them), so they stay fixed.
#pragma once

#include <string>

namespace engine::device {

enum class ConnectionState : int {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Disconnecting = 3,
  HandshakeTimeout = 4,
  Reconnecting = 5,
};

// One report on the connection-state channel.
struct PeerConnectionState {
  ConnectionState State = ConnectionState::Disconnected;
  std::string Static;  // standard base64 of the peer's public key
  friend bool operator==(const PeerConnectionState&, const PeerConnectionState&) = default;
};

}  // namespace engine::device
