// How tests, benchmarks and fuzz targets reach inside a Device or a Peer. Each function says
// what it is for; nothing else includes this header.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes.h"

#include "base/time.h"
#include "engine/device/datapath.h"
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
  // Datagrams of segment bytes each coalesced into buffer, as a receive task hands them over;
  // buffer is set to none while one of them is still in flight.
  static void HandleCoalesced(Device& d, MessageBuffer*& buffer, size_t size, size_t segment,
                              std::shared_ptr<conn::Endpoint>& ep) {
    Device::PendingWakes wakes;
    d.HandleCoalesced(buffer, size, segment, ep, wakes);
    d.WakePending(wakes);
  }
  // For a device without tasks: the handshake worker's step for the next queued handshake
  // message, on the calling thread; false when none is queued.
  static bool HandleQueuedHandshake(Device& d) {
    QueueHandshakeElement elem;
    if (!d.queue_.handshake.TryPop(elem)) return false;
    d.HandleHandshakeElement(elem);
    return true;
  }
  // For a device without tasks: a transport message taken as the receive task sorts it, then
  // opened and checked as the decryption and the peer's receiver would, on the calling thread.
  // The packet the peer would write to the TUN device, or none.
  static std::optional<std::vector<uint8_t>> ReceiveTransport(Device& d, MessageBuffer* buffer, size_t size,
                                                              const std::shared_ptr<conn::Endpoint>& ep) {
    uint8_t* b = buffer->bytes.data();
    if (size < MinMessageSize || base::LoadLE32(b) != MessageTransportType) return std::nullopt;
    IndexTableEntry entry = d.index_table_.Lookup(base::LoadLE32(b + 4));
    if (!entry.keypair || !entry.peer) return std::nullopt;
    if (d.clock_.Since(entry.keypair->created) > RejectAfterTime) return std::nullopt;
    QueueInboundElement* elem = d.GetInboundElement();
    elem->buffer = buffer;
    elem->packet = std::span<uint8_t>(b, size);
    elem->keypair = entry.keypair;
    elem->endpoint = ep;
    elem->counter = 0;
    d.DecryptElement(elem);
    std::span<uint8_t> out;
    std::optional<std::vector<uint8_t>> written;
    Peer::ReceivedBatch batch;
    if (entry.peer->ReceiveElement(elem, out, batch)) {
      written.emplace(out.begin() + MessageTransportHeaderSize, out.end());
    }
    entry.peer->ReceivedBatchDone(batch);
    elem->buffer = nullptr;
    elem->keypair.reset();
    elem->endpoint.reset();
    d.PutInboundElement(elem);
    return written;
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
