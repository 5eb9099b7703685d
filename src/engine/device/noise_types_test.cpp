/*
 * Checks the key types from hex text to curve results: which bytes a load leaves, which error a
 * bad text gives, and what the multiplication yields for known, small-order and zero inputs.
 * Failure cases compare the key before and after the call, and key generation runs on injected
 * random sources so that its result is predictable.
 */
#include "engine/device/noise_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::device {
namespace {

// Goes through the public key type because it does not clamp, so the bytes come back exactly as
// written. A bad text is recorded as a test failure, but the caller carries on with a zero key.
Bytes32 FromHexOrDie(std::string_view hex) {
  NoisePublicKey k;
  EXPECT_TRUE(k.FromHex(hex).has_value()) << hex;
  return k.bytes;
}

TEST(NoiseKeys, HexLoadingAndClamping) {
  const std::string zeros(64, '0');
  const std::string ones(64, 'f');
  struct Case {
    std::string name;
    std::string text;
    bool maybe_zero;      // FromMaybeZeroHex instead of FromHex
    uint8_t first, last;  // bytes 0 and 31 afterwards
  };
  // Each row gives the two end bytes, the only ones clamping touches. In the last row 0x48 already
  // has its low three bits clear, and 0x55 has the top bit clear and the next one set, so both
  // survive.
  const std::vector<Case> cases = {
      {"zero text through FromMaybeZeroHex stays unset", zeros, true, 0, 0},
      {"zero text through FromHex is clamped", zeros, false, 0, 64},
      {"all ones clamped", ones, false, 0xF8, 0x7F},
      {"all ones clamped through FromMaybeZeroHex", ones, true, 0xF8, 0x7F},
      {"upper-case digits", std::string(64, 'F'), false, 0xF8, 0x7F},
      {"already clamped is unchanged", "48" + std::string(60, '0') + "55", false, 0x48, 0x55},
  };
  for (const auto& c : cases) {
    NoisePrivateKey sk;
    auto r = c.maybe_zero ? sk.FromMaybeZeroHex(c.text) : sk.FromHex(c.text);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(sk.bytes[0], c.first) << c.name;
    EXPECT_EQ(sk.bytes[31], c.last) << c.name;
    // Two bytes are enough to predict IsZero here: a clamped key has at least 64 in byte 31, so
    // only the unset row gives zero for both.
    EXPECT_EQ(sk.IsZero(), c.first == 0 && c.last == 0) << c.name;
  }
}

TEST(NoiseKeys, FailedLoadsKeepTheOldValue) {
  const std::string good = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  struct Case {
    std::string text;
    std::string error;
  };
  // The rows also fix the order of the checks. Empty text is valid hex of even length and fails
  // only on size. Both 63-character rows ending in "0" report the odd length, while the one ending
  // in "z" reports the digit. A bad digit is caught in either half of a byte.
  const std::vector<Case> cases = {
      {good.substr(0, 62), "hex string does not fit the slice"},
      {good + "00", "hex string does not fit the slice"},
      {"", "hex string does not fit the slice"},
      {good.substr(0, 63), "encoding/hex: odd length hex string"},
      {good.substr(0, 62) + "g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {good.substr(0, 62) + "0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {good.substr(0, 62) + "0", "encoding/hex: odd length hex string"},
      {good.substr(0, 62) + "z", "encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    NoisePublicKey pk(FromHexOrDie(good));
    NoisePresharedKey psk(FromHexOrDie(good));
    NoisePrivateKey sk;
    ASSERT_TRUE(sk.FromHex(good).has_value());
    // The snapshot is taken after loading because clamping makes the key differ from its text: the
    // first byte 0x77 becomes 0x70 and the last, 0x2a, becomes 0x6a.
    const Bytes32 sk_before = sk.bytes;

    auto r1 = pk.FromHex(c.text);
    auto r2 = psk.FromHex(c.text);
    auto r3 = sk.FromHex(c.text);
    auto r4 = sk.FromMaybeZeroHex(c.text);
    for (const auto* r : {&r1, &r2, &r3, &r4}) {
      ASSERT_FALSE(r->has_value()) << c.text;
      EXPECT_EQ(r->error().Text(), c.error) << c.text;
    }
    EXPECT_EQ(pk.bytes, FromHexOrDie(good));
    EXPECT_EQ(psk.bytes, FromHexOrDie(good));
    EXPECT_EQ(sk.bytes, sk_before);
  }
  NoisePublicKey pk;
  ASSERT_FALSE(pk.FromHex(std::string(62, '0')).has_value());
  // Matches the error object itself, where the table above compares only its text.
  EXPECT_TRUE(base::Is(pk.FromHex(std::string(62, '0')).error(), ErrHexSize));
}

TEST(NoiseKeys, PublicKeysAreNotClampedAndMayBeZero) {
  NoisePublicKey pk;
  ASSERT_TRUE(pk.FromHex(std::string(64, 'f')).has_value());
  EXPECT_EQ(pk.bytes[0], 0xFF);
  EXPECT_EQ(pk.bytes[31], 0xFF);
  ASSERT_TRUE(pk.FromHex(std::string(64, '0')).has_value());
  EXPECT_TRUE(pk.IsZero());
}

TEST(NoiseKeys, Curve25519MatchesTheReferenceVectors) {
  NoisePrivateKey alice;
  NoisePrivateKey bob;
  ASSERT_TRUE(alice.FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").has_value());
  ASSERT_TRUE(bob.FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb").has_value());
  EXPECT_EQ(alice.PublicKey().bytes, FromHexOrDie("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bob.PublicKey().bytes, FromHexOrDie("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  // Both sides must reach this value, each from its own private key and the other's public key.
  const Bytes32 shared = FromHexOrDie("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(alice.SharedSecret(bob.PublicKey()), shared);
  EXPECT_EQ(bob.SharedSecret(alice.PublicKey()), shared);
}

TEST(NoiseKeys, SmallOrderPointsGiveAZeroProduct) {
  NoisePrivateKey sk;
  ASSERT_TRUE(sk.FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").has_value());
  // These are the coordinates 0 and 1, least significant byte first. Their points have an order
  // dividing 8, and a clamped scalar is a multiple of 8, so the product vanishes whatever the
  // private key.
  const std::vector<std::string> small_order = {
      std::string(64, '0'),
      "01" + std::string(62, '0'),
  };
  for (const auto& hex : small_order) {
    NoisePublicKey pk(FromHexOrDie(hex));
    Bytes32 product = sk.SharedSecret(pk);
    EXPECT_TRUE(ConstantTimeIsZero(product)) << hex;
  }
  // An all-zero private key still multiplies: the scalar is clamped by the multiplication.
  NoisePrivateKey zero;
  EXPECT_FALSE(zero.PublicKey().IsZero());
  EXPECT_FALSE(ConstantTimeIsZero(zero.SharedSecret(sk.PublicKey())));
}

TEST(NoiseKeys, ComparisonsAndText) {
  NoisePublicKey a(FromHexOrDie("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  NoisePublicKey b = a;
  EXPECT_TRUE(a.Equals(b));
  // The flipped bit is in the last byte, so a comparison that stopped early would miss it.
  b.bytes[31] ^= 1;
  EXPECT_FALSE(a.Equals(b));
  EXPECT_EQ(a.ToBase64(), "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  EXPECT_EQ(a.ToHex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(NoiseKeys, NewPrivateKeyIsClampedOrReturnsTheSourceError) {
  // A source of all ones makes every bit that clamping clears visible in the result.
  auto sk = NewPrivateKey([](std::span<uint8_t> b) -> base::Result<void> {
    std::fill(b.begin(), b.end(), 0xFF);
    return {};
  });
  ASSERT_TRUE(sk.has_value());
  EXPECT_EQ(sk->bytes[0], 0xF8);
  EXPECT_EQ(sk->bytes[31], 0x7F);
  const base::Error boom = base::NewError("no entropy");
  auto bad = NewPrivateKey([&](std::span<uint8_t>) -> base::Result<void> { return base::Fail(boom); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), boom);
}

}  // namespace
}  // namespace engine::device
