#include "engine/device/noise_types.h"

#include <fmt/format.h>

#include "base/base64.h"

namespace engine::device {

const base::Error ErrHexSize = base::NewError("hex string does not fit the slice");
const base::Error ErrHexLength = base::NewError("encoding/hex: odd length hex string");

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error InvalidByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return base::Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  return base::Errorf("encoding/hex: invalid byte: U+{:04X}", u);
}

// Decodes text into key only when it is exactly 32 bytes of hex.
base::Result<void> LoadExactHex(Bytes32& key, std::string_view text) {
  Bytes32 tmp{};
  size_t pairs = text.size() / 2;
  for (size_t i = 0; i < pairs; ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0) return base::Fail(InvalidByte(text[2 * i]));
    if (lo < 0) return base::Fail(InvalidByte(text[2 * i + 1]));
    if (i < tmp.size()) tmp[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (text.size() % 2 == 1) {
    // An invalid last character is reported before the odd length.
    if (HexValue(text.back()) < 0) return base::Fail(InvalidByte(text.back()));
    return base::Fail(ErrHexLength);
  }
  if (pairs != key.size()) {
    Wipe(tmp);
    return base::Fail(ErrHexSize);
  }
  key = tmp;
  Wipe(tmp);
  return {};
}

}  // namespace

base::Result<void> NoisePublicKey::FromHex(std::string_view text) { return LoadExactHex(bytes, text); }

bool NoisePublicKey::IsZero() const { return ConstantTimeIsZero(bytes); }

bool NoisePublicKey::Equals(const NoisePublicKey& other) const { return ConstantTimeEqual(bytes, other.bytes); }

std::string NoisePublicKey::ToBase64() const { return base::Base64Encode(bytes); }

std::string NoisePublicKey::ToHex() const {
  std::string out;
  out.reserve(64);
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

base::Result<void> NoisePrivateKey::FromHex(std::string_view text) {
  auto r = LoadExactHex(bytes, text);
  Clamp();
  return r;
}

base::Result<void> NoisePrivateKey::FromMaybeZeroHex(std::string_view text) {
  auto r = LoadExactHex(bytes, text);
  if (!IsZero()) Clamp();
  return r;
}

bool NoisePrivateKey::IsZero() const { return ConstantTimeIsZero(bytes); }

bool NoisePrivateKey::Equals(const NoisePrivateKey& other) const { return ConstantTimeEqual(bytes, other.bytes); }

void NoisePrivateKey::Clamp() {
  bytes[0] &= 248;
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
