// How tests and benchmarks reach inside a Device or a Peer. Each function says what it is for;
// nothing but tests and benchmarks includes this header.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/time.h"
#include "engine/device/device.h"
#include "engine/device/peer.h"

namespace engine::device {

struct TestAccess {
  // ---- device ----

  static IndexTable& IndexTableOf(Device& d) { return d.index_table_; }
  static CookieChecker& CookieCheckerOf(Device& d) { return d.cookie_checker_; }
  // Makes the device present pk as its own while it keeps its private key, as a forger would.
  static void ClaimPublicKey(Device& d, const NoisePublicKey& pk) {
    std::unique_lock lk(d.static_identity_.mutex);
    d.static_identity_.public_key = pk;
  }
  // Keeps the device under load until `until`, whatever its handshake queue holds.
  static void HoldUnderLoadUntil(Device& d, base::Time until) {
    d.rate_.under_load_until.store(until.UnixNano(), std::memory_order_relaxed);
  }
  // One received datagram, as a receive task hands it over; buffer is set to none when taken.
  static void HandleDatagram(Device& d, MessageBuffer*& buffer, size_t size, std::shared_ptr<conn::Endpoint>& ep) {
    Device::PendingWakes wakes;
    d.HandleDatagram(buffer, size, ep, wakes);
    d.WakePending(wakes);
  }
  static uint64_t MessageBuffersMade(const Device& d) { return d.pool_->MessageBuffersMade(); }
  static bool RouteListenerRunning(const Device& d) {
    std::shared_lock lk(d.net_.mu);
    return d.net_.netlink_cancel != nullptr;
  }

  // ---- peer ----

  static Handshake& HandshakeOf(Peer& p) { return p.handshake_; }
  static Keypairs& KeypairsOf(Peer& p) { return p.keypairs_; }
  static CookieGenerator& CookieGeneratorOf(Peer& p) { return p.cookie_generator_; }
  // The initiation cycle's counter; 0 when no cycle runs.
  static uint32_t HandshakeAttempts(const Peer& p) { return p.timers_.handshake_attempts.load(); }
  static size_t StagedPackets(const Peer& p) { return p.queue_.staged ? p.queue_.staged->Size() : 0; }
  // The endpoint's sticky source address as text; empty without an endpoint.
  static std::string EndpointSrc(Peer& p) {
    std::shared_lock lk(p.mu_);
    return p.endpoint_ ? p.endpoint_->SrcToString() : std::string();
  }
};

}  // namespace engine::device
