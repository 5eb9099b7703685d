// MAC1 and MAC2 of handshake messages and the cookie mechanism that a device under load uses
// to make a sender prove its address before it spends work on a handshake.
#pragma once

#include <shared_mutex>
#include <span>

#include "base/clock.h"
#include "engine/device/noise_protocol.h"

namespace engine::device {

// How long a device's cookie secret and a received cookie stay good.
inline constexpr base::Duration CookieRefreshTime = std::chrono::seconds(120);

// Device side: checks MACs of received messages and answers with cookie replies.
class CookieChecker {
 public:
  explicit CookieChecker(const base::Clock& clock = base::SystemClock(), RandomSource random = RandomBytes)
      : clock_(clock), random_(std::move(random)) {}

  // Derives the keys from the device's public key and marks the secret expired.
  void Init(const NoisePublicKey& pk);
  bool CheckMAC1(std::span<const uint8_t> msg) const;
  // src: the sender's address bytes as the endpoint gives them (address and port).
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const;
  base::Result<MessageCookieReply> CreateReply(std::span<const uint8_t> msg, uint32_t recv,
                                               std::span<const uint8_t> src);

 private:
  const base::Clock& clock_;
  RandomSource random_;
  mutable std::shared_mutex mutex_;
  struct {
    Bytes32 key{};
  } mac1_;
  struct {
    Bytes32 secret{};
    base::Time secret_set;
    Bytes32 encryption_key{};
  } mac2_;
};

// Peer side: adds MACs to outgoing messages and takes the cookies the peer sends back.
class CookieGenerator {
 public:
  explicit CookieGenerator(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // Derives the keys from the peer's public key and forgets any cookie.
  void Init(const NoisePublicKey& pk);
  // Writes MAC1 and, while a fresh cookie is held, MAC2 into msg.
  void AddMacs(std::span<uint8_t> msg);
  // True when reply opens for the last message sent; the cookie is then kept.
  bool ConsumeReply(const MessageCookieReply& reply);
  // True while a cookie taken from a reply is fresh enough to go into MAC2.
  bool HoldsCookie() const;

 private:
  const base::Clock& clock_;
  mutable std::shared_mutex mutex_;
  struct {
    Bytes32 key{};
  } mac1_;
  struct {
    Bytes16 cookie{};
    base::Time cookie_set;
    bool has_last_mac1 = false;
    Bytes16 last_mac1{};
    Bytes32 encryption_key{};
  } mac2_;
};

}  // namespace engine::device
