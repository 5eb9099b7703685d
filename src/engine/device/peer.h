// One remote WireGuard peer of a device: its handshake, its keypairs, its cookie state and its
// allowed-IPs entries.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "engine/device/allowedips.h"
#include "engine/device/cookie.h"
#include "engine/device/keypair.h"
#include "engine/device/noise_protocol.h"

namespace engine::device {

class Device;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // device may be none for a peer that only takes part in an allowed-IPs table.
  Peer(Device* device, const NoisePublicKey& pk);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // "peer(" + first four + "…" + characters 39 to 42 of the key's base64 + ")".
  std::string String() const;

  // Derives the transport keypair of a finished handshake and rotates the keypair slots.
  [[nodiscard]] base::Result<void> BeginSymmetricSession();
  // True when keypair was next and has now become current (the peer confirmed it).
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& keypair);
  // Forgets all three keypairs and the handshake, with their indices.
  void ZeroAndFlushAll();
  // Ends the handshake in progress and makes the current and next keypair unusable for
  // sending, so that the next packet starts a new handshake.
  void ExpireCurrentKeypairs();

  Keypairs keypairs;
  Handshake handshake;
  Device* device;
  CookieGenerator cookie_generator;
  TrieEntryList trie_entries;  // guarded by the device's AllowedIPs lock

 private:
  std::string name_;
};

}  // namespace engine::device
