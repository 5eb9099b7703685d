// The handshake of the WireGuard protocol (Noise IKpsk2 over Curve25519, ChaCha20-Poly1305 and
// BLAKE2s): message records, the per-peer handshake state and the protocol's constants. The
// operations that create and consume messages are methods of Device and Peer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/time.h"
#include "engine/device/noise_types.h"
#include "engine/tai64n/tai64n.h"

namespace engine::device {

enum class HandshakeState : int {
  handshakeZeroed = 0,
  handshakeInitiationCreated = 1,
  handshakeInitiationConsumed = 2,
  handshakeResponseCreated = 3,
  handshakeResponseConsumed = 4,
};
std::string String(HandshakeState s);

inline constexpr std::string_view NoiseConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view WGIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view WGLabelMAC1 = "mac1----";
inline constexpr std::string_view WGLabelCookie = "cookie--";

inline constexpr uint32_t MessageInitiationType = 1;
inline constexpr uint32_t MessageResponseType = 2;
inline constexpr uint32_t MessageCookieReplyType = 3;
inline constexpr uint32_t MessageTransportType = 4;

inline constexpr size_t MessageInitiationSize = 148;
inline constexpr size_t MessageResponseSize = 92;
inline constexpr size_t MessageCookieReplySize = 64;
inline constexpr size_t MessageTransportHeaderSize = 16;
inline constexpr size_t MessageTransportSize = MessageTransportHeaderSize + kAEADTagSize;
inline constexpr size_t MessageKeepaliveSize = MessageTransportSize;

inline constexpr base::Duration HandshakeInitationRate = std::chrono::milliseconds(20);

// The initial chaining key and hash, computed once from the construction and identifier.
const Bytes32& InitialChainKey();
const Bytes32& InitialHash();

// All integers little-endian, fields back to back.
struct MessageInitiation {
  uint8_t Type = 0;
  uint16_t Reserved = 0;
  uint8_t Identifier = 0;
  uint32_t Sender = 0;
  NoisePublicKey Ephemeral;
  std::array<uint8_t, NoisePublicKeySize + kAEADTagSize> Static{};
  std::array<uint8_t, tai64n::kTimestampSize + kAEADTagSize> Timestamp{};
  Bytes16 MAC1{};
  Bytes16 MAC2{};

  void Marshal(std::span<uint8_t, MessageInitiationSize> out) const;
  // False unless in is exactly 148 bytes.
  static bool Unmarshal(std::span<const uint8_t> in, MessageInitiation& out);
};

struct MessageResponse {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  uint32_t Receiver = 0;
  NoisePublicKey Ephemeral;
  Bytes16 Empty{};
  Bytes16 MAC1{};
  Bytes16 MAC2{};

  void Marshal(std::span<uint8_t, MessageResponseSize> out) const;
  static bool Unmarshal(std::span<const uint8_t> in, MessageResponse& out);
};

struct MessageCookieReply {
  uint32_t Type = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, kXNonceSize> Nonce{};
  std::array<uint8_t, kBlake2sMacSize + kAEADTagSize> Cookie{};

  void Marshal(std::span<uint8_t, MessageCookieReplySize> out) const;
  static bool Unmarshal(std::span<const uint8_t> in, MessageCookieReply& out);
};

// One peer's handshake. mutex guards every other field.
struct Handshake {
  HandshakeState state = HandshakeState::handshakeZeroed;
  mutable std::shared_mutex mutex;
  Bytes32 hash{};
  Bytes32 chain_key{};
  NoisePresharedKey preshared_key;
  NoisePrivateKey local_ephemeral;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  NoisePublicKey remote_static;
  NoisePublicKey remote_ephemeral;
  Bytes32 precomputed_static_static{};
  tai64n::Timestamp last_timestamp;
  base::Time last_initiation_consumption;
  base::Time last_sent_handshake;

  // Zeroes the keys of a handshake in progress; the caller holds the write lock and has
  // removed local_index from the index table.
  void Clear();
};

// Errors of the handshake operations.
extern const base::Error ErrECDHAllZeros;           // "ECDH returned all zeros"
extern const base::Error ErrInitiationNotConsumed;  // "handshake initiation must be consumed first"

}  // namespace engine::device
