/*
 * Runs a peer's life cycle and its sending to the endpoint. Start resets handshake timing and
 * queues before launching the two sequential tasks; Stop ends timers and tasks before wiping the
 * keys. Keypairs, handshake and endpoint each have their own lock, while a separate mutex
 * serialises starting and stopping.
 */
#include "engine/device/peer.h"

#include <mutex>
#include <shared_mutex>

#include "engine/device/device.h"

namespace engine::device {

const base::Error ErrNoEndpoint = base::NewError("no known endpoint for Peer");

Peer::Peer(Device* dev, const NoisePublicKey& pk)
    : device_(dev),
      timers_(dev ? dev->clock_ : base::SystemClock(), timer_hooks_),
      cookie_generator_(dev ? dev->clock_ : base::SystemClock()),
      public_key_(pk) {
  handshake_.remote_static = pk;
  cookie_generator_.Init(pk);
  std::string b64 = pk.ToBase64();
  // The base64 of 32 bytes has 44 characters, the last being "=" padding, so positions 39 to 42
  // are the final four that carry key data.
  name_ = "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")";
  if (device_) {
    queue_.staged = std::make_unique<Ring<QueueOutboundElement*>>(QueueStagedSize);
    queue_.outbound = std::make_unique<AutodrainingOutboundQueue>(device_->pool_, QueueOutboundSize);
    queue_.inbound = std::make_unique<AutodrainingInboundQueue>(device_->pool_, QueueInboundSize);
  }
}

Peer::~Peer() {
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
  if (queue_.staged) FlushStagedPackets();
}

void Peer::Start() {
  if (!device_ || device_->IsClosed()) return;
  std::lock_guard lk(state_mu_);
  if (IsRunning()) return;
  device_->log_.Verbosef("{} - Starting", String());
  // Tasks of an earlier run were joined by Stop.
  {
    std::unique_lock hs(handshake_.mutex);
    // The next initiation must not be held back by the spacing between handshakes.
    handshake_.last_sent_handshake = device_->clock_.Now().Add(-(RekeyTimeout + std::chrono::seconds(1)));
  }
  // Taken before the sender exists and released by Stop only after both tasks are joined, so the
  // hold spans the whole run.
  device_->queue_.encryption.AddHold();
  timers_.handshake_attempts.store(0);
  timers_.need_another_keepalive.store(false);
  timers_.sent_last_minute_handshake.store(false);
  queue_.inbound->Flush();
  queue_.outbound->Flush();
  sender_ = std::thread([this] { RoutineSequentialSender(); });
  receiver_ = std::thread([this] { RoutineSequentialReceiver(); });
  // Set last, with release order: a thread that sees true through IsRunning also sees the resets
  // above.
  is_running_.store(true, std::memory_order_release);
}

void Peer::Stop() {
  std::lock_guard lk(state_mu_);
  // The exchange lets a repeated Stop, or one on a peer that never started, return before it
  // touches queues or threads.
  if (!is_running_.exchange(false, std::memory_order_acq_rel)) return;
  device_->log_.Verbosef("{} - Stopping", String());
  timers_.Stop();
  // A null element marks the end for each task. Since the joins below wait for both, Stop must not
  // be called from either task.
  queue_.inbound->Push(nullptr);
  queue_.outbound->Push(nullptr);
  sender_.join();
  receiver_.join();
  device_->queue_.encryption.ReleaseHold();
  // Wiping waits until the joins are done, so neither task can still be using a keypair.
  ZeroAndFlushAll();
}

void Peer::ZeroAndFlushAll() {
  {
    std::unique_lock lk(keypairs_.mutex);
    device_->DeleteKeypair(keypairs_.previous);
    device_->DeleteKeypair(keypairs_.current);
    device_->DeleteKeypair(keypairs_.Next());
    keypairs_.previous.reset();
    keypairs_.current.reset();
    keypairs_.StoreNext(nullptr);
  }
  {
    std::unique_lock lk(handshake_.mutex);
    // The index is read before Clear resets the handshake that holds it.
    device_->index_table_.Delete(handshake_.local_index);
    handshake_.Clear();
  }
  if (queue_.staged) FlushStagedPackets();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::unique_lock lk(handshake_.mutex);
    device_->index_table_.Delete(handshake_.local_index);
    handshake_.Clear();
    // Backdated after Clear by just over the handshake spacing, so a new initiation can go out at
    // once.
    handshake_.last_sent_handshake = device_->clock_.Now().Add(-(RekeyTimeout + std::chrono::seconds(1)));
  }
  std::unique_lock lk(keypairs_.mutex);
  // Puts the send counter at its limit but leaves the keypair in its slot; the previous keypair is
  // not touched.
  if (keypairs_.current) keypairs_.current->send_nonce.store(replay::kRejectAfterMessages);
  if (keypairs_.Next()) keypairs_.Next()->send_nonce.store(replay::kRejectAfterMessages);
}

base::Result<void> Peer::SendBuffer(std::span<const uint8_t> buf) {
  size_t sent = 0;
  std::span<const uint8_t> one[1] = {buf};
  return SendBuffers(one, sent);
}

base::Result<void> Peer::SendBuffers(std::span<const std::span<const uint8_t>> bufs, size_t& sent) {
  sent = 0;
  std::shared_lock net(device_->net_.mu);
  if (device_->IsClosed()) {
    sent = bufs.size();
    return {};
  }
  std::shared_lock lk(mu_);
  if (!endpoint_) return base::Fail(ErrNoEndpoint);
  if (!device_->net_.bind) return base::Fail(conn::ErrNetClosed);
  auto r = device_->net_.bind->SendBatch(bufs, *endpoint_, sent);
  uint64_t bytes = 0;
  // Counts just the buffers that went out, even on an error: if the third of three fails, the
  // first two still add to the total.
  for (size_t i = 0; i < sent; ++i) bytes += bufs[i].size();
  if (bytes > 0) stats_.tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return r;
}

void Peer::SetEndpointFromPacket(const std::shared_ptr<conn::Endpoint>& ep) {
  if (!ep) return;
  {
    std::shared_lock lk(mu_);
    if (disable_roaming_ || (endpoint_ && endpoint_->Equal(*ep))) return;
  }
  // A copy: the packet's endpoint object goes back to the receive path for the next datagram.
  auto copy = ep->Clone();
  // Cloning happens with no lock held, so roaming may have been disabled since the first check and
  // is tested again under the exclusive lock.
  std::unique_lock lk(mu_);
  if (disable_roaming_) return;
  endpoint_ = std::move(copy);
}

NoisePresharedKey Peer::PresharedKey() const {
  std::shared_lock lk(handshake_.mutex);
  return handshake_.preshared_key;
}

void Peer::SetPresharedKey(const NoisePresharedKey& key) {
  std::unique_lock lk(handshake_.mutex);
  handshake_.preshared_key = key;
}

void Peer::ReportConnectionState(ConnectionState s) { device_->ReportConnectionState(*this, s); }

}  // namespace engine::device
