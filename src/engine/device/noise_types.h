// The engine's 32-byte key types with their hex forms, constant-time checks and Curve25519
// operations.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/device/crypto.h"

namespace engine::device {

inline constexpr size_t NoisePublicKeySize = 32;
inline constexpr size_t NoisePrivateKeySize = 32;
inline constexpr size_t NoisePresharedKeySize = 32;

// A hex text that decodes to other than 32 bytes.
extern const base::Error ErrHexSize;  // "hex string does not fit the slice"
// A hex text of odd length.
extern const base::Error& ErrHexLength;  // "encoding/hex: odd length hex string"

class NoisePublicKey {
 public:
  NoisePublicKey() = default;
  explicit NoisePublicKey(const Bytes32& b) : bytes(b) {}

  // Loads exactly 32 bytes; on failure the key keeps its value.
  base::Result<void> FromHex(std::string_view text);
  bool IsZero() const;
  bool Equals(const NoisePublicKey& other) const;
  // The standard base64 text (44 characters).
  std::string ToBase64() const;
  std::string ToHex() const;

  // Plain comparison for use as a map key; Equals is the constant-time check.
  friend bool operator==(const NoisePublicKey& a, const NoisePublicKey& b) { return a.bytes == b.bytes; }

  Bytes32 bytes{};
};

struct NoisePublicKeyHash {
  size_t operator()(const NoisePublicKey& k) const {
    size_t h;
    std::memcpy(&h, k.bytes.data(), sizeof h);  // public keys are uniformly distributed
    return h;
  }
};

class NoisePrivateKey {
 public:
  NoisePrivateKey() = default;
  explicit NoisePrivateKey(const Bytes32& b) : bytes(b) {}
  ~NoisePrivateKey() { Wipe(bytes); }
  NoisePrivateKey(const NoisePrivateKey&) = default;
  NoisePrivateKey& operator=(const NoisePrivateKey&) = default;

  // Loads exactly 32 bytes and clamps them; on failure the key keeps its value.
  base::Result<void> FromHex(std::string_view text);
  // Like FromHex, but an all-zero text leaves the key all zero (unset).
  base::Result<void> FromMaybeZeroHex(std::string_view text);
  bool IsZero() const;
  bool Equals(const NoisePrivateKey& other) const;
  NoisePublicKey PublicKey() const;
  // The raw Curve25519 product with pk; all zero for a point of small order.
  Bytes32 SharedSecret(const NoisePublicKey& pk) const;
  void Clamp();

  Bytes32 bytes{};
};

class NoisePresharedKey {
 public:
  NoisePresharedKey() = default;
  explicit NoisePresharedKey(const Bytes32& b) : bytes(b) {}
  ~NoisePresharedKey() { Wipe(bytes); }
  NoisePresharedKey(const NoisePresharedKey&) = default;
  NoisePresharedKey& operator=(const NoisePresharedKey&) = default;

  base::Result<void> FromHex(std::string_view text);
  bool IsZero() const;

  Bytes32 bytes{};
};

// A new random private key, clamped; the random source's error is returned unchanged.
base::Result<NoisePrivateKey> NewPrivateKey(const RandomSource& random = RandomBytes);

}  // namespace engine::device
