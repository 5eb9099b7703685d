#include "engine/device/peer.h"

#include <mutex>

#include "engine/device/device.h"

namespace engine::device {

Peer::Peer(Device* dev, const NoisePublicKey& pk)
    : device(dev), cookie_generator(dev ? dev->clock : base::SystemClock()) {
  handshake.remote_static = pk;
  cookie_generator.Init(pk);
  std::string b64 = pk.ToBase64();
  name_ = "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")";
}

std::string Peer::String() const { return name_; }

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
  std::unique_lock lk(handshake.mutex);
  device->index_table.Delete(handshake.local_index);
  handshake.Clear();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::unique_lock lk(handshake.mutex);
    device->index_table.Delete(handshake.local_index);
    handshake.Clear();
    handshake.last_sent_handshake = device->clock.Now().Add(-std::chrono::seconds(6));
  }
  std::unique_lock lk(keypairs.mutex);
  if (keypairs.current) keypairs.current->send_nonce.store(replay::kRejectAfterMessages);
  if (keypairs.Next()) keypairs.Next()->send_nonce.store(replay::kRejectAfterMessages);
}

}  // namespace engine::device
