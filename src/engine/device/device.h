// One WireGuard interface running in this process. This holds the static identity, the peers
// and the tables that the handshake works on.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "engine/device/allowedips.h"
#include "engine/device/cookie.h"
#include "engine/device/indextable.h"
#include "engine/device/logger.h"
#include "engine/device/noise_protocol.h"
#include "engine/device/peer.h"
#include "engine/ratelimiter/ratelimiter.h"

namespace engine::device {

inline constexpr size_t MaxPeers = 1 << 16;

class Device {
 public:
  struct Options {
    Logger log;
    const base::Clock* clock = nullptr;  // the system clock when none
    RandomSource random = RandomBytes;
  };
  explicit Device(Options options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Replaces the static identity: drops a peer that has the new public key, re-keys the
  // cookie checker and every peer's precomputed secret, and expires current sessions.
  void SetPrivateKey(const NoisePrivateKey& sk);
  [[nodiscard]] base::Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk);
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk) const;
  void RemovePeer(const NoisePublicKey& pk);

  // Handshake messages (defined beside the protocol).
  [[nodiscard]] base::Result<MessageInitiation> CreateMessageInitiation(Peer& peer);
  std::shared_ptr<Peer> ConsumeMessageInitiation(const MessageInitiation& msg);
  [[nodiscard]] base::Result<MessageResponse> CreateMessageResponse(Peer& peer);
  std::shared_ptr<Peer> ConsumeMessageResponse(const MessageResponse& msg);
  // Removes keypair's index from the index table; nothing for none.
  void DeleteKeypair(const std::shared_ptr<Keypair>& keypair);

  const base::Clock& clock;
  const RandomSource random;
  Logger log;

  struct {
    mutable std::shared_mutex mutex;
    NoisePrivateKey private_key;
    NoisePublicKey public_key;
  } static_identity;

  struct Rate {
    explicit Rate(const base::Clock& c) : limiter(c) {}
    std::atomic<int64_t> under_load_until{0};
    ratelimiter::Ratelimiter limiter;
  } rate;

  struct {
    mutable std::shared_mutex mutex;
    std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>, NoisePublicKeyHash> key_map;
  } peers;

  AllowedIPs allowedips;
  IndexTable index_table;
  CookieChecker cookie_checker;

 private:
  void RemovePeerLocked(const std::shared_ptr<Peer>& peer);
};

}  // namespace engine::device
