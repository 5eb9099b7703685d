// Per-packet work of the data path: sorting received datagrams, the handshake messages, the
// crypto of transport messages, the checks before a packet reaches the TUN device, staging and
// numbering outgoing packets, and the conditions under which handshakes start.
#include "engine/device/datapath.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/bytes.h"
#include "engine/device/device.h"

namespace engine::device {

// A packet (after the transport header) starts on a cache line of its own, and the header
// shares the hold count's line.
static_assert(offsetof(MessageBuffer, bytes) + MessageTransportHeaderSize == 64);

static_assert(MaxHandshakeMessageSize >= MessageInitiationSize && MaxHandshakeMessageSize >= MessageResponseSize &&
              MaxHandshakeMessageSize >= MessageCookieReplySize && MaxHandshakeMessageSize <= UINT8_MAX);

size_t PaddedSize(size_t size, int32_t mtu) {
  if (mtu <= 0) return (size + PaddingMultiple - 1) / PaddingMultiple * PaddingMultiple;
  auto m = static_cast<size_t>(mtu);
  size_t last = size > m ? size % m : size;
  size_t padded = (last + PaddingMultiple - 1) / PaddingMultiple * PaddingMultiple;
  if (padded > m) padded = m;
  return size + (padded - last);
}

// ---- receive ----

void Device::WakePending(PendingWakes& wakes) {
  if (wakes.peer) wakes.peer->queue_.inbound->WakeConsumers();
  wakes.peer.reset();
  if (wakes.decryption) queue_.decryption.WakeConsumers();
  wakes.decryption = false;
  wakes.entry = {};  // the next batch looks its sessions up again
}

void Device::HandleDatagram(MessageBuffer*& buffer, size_t size, std::shared_ptr<conn::Endpoint>& ep,
                            PendingWakes& wakes) {
  if (QueueDatagram(buffer, std::span<uint8_t>(buffer->bytes.data(), size), ep, wakes)) {
    PutMessageBuffer(buffer);  // the element holds it now
    buffer = nullptr;
  }
}

bool Device::QueueDatagram(MessageBuffer* buffer, std::span<uint8_t> datagram, std::shared_ptr<conn::Endpoint>& ep,
                           PendingWakes& wakes) {
  const size_t size = datagram.size();
  if (size < MinMessageSize) return false;
  uint8_t* b = datagram.data();
  const uint32_t type = base::LoadLE32(b);
  switch (type) {
    case MessageInitiationType:
    case MessageResponseType:
    case MessageCookieReplyType: {
      size_t want = type == MessageInitiationType ? MessageInitiationSize
                    : type == MessageResponseType ? MessageResponseSize
                                                  : MessageCookieReplySize;
      if (size != want) return false;
      // The message is copied; the buffer stays with the receive task for the next datagram.
      QueueHandshakeElement elem{.msg_type = type, .endpoint = ep, .size = static_cast<uint8_t>(size)};
      std::memcpy(elem.buffer.data(), b, size);
      if (queue_.handshake.TryPush(std::move(elem))) {
        ep.reset();  // the worker holds it now; the receive task takes a spare one
      }
      return false;
    }
    case MessageTransportType: {
      const uint32_t index = base::LoadLE32(b + 4);
      const uint64_t generation = index_table_.Generation();
      if (!wakes.entry.keypair || wakes.index != index || wakes.index_generation != generation) {
        wakes.entry = index_table_.Lookup(index);
        wakes.index = index;
        wakes.index_generation = generation;
      }
      const IndexTableEntry& entry = wakes.entry;
      if (!entry.keypair || !entry.peer) return false;
      if (clock_.Since(entry.keypair->created) > RejectAfterTime) return false;
      Peer& peer = *entry.peer;
      if (!peer.IsRunning()) return false;
      QueueInboundElement* elem = GetInboundElement();
      Pools::HoldMessageBuffer(buffer);
      elem->buffer = buffer;
      elem->packet = datagram;
      elem->keypair = entry.keypair;
      elem->endpoint = std::move(ep);
      elem->counter = 0;
      // The peer's receiver opens the packet itself unless it is far enough behind for the
      // workers to help.
      const bool by_worker = peer.queue_.inbound->Size() >= kWorkerBacklog;
      elem->by_worker = by_worker;
      if (by_worker) elem->mutex.Lock();
      if (wakes.peer.get() != &peer) {
        if (wakes.peer) wakes.peer->queue_.inbound->WakeConsumers();
        wakes.peer = entry.peer;
      }
      // Neither push fails: the peer's queue is never closed, and this task holds the
      // decryption queue open.
      (void)peer.queue_.inbound->PushQuiet(elem, [&] {
        // The peer's receiver, which this waits on, may itself wait on an element this batch
        // gave the workers without waking them.
        if (wakes.decryption) queue_.decryption.WakeConsumers();
        wakes.decryption = false;
      });
      if (by_worker) {
        (void)queue_.decryption.PushQuiet(elem);
        wakes.decryption = true;
      }
      return true;
    }
    default: log_.Verbosef("Received message with unknown type"); return false;
  }
}

void Device::DecryptElement(QueueInboundElement* elem) {
  uint8_t* b = elem->packet.data();
  const size_t size = elem->packet.size();
  elem->counter = base::LoadLE64(b + 8);
  std::span<const uint8_t> sealed(b + MessageTransportHeaderSize, size - MessageTransportHeaderSize);
  std::span<uint8_t> plain(b + MessageTransportHeaderSize, sealed.size() - kAEADTagSize);
  if (!elem->keypair->receive.Open(plain, elem->counter, sealed)) {
    elem->packet = {};
    return;
  }
  elem->packet = plain;
}

bool Peer::ReceiveElement(QueueInboundElement* elem, std::span<uint8_t>& out, ReceivedBatch& batch) {
  if (!elem->packet.data()) return false;  // did not authenticate
  if (!elem->keypair->replay_filter.ValidateCounter(elem->counter, RejectAfterMessages)) return false;
  // The datagrams of one coalesced receive share their endpoint object.
  if (elem->endpoint.get() != batch.endpoint) {
    SetEndpointFromPacket(elem->endpoint);
    batch.endpoint = elem->endpoint.get();
  }
  if (ReceivedWithKeypair(elem->keypair)) {
    timers_.HandshakeComplete();
    SendStagedPackets();
  }
  batch.authenticated = true;
  stats_.rx_bytes.fetch_add(elem->packet.size() + MinMessageSize, std::memory_order_relaxed);

  std::span<uint8_t> pkt = elem->packet;
  if (pkt.empty()) {
    device_->log_.Verbosef("{} - Receiving keepalive packet", String());
    return false;
  }
  ++batch.data;

  std::span<const uint8_t> src;
  switch (pkt[0] >> 4) {
    case 4: {
      if (pkt.size() < IPv4HeaderSize) return false;
      size_t len = base::LoadBE16(pkt.data() + 2);
      if (len < IPv4HeaderSize || len > pkt.size()) return false;
      pkt = pkt.first(len);
      src = pkt.subspan(12, 4);
      if (!SourceAllowed(src, batch)) {
        device_->log_.Verbosef("IPv4 packet with disallowed source address from {}", String());
        return false;
      }
      break;
    }
    case 6: {
      if (pkt.size() < IPv6HeaderSize) return false;
      size_t len = base::LoadBE16(pkt.data() + 4) + IPv6HeaderSize;
      if (len > pkt.size()) return false;
      pkt = pkt.first(len);
      src = pkt.subspan(8, 16);
      if (!SourceAllowed(src, batch)) {
        device_->log_.Verbosef("IPv6 packet with disallowed source address from {}", String());
        return false;
      }
      break;
    }
    default: device_->log_.Verbosef("Packet with invalid IP version from {}", String()); return false;
  }

  // The transport header's room before the packet takes the TUN device's header.
  out = std::span<uint8_t>(pkt.data() - MessageTransportHeaderSize, MessageTransportHeaderSize + pkt.size());
  return true;
}

bool Peer::SourceAllowed(std::span<const uint8_t> src, ReceivedBatch& batch) {
  const uint64_t generation = device_->allowedips_.Generation();
  if (batch.source_size != src.size() || batch.allowed_generation != generation ||
      std::memcmp(batch.source.data(), src.data(), src.size()) != 0) {
    batch.source_allowed = device_->allowedips_.Lookup(src).get() == this;
    batch.allowed_generation = generation;
    std::memcpy(batch.source.data(), src.data(), src.size());
    batch.source_size = src.size();
  }
  return batch.source_allowed;
}

void Peer::ReceivedBatchDone(const ReceivedBatch& batch) {
  if (!batch.authenticated) return;
  KeepKeyFreshReceiving();
  timers_.AnyAuthenticatedPacketTraversal();
  timers_.AnyAuthenticatedPacketReceived();
  // Packet by packet, the first data packet arms the keepalive and any later one asks for
  // another: two calls leave the timers as any longer run would.
  for (int i = 0; i < std::min(batch.data, 2); ++i) timers_.DataReceived();
}

void Peer::WriteToTUN(std::span<const std::span<uint8_t>> packets) {
  std::array<base::Result<size_t>, kMaxSendBatch> results;
  for (size_t done = 0; done < packets.size();) {
    const size_t n = std::min(packets.size() - done, results.size());
    device_->tun_.device->WriteBatch(packets.subspan(done, n), MessageTransportHeaderSize,
                                     std::span(results.data(), n));
    for (size_t i = 0; i < n; ++i) {
      if (!results[i] && !device_->IsClosed())
        device_->log_.Errorf("Failed to write packet to TUN device: {}", results[i].error());
    }
    done += n;
  }
  // Writes are flushed only when no more packets of this peer are waiting.
  if (queue_.inbound->Size() == 0) {
    if (auto r = device_->tun_.device->Flush(); !r) device_->log_.Errorf("Unable to flush packets: {}", r.error());
  }
}

// ---- handshake messages ----

void Device::HandleHandshakeElement(QueueHandshakeElement& elem) {
  switch (elem.msg_type) {
    case MessageCookieReplyType: {
      MessageCookieReply reply;
      if (!MessageCookieReply::Unmarshal(elem.Packet(), reply)) {
        log_.Verbosef("Failed to decode cookie reply");
        return;
      }
      IndexTableEntry entry = index_table_.Lookup(reply.Receiver);
      if (!entry.peer) return;
      if (entry.peer->IsRunning()) {
        log_.Verbosef("Receiving cookie response from {}", elem.endpoint->DstToString());
        if (!entry.peer->cookie_generator_.ConsumeReply(reply))
          log_.Verbosef("Could not decrypt invalid cookie response");
      }
      return;
    }
    case MessageInitiationType:
    case MessageResponseType: {
      if (!cookie_checker_.CheckMAC1(elem.Packet())) {
        log_.Verbosef("Received packet with invalid mac1");
        return;
      }
      if (IsUnderLoad()) {
        conn::EndpointBytes src = elem.endpoint->DstToBytes();
        if (!cookie_checker_.CheckMAC2(elem.Packet(), src.Span())) {
          base::IgnoreError(SendHandshakeCookie(elem), "a lost cookie reply is like a lost datagram");
          return;
        }
        conn::IP16 ip = elem.endpoint->DstIP();
        if (!rate_.limiter.Allow(ip)) return;
      }
      break;
    }
    default: log_.Errorf("Invalid packet ended up in the handshake queue"); return;
  }

  if (elem.msg_type == MessageInitiationType) {
    MessageInitiation msg;
    if (!MessageInitiation::Unmarshal(elem.Packet(), msg)) {
      log_.Errorf("Failed to decode initiation message");
      return;
    }
    auto peer = ConsumeMessageInitiation(msg);
    if (!peer) {
      log_.Verbosef("Received invalid initiation message from {}", elem.endpoint->DstToString());
      return;
    }
    peer->timers_.AnyAuthenticatedPacketTraversal();
    peer->timers_.AnyAuthenticatedPacketReceived();
    peer->SetEndpointFromPacket(elem.endpoint);
    log_.Verbosef("{} - Received handshake initiation", peer->String());
    peer->stats_.rx_bytes.fetch_add(elem.Packet().size(), std::memory_order_relaxed);
    base::IgnoreError(peer->SendHandshakeResponse(), "the initiator retries its handshake");
    return;
  }

  MessageResponse msg;
  if (!MessageResponse::Unmarshal(elem.Packet(), msg)) {
    log_.Errorf("Failed to decode response message");
    return;
  }
  auto peer = ConsumeMessageResponse(msg);
  if (!peer) {
    log_.Verbosef("Received invalid response message from {}", elem.endpoint->DstToString());
    return;
  }
  peer->SetEndpointFromPacket(elem.endpoint);
  log_.Verbosef("{} - Received handshake response", peer->String());
  peer->stats_.rx_bytes.fetch_add(elem.Packet().size(), std::memory_order_relaxed);
  peer->timers_.AnyAuthenticatedPacketTraversal();
  peer->timers_.AnyAuthenticatedPacketReceived();
  if (auto r = peer->BeginSymmetricSession(); !r) {
    log_.Errorf("{} - Failed to derive keypair: {}", peer->String(), r.error());
    return;
  }
  peer->timers_.SessionDerived();
  peer->timers_.HandshakeComplete();
  peer->SendKeepalive();
  peer->ReportConnectionState(ConnectionState::Connected);
}

base::Result<void> Device::SendHandshakeCookie(const QueueHandshakeElement& elem) {
  log_.Verbosef("Sending cookie response for denied handshake message for {}", elem.endpoint->DstToString());
  uint32_t sender = base::LoadLE32(elem.Packet().data() + 4);
  conn::EndpointBytes src = elem.endpoint->DstToBytes();
  auto reply = cookie_checker_.CreateReply(elem.Packet(), sender, src.Span());
  if (!reply) {
    log_.Errorf("Failed to create cookie reply: {}", reply.error());
    return base::Fail(reply.error());
  }
  std::array<uint8_t, MessageCookieReplySize> buf{};
  reply->Marshal(buf);
  std::shared_lock lk(net_.mu);
  if (net_.bind) base::IgnoreError(net_.bind->Send(buf, *elem.endpoint), "a lost cookie reply is like a lost datagram");
  return {};
}

bool Peer::TimersActive() const { return device_ && IsRunning() && device_->IsUp(); }

base::Result<void> Peer::SendHandshakeInitiation(bool is_retry) {
  // Marks a cycle in progress before anything else, so that even a call held back below gates
  // the traffic-driven starts.
  if (!is_retry) timers_.handshake_attempts.store(1);
  auto too_soon = [&] { return device_->clock_.Since(handshake_.last_sent_handshake) < RekeyTimeout; };
  bool held_back;
  {
    std::shared_lock lk(handshake_.mutex);
    held_back = too_soon();
  }
  if (!held_back) {
    std::unique_lock lk(handshake_.mutex);
    held_back = too_soon();
    if (!held_back) handshake_.last_sent_handshake = device_->clock_.Now();
  }
  if (held_back) {
    // Nothing goes out now, but the retransmission stays armed, so the cycle sends again once
    // the spacing allows it and still ends in success or a give-up.
    timers_.HandshakeInitiated();
    return {};
  }

  device_->log_.Verbosef("{} - Sending handshake initiation", String());
  auto msg = device_->CreateMessageInitiation(*this);
  if (!msg) {
    device_->log_.Errorf("{} - Failed to create initiation message: {}", String(), msg.error());
    // A cycle that cannot build its message must still run out rather than gate the peer.
    timers_.HandshakeInitiated();
    return base::Fail(msg.error());
  }
  std::array<uint8_t, MessageInitiationSize> buf{};
  msg->Marshal(buf);
  cookie_generator_.AddMacs(buf);

  timers_.AnyAuthenticatedPacketTraversal();
  timers_.AnyAuthenticatedPacketSent();
  // Armed and reported before the message leaves: the answer may come back at once, and its
  // handling (which ends the cycle and reports the connection) must find both done, or a
  // stale retransmission and a "connecting" report would follow the completed handshake.
  timers_.HandshakeInitiated();
  ReportConnectionState(ConnectionState::Connecting);
  auto sent = SendBuffer(buf);
  if (!sent) device_->log_.Errorf("{} - Failed to send handshake initiation: {}", String(), sent.error());
  return sent;
}

base::Result<void> Peer::SendHandshakeResponse() {
  {
    std::unique_lock lk(handshake_.mutex);
    handshake_.last_sent_handshake = device_->clock_.Now();
  }
  device_->log_.Verbosef("{} - Sending handshake response", String());
  auto msg = device_->CreateMessageResponse(*this);
  if (!msg) {
    device_->log_.Errorf("{} - Failed to create response message: {}", String(), msg.error());
    return base::Fail(msg.error());
  }
  std::array<uint8_t, MessageResponseSize> buf{};
  msg->Marshal(buf);
  cookie_generator_.AddMacs(buf);
  if (auto r = BeginSymmetricSession(); !r) {
    device_->log_.Errorf("{} - Failed to derive keypair: {}", String(), r.error());
    return r;
  }
  timers_.SessionDerived();
  timers_.AnyAuthenticatedPacketTraversal();
  timers_.AnyAuthenticatedPacketSent();
  auto sent = SendBuffer(buf);
  if (!sent) device_->log_.Errorf("{} - Failed to send handshake response: {}", String(), sent.error());
  return sent;
}

// ---- send ----

Peer* Device::HandleTunPacket(QueueOutboundElement*& elem, size_t size, RouteCache& route) {
  if (size == 0 || size > static_cast<size_t>(MaxContentSize)) return nullptr;
  uint8_t* pkt = elem->buffer->bytes.data() + MessageTransportHeaderSize;
  std::span<const uint8_t> dst;
  switch (pkt[0] >> 4) {
    case 4:
      if (size < IPv4HeaderSize) return nullptr;
      dst = std::span<const uint8_t>(pkt + 16, 4);
      break;
    case 6:
      if (size < IPv6HeaderSize) return nullptr;
      dst = std::span<const uint8_t>(pkt + 24, 16);
      break;
    default: log_.Verbosef("Received packet with unknown IP version"); return nullptr;
  }
  const uint64_t generation = allowedips_.Generation();
  if (route.dst_size != dst.size() || route.generation != generation ||
      std::memcmp(route.dst.data(), dst.data(), dst.size()) != 0) {
    route.peer = allowedips_.Lookup(dst);
    route.generation = generation;
    std::memcpy(route.dst.data(), dst.data(), dst.size());
    route.dst_size = dst.size();
  }
  Peer* peer = route.peer.get();
  if (!peer || !peer->IsRunning()) return nullptr;
  elem->packet = std::span<uint8_t>(pkt, size);
  peer->StagePacket(elem);
  elem = nullptr;
  return peer;
}

void Peer::SendStagedPackets() {
  for (;;) {
    if (queue_.staged->Size() == 0 || !device_->IsUp()) return;
    std::shared_ptr<Keypair> kp = keypairs_.Current();
    if (!kp || kp->send_nonce.load(std::memory_order_relaxed) >= RejectAfterMessages ||
        device_->clock_.Since(kp->created) >= RejectAfterTime) {
      if (timers_.handshake_attempts.load() == 0)
        base::IgnoreError(SendHandshakeInitiation(false), "the handshake timers retry");
      return;
    }
    bool exhausted = false;
    bool queued = false;
    bool to_workers = false;
    QueueOutboundElement* elem = nullptr;
    while (queue_.staged->TryPop(elem)) {
      uint64_t nonce = kp->send_nonce.fetch_add(1, std::memory_order_relaxed);
      if (nonce >= RejectAfterMessages) {
        kp->send_nonce.store(RejectAfterMessages);
        StagePacket(elem);  // to the end; it goes out under the next keypair
        exhausted = true;
        break;
      }
      elem->nonce = nonce;
      elem->keypair = kp;
      if (IsRunning()) {
        // The sender seals the packet itself unless it is far enough behind for the workers to
        // help. A running peer holds the encryption queue open, so neither push fails. The
        // sender and the workers are woken once for the whole batch.
        const bool by_worker = queue_.outbound->Size() >= kWorkerBacklog;
        elem->by_worker = by_worker;
        if (by_worker) elem->mutex.Lock();
        (void)queue_.outbound->PushQuiet(elem, [&] {
          // The sender, which this waits on, may itself wait on an element this batch gave the
          // workers without waking them.
          if (to_workers) device_->queue_.encryption.WakeConsumers();
          to_workers = false;
        });
        if (by_worker) {
          (void)device_->queue_.encryption.PushQuiet(elem);
          to_workers = true;
        }
        queued = true;
        continue;
      }
      device_->PutMessageBuffer(elem->buffer);
      device_->PutOutboundElement(elem);
    }
    if (to_workers) device_->queue_.encryption.WakeConsumers();
    if (queued) queue_.outbound->WakeConsumers();
    if (!exhausted) return;
  }
}

void Device::EncryptElement(QueueOutboundElement* elem) {
  uint8_t* b = elem->buffer->bytes.data();
  base::StoreLE32(b, MessageTransportType);
  base::StoreLE32(b + 4, elem->keypair->remote_index);
  base::StoreLE64(b + 8, elem->nonce);
  const size_t size = elem->packet.size();
  const size_t padded = PaddedSize(size, tun_.mtu.load(std::memory_order_relaxed));
  uint8_t* content = b + MessageTransportHeaderSize;
  std::memset(content + size, 0, padded - size);
  elem->keypair->send.Seal(std::span<uint8_t>(content, padded + kAEADTagSize), elem->nonce,
                           std::span<const uint8_t>(content, padded));
  elem->packet = std::span<uint8_t>(b, MessageTransportHeaderSize + padded + kAEADTagSize);
}

void Peer::SendElements(std::span<QueueOutboundElement* const> elems) {
  if (elems.empty() || !IsRunning()) return;
  timers_.AnyAuthenticatedPacketTraversal();
  timers_.AnyAuthenticatedPacketSent();
  std::array<std::span<const uint8_t>, kMaxSendBatch> bufs;
  bool data = false;
  for (size_t done = 0; done < elems.size();) {
    const size_t n = std::min(elems.size() - done, bufs.size());
    for (size_t i = 0; i < n; ++i) {
      bufs[i] = elems[done + i]->packet;
      data = data || bufs[i].size() != MessageKeepaliveSize;
    }
    size_t sent = 0;
    auto r = SendBuffers(std::span(bufs.data(), n), sent);
    done += sent;
    if (!r) {
      device_->log_.Errorf("{} - Failed to send data packet: {}", String(), r.error());
      ++done;  // the packet the error belongs to is dropped
    }
  }
  if (data) timers_.DataSent();
  KeepKeyFreshSending();
}

void Peer::KeepKeyFreshSending() {
  std::shared_ptr<Keypair> kp = keypairs_.Current();
  if (!kp) return;
  uint64_t nonce = kp->send_nonce.load(std::memory_order_relaxed);
  if (nonce > RekeyAfterMessages || (kp->is_initiator && device_->clock_.Since(kp->created) > RekeyAfterTime)) {
    if (timers_.handshake_attempts.load() == 0)
      base::IgnoreError(SendHandshakeInitiation(false), "the handshake timers retry");
  }
}

void Peer::KeepKeyFreshReceiving() {
  if (timers_.sent_last_minute_handshake.load()) return;
  std::shared_ptr<Keypair> kp = keypairs_.Current();
  if (kp && kp->is_initiator && device_->clock_.Since(kp->created) > KeepaliveLastMinute) {
    timers_.sent_last_minute_handshake.store(true);
    base::IgnoreError(SendHandshakeInitiation(false), "the handshake timers retry");
  }
}

// ---- timers ----

const Logger& Peer::TimerHooks::Log() const {
  static const Logger none;
  return p_.device_ ? p_.device_->log_ : none;
}

void Peer::TimerHooks::ClearEndpointSrc() {
  std::unique_lock lk(p_.mu_);
  if (p_.endpoint_) p_.endpoint_->ClearSrc();
}

void Peer::TimerHooks::ReportHandshakeTimeout() { p_.ReportConnectionState(ConnectionState::HandshakeTimeout); }

}  // namespace engine::device
