#include "engine/device/device.h"

#include <mutex>
#include <vector>

namespace engine::device {

Device::Device(Options options)
    : clock(options.clock ? *options.clock : base::SystemClock()),
      random(std::move(options.random)),
      log(std::move(options.log)),
      rate(clock),
      index_table(random),
      cookie_checker(clock, random) {
  index_table.Init();
}

Device::~Device() {
  std::unique_lock lk(peers.mutex);
  for (auto& [pk, peer] : peers.key_map) RemovePeerLocked(peer);
  peers.key_map.clear();
}

void Device::SetPrivateKey(const NoisePrivateKey& sk) {
  std::unique_lock id_lock(static_identity.mutex);
  if (sk.Equals(static_identity.private_key)) return;

  std::unique_lock peers_lock(peers.mutex);
  NoisePublicKey pk = sk.PublicKey();
  // A peer with our own public key would be a handshake with ourselves.
  if (auto it = peers.key_map.find(pk); it != peers.key_map.end()) {
    RemovePeerLocked(it->second);
    peers.key_map.erase(it);
  }

  static_identity.private_key = sk;
  static_identity.public_key = pk;
  cookie_checker.Init(pk);

  for (auto& [key, peer] : peers.key_map) {
    std::unique_lock hs(peer->handshake.mutex);
    peer->handshake.precomputed_static_static = sk.SharedSecret(peer->handshake.remote_static);
  }
  for (auto& [key, peer] : peers.key_map) peer->ExpireCurrentKeypairs();
}

base::Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  std::shared_lock id_lock(static_identity.mutex);
  std::unique_lock peers_lock(peers.mutex);
  if (peers.key_map.size() >= MaxPeers) return base::Fail(base::NewError("too many peers"));
  if (peers.key_map.contains(pk)) return base::Fail(base::NewError("adding existing Peer"));
  auto peer = std::make_shared<Peer>(this, pk);
  {
    std::unique_lock hs(peer->handshake.mutex);
    peer->handshake.precomputed_static_static = static_identity.private_key.SharedSecret(pk);
    peer->handshake.remote_static = pk;
  }
  peers.key_map.emplace(pk, peer);
  return peer;
}

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) const {
  std::shared_lock lk(peers.mutex);
  auto it = peers.key_map.find(pk);
  return it == peers.key_map.end() ? nullptr : it->second;
}

void Device::RemovePeer(const NoisePublicKey& pk) {
  std::unique_lock lk(peers.mutex);
  auto it = peers.key_map.find(pk);
  if (it == peers.key_map.end()) return;
  RemovePeerLocked(it->second);
  peers.key_map.erase(it);
}

void Device::RemovePeerLocked(const std::shared_ptr<Peer>& peer) {
  allowedips.RemoveByPeer(*peer);
  peer->ZeroAndFlushAll();
}

void Device::DeleteKeypair(const std::shared_ptr<Keypair>& keypair) {
  if (keypair) index_table.Delete(keypair->local_index);
}

}  // namespace engine::device
