/*
 * Loads keys from hex through one strict loader shared by the three key types, and runs the
 * Curve25519 operations on the loaded bytes. Private keys are also clamped after loading or random
 * generation; public and preshared keys keep their bytes as given.
 */
#include "engine/device/noise_types.h"

#include "base/base64.h"
#include "base/hex.h"

namespace engine::device {

const base::Error ErrHexSize = base::NewError("hex string does not fit the slice");
const base::Error& ErrHexLength = base::ErrHexOddLength;

namespace {

// Decodes text into key only when it is exactly 32 bytes of hex.
base::Result<void> LoadExactHex(Bytes32& key, std::string_view text) {
  // The order decides which error is reported: 63 characters ending in "z" fail here for the bad
  // digit, not for their length. The size check then precedes decoding, so text of the wrong size
  // never reaches the key.
  if (auto r = base::CheckHex(text); !r) return r;
  if (text.size() != 2 * key.size()) return base::Fail(ErrHexSize);
  if (auto r = base::HexDecode(text, key); !r) return base::Fail(r.error());
  return {};
}

}  // namespace

base::Result<void> NoisePublicKey::FromHex(std::string_view text) { return LoadExactHex(bytes, text); }

bool NoisePublicKey::IsZero() const { return ConstantTimeIsZero(bytes); }

bool NoisePublicKey::Equals(const NoisePublicKey& other) const { return ConstantTimeEqual(bytes, other.bytes); }

std::string NoisePublicKey::ToBase64() const { return base::Base64Encode(bytes); }

std::string NoisePublicKey::ToHex() const { return base::HexEncode(bytes); }

base::Result<void> NoisePrivateKey::FromHex(std::string_view text) {
  auto r = LoadExactHex(bytes, text);
  Clamp();
  return r;
}

base::Result<void> NoisePrivateKey::FromMaybeZeroHex(std::string_view text) {
  auto r = LoadExactHex(bytes, text);
  // The zero test must come first: clamping sets a bit in byte 31, after which an unset key could
  // not be recognised.
  if (!IsZero()) Clamp();
  return r;
}

bool NoisePrivateKey::IsZero() const { return ConstantTimeIsZero(bytes); }

bool NoisePrivateKey::Equals(const NoisePrivateKey& other) const { return ConstantTimeEqual(bytes, other.bytes); }

void NoisePrivateKey::Clamp() {
  // Clears the low three bits, so 0xFF becomes 0xF8 and the scalar is a multiple of 8.
  bytes[0] &= 248;
  // Clears the top bit and sets the next: 0xFF becomes 0x7F and 0 becomes 64. Clamping twice
  // changes nothing.
  bytes[31] = static_cast<uint8_t>((bytes[31] & 127) | 64);
}

NoisePublicKey NoisePrivateKey::PublicKey() const {
  NoisePublicKey pk;
  X25519Base(pk.bytes, bytes);
  return pk;
}

Bytes32 NoisePrivateKey::SharedSecret(const NoisePublicKey& pk) const {
  Bytes32 out;
  X25519(out, bytes, pk.bytes);
  return out;
}

base::Result<void> NoisePresharedKey::FromHex(std::string_view text) { return LoadExactHex(bytes, text); }

bool NoisePresharedKey::IsZero() const { return ConstantTimeIsZero(bytes); }

base::Result<NoisePrivateKey> NewPrivateKey(const RandomSource& random) {
  NoisePrivateKey sk;
  if (auto r = random(sk.bytes); !r) return base::Fail(r.error());
  sk.Clamp();
  return sk;
}

}  // namespace engine::device
