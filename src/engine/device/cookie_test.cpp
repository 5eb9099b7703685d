/*
 * Runs a checker and a generator against each other on one fake clock, as the device and its peer
 * would be. Messages are stamped by AddMacs, answered by CreateReply and the replies fed to
 * ConsumeReply, after which MAC2 should appear and verify. The tests then change one thing at a
 * time, such as the key, a message byte, the source port, the age or the random source, and expect
 * the matching step to fail.
 */
#include "engine/device/cookie.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/fakeclock/fake_clock.h"

namespace engine::device {
namespace {

using namespace std::chrono_literals;

NoisePublicKey Key(uint8_t fill) {
  NoisePublicKey pk;
  pk.bytes.fill(fill);
  return pk;
}

// The seed shifts the whole byte pattern, so messages made with different seeds get different
// MACs. The size must be at least 32, the room cleared for the MACs.
std::vector<uint8_t> Message(size_t size, uint8_t seed) {
  std::vector<uint8_t> m(size);
  for (size_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(seed + i * 7);
  std::fill(m.end() - 32, m.end(), 0);  // MAC1 and MAC2 are filled in by AddMacs
  return m;
}

std::span<const uint8_t> Mac2(const std::vector<uint8_t>& m) { return std::span(m).last(16); }

bool IsZero(std::span<const uint8_t> b) { return ConstantTimeIsZero(b); }

// The last two bytes, high byte first, are port 51820; the other source differs in that port
// alone.
const std::vector<uint8_t> kSource = {127, 0, 0, 1, 0xCA, 0x6C};  // address and port
const std::vector<uint8_t> kOtherPort = {127, 0, 0, 1, 0xCA, 0x6D};

class CookieTest : public ::testing::Test {
 protected:
  // Declared before the checker and the generator because both are built with a reference to it.
  fakeclock::FakeClock clock_;
  CookieChecker checker_{clock_};
  CookieGenerator generator_{clock_};
  NoisePublicKey device_key_ = Key(0x42);

  void SetUp() override {
    checker_.Init(device_key_);
    generator_.Init(device_key_);
  }

  // The device answers msg with a cookie reply and the peer takes it.
  void HandOverCookie(const std::vector<uint8_t>& msg) {
    // CreateReply and ConsumeReply depend on msg being the last message stamped by generator_,
    // since the reply is sealed to its MAC1.
    auto reply = checker_.CreateReply(msg, 9, kSource);
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(generator_.ConsumeReply(*reply));
  }
};

TEST_F(CookieTest, Mac1BindsTheReceiversKeyAndTheMessage) {
  for (size_t size : {MessageInitiationSize, MessageResponseSize}) {
    auto msg = Message(size, 1);
    generator_.AddMacs(msg);
    EXPECT_TRUE(checker_.CheckMAC1(msg)) << size;
    EXPECT_TRUE(IsZero(Mac2(msg))) << "no cookie yet, so no MAC2";

    // The MAC1 key is a hash of the receiver's public key, so a device with another key refuses
    // the same bytes.
    CookieChecker other(clock_);
    other.Init(Key(0x43));
    EXPECT_FALSE(other.CheckMAC1(msg)) << size;

    auto tampered = msg;
    tampered[5] ^= 1;
    EXPECT_FALSE(checker_.CheckMAC1(tampered)) << size;
  }
}

TEST_F(CookieTest, Mac2FailsUntilTheFirstReplyDrawsASecret) {
  auto msg = Message(MessageInitiationSize, 2);
  generator_.AddMacs(msg);
  // Two things stand against it: the secret is still expired after Init, and the MAC2 field is
  // zero.
  EXPECT_FALSE(checker_.CheckMAC2(msg, kSource));

  HandOverCookie(msg);
  auto next = Message(MessageInitiationSize, 3);
  generator_.AddMacs(next);
  EXPECT_FALSE(IsZero(Mac2(next)));
  EXPECT_TRUE(checker_.CheckMAC2(next, kSource));
  // The cookie binds the sender's address and port.
  EXPECT_FALSE(checker_.CheckMAC2(next, kOtherPort));
  auto tampered = next;
  // Byte 100 lies in front of both MACs, so MAC2 covers it.
  tampered[100] ^= 1;
  EXPECT_FALSE(checker_.CheckMAC2(tampered, kSource));

  // A new private key marks the secret expired.
  checker_.Init(device_key_);
  // Init leaves the secret's bytes alone and resets its time, so it is the expiry that turns down
  // a MAC2 accepted a moment ago.
  EXPECT_FALSE(checker_.CheckMAC2(next, kSource));
}

TEST_F(CookieTest, ReceivedCookieAndDeviceSecretLastTwoMinutes) {
  struct Case {
    base::Duration age;
    bool mac2_sent;
  };
  // The limit itself is included: 120 s passes, one nanosecond more does not.
  for (const auto& c : std::vector<Case>{{119s, true}, {120s, true}, {120s + 1ns, false}, {121s, false}}) {
    // Each case gets its own clock and pair, so the ages do not add up from case to case.
    fakeclock::FakeClock clock;
    CookieChecker checker(clock);
    CookieGenerator generator(clock);
    checker.Init(device_key_);
    generator.Init(device_key_);
    auto first = Message(MessageInitiationSize, 4);
    generator.AddMacs(first);
    auto reply = checker.CreateReply(first, 1, kSource);
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(generator.ConsumeReply(*reply));

    clock.Advance(c.age);
    auto msg = Message(MessageInitiationSize, 5);
    generator.AddMacs(msg);
    EXPECT_EQ(!IsZero(Mac2(msg)), c.mac2_sent) << c.age.count();
    // The device's secret is as old as the cookie: it expires at the same moment.
    EXPECT_EQ(checker.CheckMAC2(msg, kSource), c.mac2_sent) << c.age.count();
  }
}

TEST_F(CookieTest, RepliesMatchOnlyTheLastMessageSent) {
  auto msg = Message(MessageInitiationSize, 6);
  // CreateReply does not check the MACs it is given, so even an unstamped message gets a reply.
  // The generator refuses it because it has no MAC1 on record.
  auto reply = checker_.CreateReply(msg, 1, kSource);
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(generator_.ConsumeReply(*reply)) << "nothing sent to the peer yet";

  auto older = Message(MessageInitiationSize, 7);
  generator_.AddMacs(older);
  auto for_older = checker_.CreateReply(older, 1, kSource);
  ASSERT_TRUE(for_older.has_value());
  // Stamping the newer message replaces the remembered MAC1, which is what makes the earlier reply
  // useless.
  auto newer = Message(MessageInitiationSize, 8);
  generator_.AddMacs(newer);
  EXPECT_FALSE(generator_.ConsumeReply(*for_older)) << "sealed for an older MAC1";

  auto for_newer = checker_.CreateReply(newer, 1, kSource);
  ASSERT_TRUE(for_newer.has_value());
  auto tampered = *for_newer;
  tampered.Cookie[0] ^= 1;
  EXPECT_FALSE(generator_.ConsumeReply(tampered));
  // Also shows that the refused replies before it did not use up the state needed to open the
  // right one.
  EXPECT_TRUE(generator_.ConsumeReply(*for_newer));
}

TEST_F(CookieTest, RepliesCarryTheSameCookieUnderFreshNonces) {
  auto msg = Message(MessageInitiationSize, 9);
  generator_.AddMacs(msg);
  // The first reply draws the secret and the second reuses it, since the clock stands still
  // between them. The cookie inside is therefore the same, and the nonce alone makes the sealed
  // bytes differ.
  auto a = checker_.CreateReply(msg, 0x01020304, kSource);
  auto b = checker_.CreateReply(msg, 0x01020304, kSource);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->Nonce, b->Nonce);
  EXPECT_NE(a->Cookie, b->Cookie);

  std::array<uint8_t, MessageCookieReplySize> wire{};
  a->Marshal(wire);
  EXPECT_EQ(wire[0], 3);
  // The receiver index is written low byte first: 0x01020304 becomes 04 03 02 01 in bytes 4 to 7.
  EXPECT_EQ(wire[4], 0x04);
  EXPECT_EQ(wire[7], 0x01);
  MessageCookieReply back;
  ASSERT_TRUE(MessageCookieReply::Unmarshal(wire, back));
  EXPECT_EQ(back.Cookie, a->Cookie);
  // One byte short of the full message.
  EXPECT_FALSE(MessageCookieReply::Unmarshal(std::span(wire).first(63), back));

  // The key is derived here a second time by hand, so the check does not lean on the generator's
  // own derivation.
  Bytes32 key;
  const std::string_view label = WGLabelCookie;
  Blake2s256(key, {ConstBytes(reinterpret_cast<const uint8_t*>(label.data()), label.size()), device_key_.bytes});
  Bytes16 ca;
  Bytes16 cb;
  auto mac1 = std::span<const uint8_t>(msg).subspan(msg.size() - 32, 16);
  ASSERT_TRUE(XAeadOpen(ca, key, a->Nonce, a->Cookie, mac1));
  ASSERT_TRUE(XAeadOpen(cb, key, b->Nonce, b->Cookie, mac1));
  EXPECT_EQ(ca, cb);
}

TEST_F(CookieTest, ReplyFailsWhenTheRandomSourceFails) {
  const base::Error boom = base::NewError("no entropy");
  // Init leaves the secret expired, so the first draw is for a new secret; it fails before any
  // reply is built, and the error comes through unchanged.
  CookieChecker checker(clock_, [&](std::span<uint8_t>) -> base::Result<void> { return base::Fail(boom); });
  checker.Init(device_key_);
  auto reply = checker.CreateReply(Message(MessageInitiationSize, 1), 1, kSource);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), boom);
}

}  // namespace
}  // namespace engine::device
