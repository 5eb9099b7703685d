/*
 * Checks the X25519 arithmetic against the published vectors of RFC 7748, then the generator built
 * on it. Custom random sources make the generator repeatable: they supply a known private key, a
 * constant fill, too few bytes or an error. One call uses the system source, where only the
 * clamped bits can be predicted.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tarnwisp/tarnwisp_lowlevel/tarnwisp_lowlevel.h"

namespace tarnwisp::tarnwisp_lowlevel {
namespace {

// Expects 64 hex digits, two for each byte in order; "a5" becomes 165. A shorter text makes substr
// or stoi throw.
Key Hex(std::string_view h) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return k;
}

// The scalars go in unclamped: the first one's leading byte, a5, has its low bits set. The
// expected results therefore hold only because X25519 clamps internally.
TEST(X25519, RFC7748ScalarMultiplication) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto r = X25519(Hex(c.scalar), Hex(c.u));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, Hex(c.out));
  }
}

TEST(X25519, RFC7748Iterations) {
  Key k{9}, u{9};
  auto step = [&] {
    auto r = X25519(k, u);
    ASSERT_TRUE(r);
    // The old scalar becomes the next point, so it must be saved before k is overwritten.
    u = k;
    k = *r;
  };
  step();
  EXPECT_EQ(k, Hex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
  // Counting starts at 1 because one step is already done; 999 more make the thousand.
  for (int i = 1; i < 1000; ++i) step();
  EXPECT_EQ(k, Hex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519, RFC7748DiffieHellman) {
  struct Party {
    const char* priv;
    const char* pub;
  };
  const Party alice{"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"};
  const Party bob{"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                  "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"};
  const Key shared = Hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  for (const Party* p : {&alice, &bob}) {
    // The same private keys through the generator: clamping changes nothing they need.
    Key raw = Hex(p->priv);
    auto pair = GenerateKeyPair([&](std::span<uint8_t> out) -> base::Result<size_t> {
      std::memcpy(out.data(), raw.data(), out.size());
      return out.size();
    });
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->Public, Hex(p->pub));
  }
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(*X25519(Hex(alice.priv), Hex(bob.pub)), shared);
  EXPECT_EQ(*X25519(Hex(bob.priv), Hex(alice.pub)), shared);
}

TEST(GenerateKeyPair, ClampingAndTexts) {
  // The fills cover both extremes and a middle value: the last byte becomes 64 from 0x00, 127 from
  // 0xff and stays 90 from 0x5a.
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xff}, uint8_t{0x5a}}) {
    SCOPED_TRACE(int(fill));
    auto pair = GenerateKeyPair([&](std::span<uint8_t> out) -> base::Result<size_t> {
      std::memset(out.data(), fill, out.size());
      return out.size();
    });
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->Private[0] % 8, 0);
    EXPECT_GE(pair->Private[31], 64);
    EXPECT_LE(pair->Private[31], 127);
    // 32 bytes fill 11 groups of three, the last one partly, and each group takes four characters.
    EXPECT_EQ(pair->PrivateBase64().size(), 44u);
    EXPECT_EQ(pair->PublicBase64().size(), 44u);
  }
  auto real = GenerateKeyPair();
  ASSERT_TRUE(real);
  EXPECT_EQ(real->Private[0] % 8, 0);
  // The mask covers the top two bits: bit 7 must be clear and bit 6 set.
  EXPECT_EQ(real->Private[31] & 0xc0, 0x40);
}

TEST(GenerateKeyPair, RandomSourceFailures) {
  // Nothing is written to the buffer; the reported count of 31, one below the key size, is enough
  // for the refusal.
  auto short_read = GenerateKeyPair([](std::span<uint8_t>) -> base::Result<size_t> { return size_t{31}; });
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(base::Is(short_read.error(), ErrShortRead));
  EXPECT_EQ(short_read.error().Text(), "did not read enough bytes");

  const base::Error broken = base::NewError("entropy gone");
  auto failed = GenerateKeyPair([&](std::span<uint8_t>) -> base::Result<size_t> { return base::Fail(broken); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), broken));
}

}  // namespace
}  // namespace tarnwisp::tarnwisp_lowlevel
