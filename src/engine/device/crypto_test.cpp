#include "engine/device/crypto.h"

#include <sodium.h>

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "engine/device/keypair.h"

namespace engine::device {
namespace {

// Short messages and long ones take different code inside the cipher; every size must match
// the standard construction, checked here against libsodium's own calls.
TEST(TransportCipher, MatchesTheStandardConstructionAtEverySize) {
  Bytes32 key;
  std::iota(key.begin(), key.end(), uint8_t{1});
  AEADKey k(key);
  const uint64_t counter = 0x0102030405060708;
  uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));

  for (size_t size :
       {size_t{0}, size_t{1}, size_t{63}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{1420}, size_t{9000}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> plain(size);
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);

    // Ours sealed in place; the reference opens it.
    std::vector<uint8_t> buf(plain);
    buf.resize(size + kAEADTagSize);
    k.Seal(buf, counter, std::span<const uint8_t>(buf.data(), size));
    std::vector<uint8_t> ref(size);
    unsigned long long n = 0;
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(ref.data(), &n, nullptr, buf.data(), buf.size(), nullptr, 0,
                                                        nonce, key.data()),
              0);
    EXPECT_EQ(ref, plain);

    // The reference sealed; ours opens it in place, and refuses it with one bit changed.
    std::vector<uint8_t> sealed(size + kAEADTagSize);
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &n, plain.data(), size, nullptr, 0, nullptr, nonce,
                                              key.data());
    std::vector<uint8_t> in_place(sealed);
    ASSERT_TRUE(k.Open(std::span<uint8_t>(in_place.data(), size), counter, in_place));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), in_place.begin()));
    for (size_t flip : {size_t{0}, size + kAEADTagSize - 1}) {
      std::vector<uint8_t> bad(sealed);
      bad[flip] ^= 0x01;
      std::vector<uint8_t> out(size);
      EXPECT_FALSE(k.Open(out, counter, bad)) << "flipped byte " << flip;
    }
    std::vector<uint8_t> out(size);
    EXPECT_FALSE(k.Open(out, counter + 1, sealed)) << "another counter";
  }
}

// A thread's cipher context keeps the last key it set up; keys taking turns on one thread, a
// key given new bytes, and a failed open in between must each still give the standard result.
TEST(TransportCipher, KeysTakingTurnsOnOneThreadEachMatchTheStandard) {
  Bytes32 a, b, c;
  std::iota(a.begin(), a.end(), uint8_t{1});
  std::iota(b.begin(), b.end(), uint8_t{101});
  std::iota(c.begin(), c.end(), uint8_t{201});
  AEADKey ka(a), kb(b), reassigned(a);
  const size_t size = 1420;
  std::vector<uint8_t> plain(size);
  for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 5 + 1);

  struct Step {
    const AEADKey* key;
    const Bytes32* bytes;
    bool reassign_to_c;  // before this step, reassigned takes c's bytes
  };
  const Step steps[] = {{&ka, &a, false},        {&kb, &b, false}, {&ka, &a, false},         {&reassigned, &a, false},
                        {&reassigned, &c, true}, {&ka, &a, false}, {&reassigned, &c, false}, {&kb, &b, false}};
  uint64_t counter = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(counter);
    if (step.reassign_to_c) reassigned = c;
    uint8_t nonce[12] = {};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    std::vector<uint8_t> ours(plain);
    ours.resize(size + kAEADTagSize);
    step.key->Seal(ours, counter, std::span<const uint8_t>(ours.data(), size));
    std::vector<uint8_t> ref(size + kAEADTagSize);
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(ref.data(), &n, plain.data(), size, nullptr, 0, nullptr, nonce,
                                              step.bytes->data());
    EXPECT_EQ(ours, ref);

    std::vector<uint8_t> bad(ref);
    bad[3] ^= 0x10;
    std::vector<uint8_t> out(size);
    EXPECT_FALSE(step.key->Open(out, counter, bad));
    ASSERT_TRUE(step.key->Open(out, counter, ref));
    EXPECT_EQ(out, plain);
    ++counter;
  }
}

}  // namespace
}  // namespace engine::device
