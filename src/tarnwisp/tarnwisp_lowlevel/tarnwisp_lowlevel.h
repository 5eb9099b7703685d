// Curve25519 key pairs for the "tarnwisp" tunnel: a clamped random private key and its X25519
// public key, and their standard base64 texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace tarnwisp::tarnwisp_lowlevel {

using Key = std::array<uint8_t, 32>;

inline const base::Error ErrShortRead = base::NewError("did not read enough bytes");

struct KeyPair {
  Key Private{};
  Key Public{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  // The private half is wiped when the pair goes away.
  ~KeyPair();

  // 44 characters each, with padding.
  std::string PrivateBase64() const;
  std::string PublicBase64() const;
};

// One read from a random source: how many bytes it delivered into out.
using RandomSource = std::function<base::Result<size_t>(std::span<uint8_t> out)>;
// The kernel's cryptographic random source.
RandomSource SystemRandom();

// Clears the three low bits of byte 0 and the top bit of byte 31, and sets bit 6 of byte 31.
void curve25519ClampSecret(Key& secret);

// X25519 of a scalar and a u-coordinate (both little-endian, as on the wire).
base::Result<Key> X25519(const Key& scalar, const Key& u);

// Reads 32 bytes in one read, clamps them and computes the public key against the base point 9.
base::Result<KeyPair> GenerateKeyPair(const RandomSource& rnd = SystemRandom());

}  // namespace tarnwisp::tarnwisp_lowlevel
