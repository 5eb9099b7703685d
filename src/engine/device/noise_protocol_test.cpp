/*
 * Runs two devices in one process through complete handshakes on a fake clock, handing each
 * message straight to the other side. Node is a device with its own key and captured log,
 * HandshakeTest joins two of them as peers, and its helpers Initiation and Complete carry out the
 * exchange that cases build on; some cases make fresh nodes instead. Handshakes, keypair slots and
 * index tables are inspected through TestAccess. The clock must be advanced by hand between two
 * initiations from one node to the same peer, or the second is refused as a replay or a flood.
 */
#include "engine/device/noise_protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/device/device.h"
#include "engine/device/test_access.h"
#include "testing/fakeclock/fake_clock.h"

namespace engine::device {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Wire(const MessageInitiation& m) {
  std::vector<uint8_t> b(MessageInitiationSize);
  m.Marshal(std::span<uint8_t, MessageInitiationSize>(b.data(), b.size()));
  return b;
}

std::vector<uint8_t> Wire(const MessageResponse& m) {
  std::vector<uint8_t> b(MessageResponseSize);
  m.Marshal(std::span<uint8_t, MessageResponseSize>(b.data(), b.size()));
  return b;
}

NoisePrivateKey NewKey() {
  auto k = NewPrivateKey();
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_TRUE(k.has_value());
  return *k;
}

// A device with its own key and a log of its verbose lines.
struct Node {
  // The log sink holds this, so a Node must stay at its address.
  explicit Node(base::Clock& clock)
      : device(Device::Options{.log = {.verbose = [this](std::string_view l) { lines.emplace_back(l); }},
                               .clock = &clock}) {
    device.SetPrivateKey(NewKey());
  }
  NoisePublicKey PublicKey() const { return device.PublicKey(); }
  std::shared_ptr<Peer> Add(const Node& other) {
    auto p = device.NewPeer(other.PublicKey());
    EXPECT_TRUE(p.has_value());
    return p.value_or(nullptr);
  }

  // Declared before device, so that it exists before the device can log and outlives it on
  // destruction.
  std::vector<std::string> lines;
  Device device;
};

class HandshakeTest : public ::testing::Test {
 protected:
  // Order matters: the nodes point to the clock, and both have their keys before Add reads them.
  fakeclock::FakeClock clock_;
  Node a_{clock_};
  Node b_{clock_};
  std::shared_ptr<Peer> b_at_a_ = a_.Add(b_);
  std::shared_ptr<Peer> a_at_b_ = b_.Add(a_);

  // The initiation from `from` to its peer, as it goes on the wire (MACs added).
  static MessageInitiation Initiation(Node& from, Peer& to) {
    auto msg = from.device.CreateMessageInitiation(to);
    EXPECT_TRUE(msg.has_value()) << (msg ? "" : msg.error().Text());
    // Takes the message through its wire form, so Marshal and Unmarshal are exercised with every
    // use. The device leaves the MACs zero; AddMacs works on the marshalled bytes.
    auto wire = Wire(msg.value_or(MessageInitiation{}));
    TestAccess::CookieGeneratorOf(to).AddMacs(wire);
    MessageInitiation out;
    EXPECT_TRUE(MessageInitiation::Unmarshal(wire, out));
    return out;
  }

  // A full handshake: initiator's peer object `to` on `from`, responder `by`.
  static void Complete(Node& from, Peer& to, Node& by) {
    // Ends with the initiator's keypair in current and the responder's in next, still unconfirmed.
    // A failed ASSERT leaves only this helper, so the calling test runs on.
    auto init = Initiation(from, to);
    auto responder_peer = by.device.ConsumeMessageInitiation(init);
    ASSERT_NE(responder_peer, nullptr);
    auto resp = by.device.CreateMessageResponse(*responder_peer);
    ASSERT_TRUE(resp.has_value());
    ASSERT_TRUE(responder_peer->BeginSymmetricSession().has_value());
    auto initiator_peer = from.device.ConsumeMessageResponse(*resp);
    ASSERT_EQ(initiator_peer.get(), &to);
    ASSERT_TRUE(to.BeginSymmetricSession().has_value());
  }

  // True when a packet sealed with `from` opens with `to`.
  static bool Talks(const Keypair& from, const Keypair& to) {
    const std::vector<uint8_t> plain = {1, 2, 3, 4, 5};
    std::vector<uint8_t> sealed(plain.size() + 16);
    // The 5 bytes become 21 with the tag. Seal and Open must be given the same counter, here 7.
    from.send.Seal(sealed, 7, plain);
    std::vector<uint8_t> opened(plain.size());
    return to.receive.Open(opened, 7, sealed) && opened == plain;
  }
};

TEST_F(HandshakeTest, InitiatorAndResponderDeriveMatchingKeypairs) {
  // This initiation is never delivered. Complete below starts over from the state it leaves, so
  // the test also covers replacing a handshake in progress.
  auto init = a_.device.CreateMessageInitiation(*b_at_a_);
  ASSERT_TRUE(init.has_value());
  auto wire = Wire(*init);
  ASSERT_EQ(wire.size(), 148u);
  EXPECT_EQ((std::vector<uint8_t>(wire.begin(), wire.begin() + 4)), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(TestAccess::HandshakeOf(*b_at_a_).state, HandshakeState::handshakeInitiationCreated);

  clock_.Advance(1s);
  Complete(a_, *b_at_a_, b_);
  auto ka = TestAccess::KeypairsOf(*b_at_a_).Current();
  ASSERT_NE(ka, nullptr);
  EXPECT_TRUE(ka->is_initiator);
  EXPECT_EQ(TestAccess::KeypairsOf(*b_at_a_).Next(), nullptr);
  EXPECT_EQ(TestAccess::HandshakeOf(*b_at_a_).state, HandshakeState::handshakeZeroed);
  // BeginSymmetricSession handed the index over to the keypair.
  EXPECT_EQ(TestAccess::HandshakeOf(*b_at_a_).local_index, 0u);

  // The responder holds its keypair unconfirmed and keeps sending with its old (none).
  EXPECT_EQ(TestAccess::KeypairsOf(*a_at_b_).Current(), nullptr);
  auto kb = TestAccess::KeypairsOf(*a_at_b_).Next();
  ASSERT_NE(kb, nullptr);
  EXPECT_FALSE(kb->is_initiator);
  EXPECT_EQ(ka->local_index, kb->remote_index);
  EXPECT_EQ(ka->remote_index, kb->local_index);
  EXPECT_TRUE(ka->created.Equal(clock_.Now()));
  EXPECT_TRUE(Talks(*ka, *kb));
  EXPECT_TRUE(Talks(*kb, *ka));
  EXPECT_EQ(TestAccess::IndexTableOf(a_.device).Lookup(ka->local_index).keypair, ka);
  EXPECT_EQ(TestAccess::IndexTableOf(b_.device).Lookup(kb->local_index).keypair, kb);

  // The first packet under the new keypair confirms it.
  EXPECT_FALSE(a_at_b_->ReceivedWithKeypair(ka));
  // Promotes kb from next to current; before this, ka was refused because B's next slot holds
  // another keypair.
  EXPECT_TRUE(a_at_b_->ReceivedWithKeypair(kb));
  EXPECT_EQ(TestAccess::KeypairsOf(*a_at_b_).Current(), kb);
  EXPECT_EQ(TestAccess::KeypairsOf(*a_at_b_).Next(), nullptr);
  // Refused the second time, as next is empty once kb has moved to current.
  EXPECT_FALSE(a_at_b_->ReceivedWithKeypair(kb));
}

// Checks both which keypair each slot holds and that keypairs dropped from the slots have left the
// index table. Every case uses fresh nodes, so its handshakes are numbered from 1.
TEST_F(HandshakeTest, KeypairSlotsRotate) {
  // Each step is one complete handshake (A or B initiating) or B confirming its next keypair.
  enum Step { kAInitiates, kBInitiates, kBConfirms };
  struct Slots {
    int current, previous, next;  // numbers of the handshakes that made them; 0 = empty
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Slots at_a;  // A's slots for B
    Slots at_b;  // B's slots for A
  };
  // Take "unconfirmed next makes way": B confirms 1 into current, gets 2 in next, then 3 replaces
  // 2 there before it is confirmed, giving {1, 0, 3}. A, initiating each time, moves to 3 with 2
  // as previous and drops 1.
  const std::vector<Case> cases = {
      {"initiator twice", {kAInitiates, kAInitiates}, {2, 1, 0}, {0, 0, 2}},
      {"initiator three times", {kAInitiates, kAInitiates, kAInitiates}, {3, 2, 0}, {0, 0, 3}},
      {"responder confirms", {kAInitiates, kBConfirms}, {1, 0, 0}, {1, 0, 0}},
      {"responder confirms twice", {kAInitiates, kBConfirms, kAInitiates, kBConfirms}, {2, 1, 0}, {2, 1, 0}},
      {"unconfirmed next makes way", {kAInitiates, kBConfirms, kAInitiates, kAInitiates}, {3, 2, 0}, {1, 0, 3}},
      // B's unconfirmed keypair becomes previous when B initiates, and its old current goes.
      {"initiating with a next keypair", {kAInitiates, kBConfirms, kAInitiates, kBInitiates}, {2, 0, 3}, {3, 2, 0}},
  };
  for (const auto& c : cases) {
    fakeclock::FakeClock clock;
    Node a(clock);
    Node b(clock);
    auto b_at_a = a.Add(b);
    auto a_at_b = b.Add(a);
    // Entry 0 is null, so that slot number 0 compares equal to an empty slot.
    std::vector<std::shared_ptr<Keypair>> made_at_a = {nullptr};
    std::vector<std::shared_ptr<Keypair>> made_at_b = {nullptr};
    for (Step s : c.steps) {
      // Well past the 20 ms flood limit and into a new timestamp label.
      clock.Advance(1s);
      if (s == kBConfirms) {
        ASSERT_TRUE(a_at_b->ReceivedWithKeypair(TestAccess::KeypairsOf(*a_at_b).Next())) << c.name;
        continue;
      }
      if (s == kAInitiates) {
        Complete(a, *b_at_a, b);
        made_at_a.push_back(TestAccess::KeypairsOf(*b_at_a).Current());
        made_at_b.push_back(TestAccess::KeypairsOf(*a_at_b).Next());
      } else {
        Complete(b, *a_at_b, a);
        made_at_b.push_back(TestAccess::KeypairsOf(*a_at_b).Current());
        made_at_a.push_back(TestAccess::KeypairsOf(*b_at_a).Next());
      }
    }
    auto expect = [&](Peer& p, const Slots& want, const std::vector<std::shared_ptr<Keypair>>& made, Device& d,
                      const char* side) {
      EXPECT_EQ(TestAccess::KeypairsOf(p).current, made[want.current]) << c.name << " " << side << " current";
      EXPECT_EQ(TestAccess::KeypairsOf(p).previous, made[want.previous]) << c.name << " " << side << " previous";
      EXPECT_EQ(TestAccess::KeypairsOf(p).Next(), made[want.next]) << c.name << " " << side << " next";
      // Exactly the keypairs still in a slot keep their index.
      for (size_t i = 1; i < made.size(); ++i) {
        bool held = static_cast<int>(i) == want.current || static_cast<int>(i) == want.previous ||
                    static_cast<int>(i) == want.next;
        // Compares the keypair found, not just whether the index exists, so the check would hold
        // even if a freed index were given out again.
        EXPECT_EQ(TestAccess::IndexTableOf(d).Lookup(made[i]->local_index).keypair == made[i], held)
            << c.name << " " << side << " index of keypair " << i;
      }
      // No handshake is pending at the end, so the table holds one entry per filled slot.
      EXPECT_EQ(TestAccess::IndexTableOf(d).Size(),
                static_cast<size_t>((want.current > 0) + (want.previous > 0) + (want.next > 0)))
          << c.name << " " << side;
    };
    expect(*b_at_a, c.at_a, made_at_a, a.device, "A");
    expect(*a_at_b, c.at_b, made_at_b, b.device, "B");
  }
}

TEST_F(HandshakeTest, ReplayedAndFloodingInitiationsAreRefusedAndLogged) {
  // Labels move in steps of 16,777,216 ns: 16 ms and 17 ms after a whole second fall in
  // consecutive steps, so the second initiation is newer yet only 1 ms later.
  struct Case {
    std::string name;
    base::Duration first_at, gap;
    bool second_accepted;
    std::string log;
  };
  // The first initiation at 16 ms and a second at 36 ms are two label steps apart, so only the
  // flood limit refuses the latter; it is inclusive, and 1 ns more passes. At 0 and 10 ms both
  // checks fail, and the replay is reported since it is tested first.
  const std::vector<Case> cases = {
      {"1 ms later, newer label", 16ms, 1ms, false, "handshake flood"},
      {"exactly 20 ms later", 16ms, 20ms, false, "handshake flood"},
      {"just over 20 ms later", 16ms, 20ms + 1ns, true, ""},
      {"same label step", 0ms, 10ms, false, "handshake replay @ "},
      {"same label step, 16 ms later", 0ms, 16ms, false, "handshake replay @ "},
  };
  for (const auto& c : cases) {
    fakeclock::FakeClock clock;
    Node a(clock);
    Node b(clock);
    auto b_at_a = a.Add(b);
    b.Add(a);
    clock.Advance(c.first_at);
    ASSERT_NE(b.device.ConsumeMessageInitiation(Initiation(a, *b_at_a)), nullptr) << c.name;
    clock.Advance(c.gap);
    auto second = Initiation(a, *b_at_a);
    b.lines.clear();
    EXPECT_EQ(b.device.ConsumeMessageInitiation(second) != nullptr, c.second_accepted) << c.name;
    if (c.log.empty()) {
      EXPECT_TRUE(b.lines.empty()) << c.name;
    } else {
      ASSERT_EQ(b.lines.size(), 1u) << c.name;
      EXPECT_NE(b.lines[0].find(" - ConsumeMessageInitiation: " + c.log), std::string::npos) << b.lines[0];
    }
  }
}

// Ten seconds are far past the flood limit, so the refusal rests on the stored timestamp alone.
TEST_F(HandshakeTest, TheSameInitiationIsAReplayEvenMuchLater) {
  auto init = Initiation(a_, *b_at_a_);
  ASSERT_NE(b_.device.ConsumeMessageInitiation(init), nullptr);
  clock_.Advance(10s);
  b_.lines.clear();
  EXPECT_EQ(b_.device.ConsumeMessageInitiation(init), nullptr);
  ASSERT_EQ(b_.lines.size(), 1u);
  EXPECT_EQ(b_.lines[0].rfind(a_at_b_->String() + " - ConsumeMessageInitiation: handshake replay @ ", 0), 0u)
      << b_.lines[0];
  // The peer's name: "peer(" + 4 + "…" + 4 + ")".
  EXPECT_EQ(a_at_b_->String().size(), 17u);
}

TEST_F(HandshakeTest, TamperedAndMisdirectedMessagesAreRefusedSilently) {
  clock_.Advance(1s);
  const auto init = Initiation(a_, *b_at_a_);
  struct InitCase {
    std::string name;
    std::function<void(MessageInitiation&)> change;
  };
  // Static is a 32-byte key with a 16-byte tag, so index 47 is the last byte of the tag. The
  // small-order case gives an all-zero shared secret whatever B's private key is.
  const std::vector<InitCase> init_cases = {
      {"type", [](MessageInitiation& m) { m.Type = 2; }},
      {"ephemeral", [](MessageInitiation& m) { m.Ephemeral.bytes[3] ^= 1; }},
      {"static", [](MessageInitiation& m) { m.Static[0] ^= 1; }},
      {"static tag", [](MessageInitiation& m) { m.Static[47] ^= 1; }},
      {"timestamp", [](MessageInitiation& m) { m.Timestamp[2] ^= 1; }},
      {"small-order ephemeral", [](MessageInitiation& m) { m.Ephemeral = NoisePublicKey{}; }},
  };
  for (const auto& c : init_cases) {
    MessageInitiation m = init;
    c.change(m);
    // These refusals come before anything is stored in the peer's handshake, so the unchanged init
    // is still accepted further down.
    EXPECT_EQ(b_.device.ConsumeMessageInitiation(m), nullptr) << c.name;
  }
  // A stranger's initiation: B has no peer with that key.
  Node stranger(clock_);
  // The message itself opens at B; it is refused only when LookupPeer does not find the stranger's
  // key.
  auto b_at_stranger = stranger.Add(b_);
  EXPECT_EQ(b_.device.ConsumeMessageInitiation(Initiation(stranger, *b_at_stranger)), nullptr);
  EXPECT_TRUE(b_.lines.empty());

  auto responder = b_.device.ConsumeMessageInitiation(init);
  ASSERT_EQ(responder, a_at_b_);
  auto resp = b_.device.CreateMessageResponse(*responder);
  ASSERT_TRUE(resp.has_value());
  struct RespCase {
    std::string name;
    std::function<void(MessageResponse&)> change;
  };
  // The first two fail before any key is derived; the others fail when the tag in Empty is opened.
  const std::vector<RespCase> resp_cases = {
      {"type", [](MessageResponse& m) { m.Type = 1; }},
      {"unknown receiver", [](MessageResponse& m) { m.Receiver ^= 0x80000000u; }},
      {"ephemeral", [](MessageResponse& m) { m.Ephemeral.bytes[0] ^= 1; }},
      {"empty tag", [](MessageResponse& m) { m.Empty[15] ^= 1; }},
  };
  for (const auto& c : resp_cases) {
    MessageResponse m = *resp;
    c.change(m);
    EXPECT_EQ(a_.device.ConsumeMessageResponse(m), nullptr) << c.name;
    // A refused response must leave the handshake waiting, or the genuine one below would be
    // turned away.
    EXPECT_EQ(TestAccess::HandshakeOf(*b_at_a_).state, HandshakeState::handshakeInitiationCreated) << c.name;
  }
  ASSERT_EQ(a_.device.ConsumeMessageResponse(*resp), b_at_a_);
  // A second response for the same handshake is refused: the state has moved on.
  EXPECT_EQ(a_.device.ConsumeMessageResponse(*resp), nullptr);
  ASSERT_TRUE(b_at_a_->BeginSymmetricSession().has_value());
  // Now the index belongs to a keypair, not a handshake.
  EXPECT_EQ(a_.device.ConsumeMessageResponse(*resp), nullptr);
}

TEST_F(HandshakeTest, ZeroKeysAndWrongStates) {
  // A peer whose key is all zero: every initiation to it fails.
  auto zero_peer = a_.device.NewPeer(NoisePublicKey{});
  ASSERT_TRUE(zero_peer.has_value());
  EXPECT_TRUE(ConstantTimeIsZero(TestAccess::HandshakeOf(*(*zero_peer)).precomputed_static_static));
  // Fails at the first shared secret, before an index is assigned.
  auto init = a_.device.CreateMessageInitiation(**zero_peer);
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error(), ErrECDHAllZeros);
  EXPECT_EQ(init.error().Text(), "ECDH returned all zeros");

  // An initiation that claims the zero key is refused although B knows such a peer.
  ASSERT_TRUE(b_.device.NewPeer(NoisePublicKey{}).has_value());
  Node forger(clock_);
  TestAccess::ClaimPublicKey(forger.device, NoisePublicKey{});
  auto b_at_forger = forger.Add(b_);
  // The sealed key opens and LookupPeer finds the zero peer; the zero precomputed_static_static
  // then stops it, before any timestamp is opened.
  EXPECT_EQ(b_.device.ConsumeMessageInitiation(Initiation(forger, *b_at_forger)), nullptr);

  // No initiation from A has been consumed, so both calls meet a zeroed handshake.
  auto resp = b_.device.CreateMessageResponse(*a_at_b_);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "handshake initiation must be consumed first");
  auto derive = a_at_b_->BeginSymmetricSession();
  ASSERT_FALSE(derive.has_value());
  EXPECT_EQ(derive.error().Text(), "invalid State for keypair derivation: handshakeZeroed");
  EXPECT_EQ(TestAccess::KeypairsOf(*a_at_b_).Current(), nullptr);
}

// The device accepts a zero private key as it is and derives a public key from it like any other;
// the handshake then completes in the usual way.
TEST_F(HandshakeTest, AnAllZeroPrivateKeyStillHandshakes) {
  Node c(clock_);
  c.device.SetPrivateKey(NoisePrivateKey{});
  EXPECT_TRUE(c.device.PrivateKey().IsZero());
  EXPECT_EQ(c.PublicKey(), NoisePrivateKey{}.PublicKey());
  auto b_at_c = c.Add(b_);
  b_.Add(c);
  clock_.Advance(1s);
  Complete(c, *b_at_c, b_);
  EXPECT_NE(TestAccess::KeypairsOf(*b_at_c).Current(), nullptr);
}

TEST_F(HandshakeTest, PresharedKeysMustAgree) {
  for (bool same : {true, false}) {
    fakeclock::FakeClock clock;
    Node a(clock);
    Node b(clock);
    auto b_at_a = a.Add(b);
    auto a_at_b = b.Add(a);
    // Only the response mixes in the preshared key. The initiation is therefore accepted in both
    // rounds, and a mismatch shows up at A, where the tag in Empty does not open.
    TestAccess::HandshakeOf(*b_at_a).preshared_key.bytes.fill(0x11);
    TestAccess::HandshakeOf(*a_at_b).preshared_key.bytes.fill(same ? 0x11 : 0x12);
    auto responder = b.device.ConsumeMessageInitiation(Initiation(a, *b_at_a));
    ASSERT_NE(responder, nullptr);
    auto resp = b.device.CreateMessageResponse(*responder);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(a.device.ConsumeMessageResponse(*resp) != nullptr, same);
  }
}

TEST(HandshakeState, Names) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "handshakeZeroed"},          {1, "handshakeInitiationCreated"}, {2, "handshakeInitiationConsumed"},
      {3, "handshakeResponseCreated"}, {4, "handshakeResponseConsumed"},  {7, "Handshake(UNKNOWN:7)"},
  };
  for (const auto& [v, name] : cases) EXPECT_EQ(String(static_cast<HandshakeState>(v)), name);
}

TEST(Messages, ExactSizesOnly) {
  MessageInitiation mi;
  MessageResponse mr;
  for (size_t n : {147, 149}) EXPECT_FALSE(MessageInitiation::Unmarshal(std::vector<uint8_t>(n), mi)) << n;
  for (size_t n : {91, 93}) EXPECT_FALSE(MessageResponse::Unmarshal(std::vector<uint8_t>(n), mr)) << n;
  std::vector<uint8_t> b(MessageInitiationSize);
  b[0] = 1;
  // Little-endian: bytes 0x34, 0x12 read as 0x1234, and 0x78, 0, 0, 0x56 as 0x56000078.
  b[1] = 0x34;
  b[2] = 0x12;
  b[3] = 9;
  b[4] = 0x78;
  b[7] = 0x56;
  ASSERT_TRUE(MessageInitiation::Unmarshal(b, mi));
  EXPECT_EQ(mi.Type, 1);
  EXPECT_EQ(mi.Reserved, 0x1234);
  EXPECT_EQ(mi.Identifier, 9);
  EXPECT_EQ(mi.Sender, 0x56000078u);
  EXPECT_EQ(Wire(mi), b);
  // Type is 0xABABABAB here and still accepted: Unmarshal checks the length alone and leaves the
  // type to the consumer.
  const std::vector<uint8_t> r(MessageResponseSize, 0xAB);
  ASSERT_TRUE(MessageResponse::Unmarshal(r, mr));
  EXPECT_EQ(mr.Sender, 0xABABABABu);
  EXPECT_EQ(Wire(mr), r);
}

TEST_F(HandshakeTest, IdentityChangesReachPeersAndCookies) {
  Complete(a_, *b_at_a_, b_);
  ASSERT_NE(TestAccess::KeypairsOf(*b_at_a_).Current(), nullptr);
  // A new key of A: B's view of A no longer matches, and A's sessions can no longer send.
  a_.device.SetPrivateKey(NewKey());
  // The keypair stays in its slot; it is the counter, raised to its limit, that stops it sending.
  EXPECT_EQ(TestAccess::KeypairsOf(*b_at_a_).Current()->send_nonce.load(), replay::kRejectAfterMessages);
  EXPECT_EQ(TestAccess::HandshakeOf(*b_at_a_).state, HandshakeState::handshakeZeroed);
  clock_.Advance(1s);
  // A can still build the initiation with its new key, but B knows A only by the old one, so
  // LookupPeer finds no peer.
  EXPECT_EQ(b_.device.ConsumeMessageInitiation(Initiation(a_, *b_at_a_)), nullptr);

  // Taking on the public key of one of its own peers removes that peer.
  NoisePrivateKey b_key = b_.device.PrivateKey();
  a_.device.SetPrivateKey(b_key);
  EXPECT_EQ(a_.device.LookupPeer(b_.PublicKey()), nullptr);
}

}  // namespace
}  // namespace engine::device
