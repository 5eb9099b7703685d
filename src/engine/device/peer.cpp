#include "engine/device/peer.h"

#include <mutex>
#include <shared_mutex>

#include "engine/device/device.h"

namespace engine::device {

const base::Error ErrNoEndpoint = base::NewError("no known endpoint for Peer");

Peer::Peer(Device* dev, const NoisePublicKey& pk)
    : device(dev),
      timers(dev ? dev->clock : base::SystemClock(), timer_hooks),
      cookie_generator(dev ? dev->clock : base::SystemClock()),
      public_key_(pk) {
  handshake.remote_static = pk;
  cookie_generator.Init(pk);
  std::string b64 = pk.ToBase64();
  name_ = "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")";
  if (device) {
    queue.staged = std::make_unique<BoundedQueue<QueueOutboundElement*>>(QueueStagedSize);
    queue.outbound = std::make_unique<AutodrainingOutboundQueue>(device->pool, QueueOutboundSize);
    queue.inbound = std::make_unique<AutodrainingInboundQueue>(device->pool, QueueInboundSize);
  }
}

Peer::~Peer() {
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
  if (queue.staged) FlushStagedPackets();
}

void Peer::Start() {
  if (!device || device->IsClosed()) return;
  std::lock_guard lk(state_mu_);
  if (IsRunning()) return;
  device->log.Verbosef("{} - Starting", String());
  // Tasks of an earlier run were joined by Stop.
  {
    std::unique_lock hs(handshake.mutex);
    // The next initiation must not be held back by the spacing between handshakes.
    handshake.last_sent_handshake = device->clock.Now().Add(-(RekeyTimeout + std::chrono::seconds(1)));
  }
  device->queue.encryption.AddHold();
  timers.handshake_attempts.store(0);
  timers.need_another_keepalive.store(false);
  timers.sent_last_minute_handshake.store(false);
  queue.inbound->Flush();
  queue.outbound->Flush();
  sender_ = std::thread([this] { RoutineSequentialSender(); });
  receiver_ = std::thread([this] { RoutineSequentialReceiver(); });
  is_running.store(true, std::memory_order_release);
}

void Peer::Stop() {
  std::lock_guard lk(state_mu_);
  if (!is_running.exchange(false, std::memory_order_acq_rel)) return;
  device->log.Verbosef("{} - Stopping", String());
  TimersStop();
  queue.inbound->Push(nullptr);
  queue.outbound->Push(nullptr);
  sender_.join();
  receiver_.join();
  device->queue.encryption.ReleaseHold();
  ZeroAndFlushAll();
}

void Peer::ZeroAndFlushAll() {
  {
    std::unique_lock lk(keypairs.mutex);
    device->DeleteKeypair(keypairs.previous);
    device->DeleteKeypair(keypairs.current);
    device->DeleteKeypair(keypairs.Next());
    keypairs.previous.reset();
    keypairs.current.reset();
    keypairs.StoreNext(nullptr);
  }
  {
    std::unique_lock lk(handshake.mutex);
    device->index_table.Delete(handshake.local_index);
    handshake.Clear();
  }
  if (queue.staged) FlushStagedPackets();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::unique_lock lk(handshake.mutex);
    device->index_table.Delete(handshake.local_index);
    handshake.Clear();
    handshake.last_sent_handshake = device->clock.Now().Add(-(RekeyTimeout + std::chrono::seconds(1)));
  }
  std::unique_lock lk(keypairs.mutex);
  if (keypairs.current) keypairs.current->send_nonce.store(replay::kRejectAfterMessages);
  if (keypairs.Next()) keypairs.Next()->send_nonce.store(replay::kRejectAfterMessages);
}

base::Result<void> Peer::SendBuffer(std::span<const uint8_t> buf) {
  size_t sent = 0;
  std::span<const uint8_t> one[1] = {buf};
  return SendBuffers(one, sent);
}

base::Result<void> Peer::SendBuffers(std::span<const std::span<const uint8_t>> bufs, size_t& sent) {
  sent = 0;
  std::shared_lock net(device->net.mu);
  if (device->IsClosed()) {
    sent = bufs.size();
    return {};
  }
  std::shared_lock lk(mu);
  if (!endpoint) return base::Fail(ErrNoEndpoint);
  if (!device->net.bind) return base::Fail(conn::ErrNetClosed);
  auto r = device->net.bind->SendBatch(bufs, *endpoint, sent);
  uint64_t bytes = 0;
  for (size_t i = 0; i < sent; ++i) bytes += bufs[i].size();
  if (bytes > 0) stats.tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return r;
}

void Peer::SetEndpointFromPacket(const std::shared_ptr<conn::Endpoint>& ep) {
  if (!ep) return;
  {
    std::shared_lock lk(mu);
    if (disable_roaming || (endpoint && endpoint->Equal(*ep))) return;
  }
  // A copy: the packet's endpoint object goes back to the receive path for the next datagram.
  auto copy = ep->Clone();
  std::unique_lock lk(mu);
  if (disable_roaming) return;
  endpoint = std::move(copy);
}

void Peer::ReportConnectionState(ConnectionState s) { device->ReportConnectionState(*this, s); }

}  // namespace engine::device
