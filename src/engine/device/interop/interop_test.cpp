// The engine against an independent peer written in Python from the public protocol
// description: handshakes in both roles, transport keys, MAC1, MAC2 and cookie replies in both
// directions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "engine/device/device.h"
#include "engine/device/test_access.h"
#include "testing/fakeclock/fake_clock.h"

namespace engine::device {
namespace {

using namespace std::chrono_literals;

// Two lower-case digits per byte, without separators: {0x0a, 0xff} gives "0aff".
std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Reads pairs of digits and ignores an odd last one. An empty answer gives an empty vector, which
// the callers' size checks catch; an answer such as "fail mac1" makes std::stoi throw at "il",
// which fails the test.
std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The Python peer as a child process spoken to one line at a time.
class PythonPeer {
 public:
  // A constructor cannot return an error, so a failed launch leaves child_ invalid and ok()
  // reports it. The script is looked up below SF_SOURCE_DIR, or below the working directory when
  // that is unset. The child keeps our stderr, so its error output shows up in the test's output.
  PythonPeer() {
    const char* src = std::getenv("SF_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/src/engine/device/interop/wg_peer.py";
    auto child = base::Launch("python3", {.args = {script},
                                          .search_path = true,
                                          .fds = {{STDERR_FILENO, STDERR_FILENO}},
                                          .stdin_pipe = true,
                                          .stdout_pipe = true});
    if (!child) return;
    child_ = std::move(*child);
    // Release hands the descriptor over to the stream, so fclose is what closes it.
    to_ = fdopen(child_.Stdin().Release(), "w");
    from_ = fdopen(child_.Stdout().Release(), "r");
  }
  // The child is told to quit and its input is closed before the wait; waiting first would hang,
  // as the child would still be expecting commands.
  ~PythonPeer() {
    if (to_) {
      std::fputs("quit\n", to_);
      std::fclose(to_);
    }
    if (from_) std::fclose(from_);
    if (child_.Valid()) base::IgnoreError(child_.Wait(), "the peer was told to quit");
  }
  bool ok() const { return child_.Valid() && to_ && from_; }

  // Sends one command and returns the answer line; empty when the peer has gone.
  std::string Ask(const std::string& command) {
    std::fputs((command + "\n").c_str(), to_);
    // Without the flush the command could stay in the stream's buffer while getline below waits
    // for an answer to it.
    std::fflush(to_);
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&line, &cap, from_);
    std::string answer = n > 0 ? std::string(line, static_cast<size_t>(n)) : "";
    // getline allocates the buffer, and it has to be freed even when no line was read.
    std::free(line);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

 private:
  base::Child child_;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The two differ in the fourth byte alone, so a cookie bound to one source has to fail for the
// other.
const std::vector<uint8_t> kSource = {127, 0, 0, 1, 0xCA, 0x6C};
const std::vector<uint8_t> kOtherSource = {127, 0, 0, 2, 0xCA, 0x6C};

// Pairs a device that has no TUN device or bind with the Python peer. The tests carry the messages
// between them by hand, and a fake clock lets them age cookies without waiting.
class InteropTest : public ::testing::Test {
 protected:
  // One Python process serves every test (its start-up is slow); each test gives it fresh keys.
  static void SetUpTestSuite() { python_ = std::make_unique<PythonPeer>(); }
  static void TearDownTestSuite() { python_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(python_->ok());
    // The device's key comes first because the Python side is given the matching public key below.
    device_.SetPrivateKey(*NewPrivateKey());
    auto python_key = NewPrivateKey();
    NoisePresharedKey psk;
    // Not zero, so a side that left the preshared key out of the handshake would derive different
    // transport keys.
    psk.bytes.fill(0x5A);
    std::string answer = python_->Ask(
        fmt::format("keys {} {} {}", Hex(python_key->bytes), Hex(device_.PublicKey().bytes), Hex(psk.bytes)));
    // The answer is "ok " followed by the public key that Python derived from its private key. It
    // is compared with the engine's own derivation before a handshake relies on it.
    ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
    NoisePublicKey python_pub;
    ASSERT_TRUE(python_pub.FromHex(answer.substr(3)).has_value());
    ASSERT_TRUE(python_pub.Equals(python_key->PublicKey())) << "the two sides disagree on Curve25519";
    auto peer = device_.NewPeer(python_pub);
    ASSERT_TRUE(peer.has_value());
    peer_ = *peer;
    peer_->SetPresharedKey(psk);
  }

  // Checks that sealed packets pass both ways under the engine's keypair kp.
  void ExpectTransport(const Keypair& kp) {
    const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    std::string sealed = python_->Ask("seal 0 " + Hex(hello));
    std::vector<uint8_t> in = Unhex(sealed);
    // Sealing adds a 16-byte tag, so the 5 bytes of hello become 21. The raw answer is printed on
    // a mismatch, since it may be an error text.
    ASSERT_EQ(in.size(), hello.size() + 16) << sealed;
    std::vector<uint8_t> plain(hello.size());
    ASSERT_TRUE(kp.receive.Open(plain, 0, in));
    EXPECT_EQ(plain, hello);

    std::vector<uint8_t> out(hello.size() + 16);
    // A counter other than 0 shows that both sides work it into the nonce in the same way.
    kp.send.Seal(out, 3, hello);
    EXPECT_EQ(python_->Ask("open 3 " + Hex(out)), Hex(hello));
    // Key and counter stay as they were, so the flipped bit alone accounts for the refusal.
    out[0] ^= 1;
    EXPECT_EQ(python_->Ask("open 3 " + Hex(out)), "fail InvalidTag");
  }

  fakeclock::FakeClock clock_;
  // Declared after clock_ because it keeps a pointer to it; members are destroyed in reverse
  // order, so the clock outlives the device.
  Device device_{Device::Options{.clock = &clock_}};
  std::shared_ptr<Peer> peer_;
  static std::unique_ptr<PythonPeer> python_;
};

std::unique_ptr<PythonPeer> InteropTest::python_;

// Python starts the handshake and the engine answers. 4660 is the sender index Python puts in its
// initiation, which the engine must store as the remote index.
TEST_F(InteropTest, EngineRespondsToPythonInitiator) {
  std::vector<uint8_t> init = Unhex(python_->Ask("initiation 4660"));
  ASSERT_EQ(init.size(), MessageInitiationSize);
  // MAC1 is checked here on the raw bytes, separately from the consumption of the parsed message
  // below.
  EXPECT_TRUE(TestAccess::CookieCheckerOf(device_).CheckMAC1(init));
  MessageInitiation msg;
  ASSERT_TRUE(MessageInitiation::Unmarshal(init, msg));
  auto who = device_.ConsumeMessageInitiation(msg);
  ASSERT_EQ(who, peer_);
  EXPECT_EQ(TestAccess::HandshakeOf(*peer_).remote_index, 4660u);

  auto resp = device_.CreateMessageResponse(*peer_);
  ASSERT_TRUE(resp.has_value());
  std::vector<uint8_t> wire(MessageResponseSize);
  resp->Marshal(std::span<uint8_t, MessageResponseSize>(wire.data(), wire.size()));
  // The MACs are computed over the marshalled bytes, so they are added after Marshal and before
  // the message is sent.
  TestAccess::CookieGeneratorOf(*peer_).AddMacs(wire);
  ASSERT_TRUE(peer_->BeginSymmetricSession().has_value());
  ASSERT_EQ(python_->Ask("consume_response " + Hex(wire)), "ok");

  // The responder's new keypair waits in next until a transport packet from the initiator confirms
  // it, so it is not in current yet.
  auto kp = TestAccess::KeypairsOf(*peer_).Next();
  ASSERT_NE(kp, nullptr);
  ExpectTransport(*kp);
}

// The engine starts the handshake and Python answers with sender index 99.
TEST_F(InteropTest, PythonRespondsToEngineInitiator) {
  auto init = device_.CreateMessageInitiation(*peer_);
  ASSERT_TRUE(init.has_value());
  std::vector<uint8_t> wire(MessageInitiationSize);
  init->Marshal(std::span<uint8_t, MessageInitiationSize>(wire.data(), wire.size()));
  TestAccess::CookieGeneratorOf(*peer_).AddMacs(wire);
  ASSERT_EQ(python_->Ask("consume_initiation " + Hex(wire)), "ok");

  std::vector<uint8_t> resp = Unhex(python_->Ask("response 99"));
  ASSERT_EQ(resp.size(), MessageResponseSize);
  EXPECT_TRUE(TestAccess::CookieCheckerOf(device_).CheckMAC1(resp));
  MessageResponse msg;
  ASSERT_TRUE(MessageResponse::Unmarshal(resp, msg));
  ASSERT_EQ(device_.ConsumeMessageResponse(msg), peer_);
  ASSERT_TRUE(peer_->BeginSymmetricSession().has_value());
  // The initiator can use its keypair as soon as it has the response, so it is found in current,
  // unlike in the responder test.
  auto kp = TestAccess::KeypairsOf(*peer_).Current();
  ASSERT_NE(kp, nullptr);
  EXPECT_EQ(kp->remote_index, 99u);
  ExpectTransport(*kp);

  // A tampered initiation is refused by the independent peer too.
  wire[50] ^= 1;
  EXPECT_EQ(python_->Ask("consume_initiation " + Hex(wire)), "fail mac1");
}

// Takes Python through a cookie exchange: an initiation without a valid MAC2, a cookie reply, then
// an initiation whose MAC2 proves the source address.
TEST_F(InteropTest, EngineUnderLoadHandsPythonACookie) {
  std::vector<uint8_t> first = Unhex(python_->Ask("initiation 1"));
  ASSERT_EQ(first.size(), MessageInitiationSize);
  EXPECT_TRUE(TestAccess::CookieCheckerOf(device_).CheckMAC1(first));
  // Python holds no cookie yet, so its MAC2 cannot match.
  EXPECT_FALSE(TestAccess::CookieCheckerOf(device_).CheckMAC2(first, kSource));

  // The 1 is the sender index of the initiation above; the reply is addressed to it. The cookie
  // inside is bound to kSource.
  auto reply = TestAccess::CookieCheckerOf(device_).CreateReply(first, 1, kSource);
  ASSERT_TRUE(reply.has_value());
  std::vector<uint8_t> wire(MessageCookieReplySize);
  reply->Marshal(std::span<uint8_t, MessageCookieReplySize>(wire.data(), wire.size()));
  ASSERT_EQ(python_->Ask("consume_cookie " + Hex(wire)), "ok");

  std::vector<uint8_t> second = Unhex(python_->Ask("initiation 2"));
  EXPECT_TRUE(TestAccess::CookieCheckerOf(device_).CheckMAC1(second));
  EXPECT_TRUE(TestAccess::CookieCheckerOf(device_).CheckMAC2(second, kSource));
  // The same bytes fail from another address, as the cookie is derived from the source.
  EXPECT_FALSE(TestAccess::CookieCheckerOf(device_).CheckMAC2(second, kOtherSource));
  MessageInitiation msg;
  ASSERT_TRUE(MessageInitiation::Unmarshal(second, msg));
  EXPECT_EQ(device_.ConsumeMessageInitiation(msg), peer_);

  // The cookie stops counting once the device's secret is two minutes old.
  clock_.Advance(121s);
  EXPECT_FALSE(TestAccess::CookieCheckerOf(device_).CheckMAC2(second, kSource));
}

// The reverse exchange: Python hands out the cookie, and the engine must use it in later
// initiations until it expires.
TEST_F(InteropTest, PythonUnderLoadHandsTheEngineACookie) {
  auto send_initiation = [&] {
    auto init = device_.CreateMessageInitiation(*peer_);
    // EXPECT is used because ASSERT returns without a value, which does not compile in a lambda
    // that returns a vector.
    EXPECT_TRUE(init.has_value());
    std::vector<uint8_t> wire(MessageInitiationSize);
    init->Marshal(std::span<uint8_t, MessageInitiationSize>(wire.data(), wire.size()));
    TestAccess::CookieGeneratorOf(*peer_).AddMacs(wire);
    return wire;
  };
  std::vector<uint8_t> first = send_initiation();
  EXPECT_EQ(python_->Ask("check_macs " + Hex(first) + " " + Hex(kSource)), "mac1=1 mac2=0");
  std::vector<uint8_t> reply_wire = Unhex(python_->Ask("cookie_reply " + Hex(first) + " " + Hex(kSource)));
  MessageCookieReply reply;
  ASSERT_TRUE(MessageCookieReply::Unmarshal(reply_wire, reply));
  EXPECT_EQ(reply.Type, MessageCookieReplyType);
  EXPECT_EQ(reply.Receiver, TestAccess::HandshakeOf(*peer_).local_index);  // answers our initiation's sender index
  // The reply is authenticated against the MAC1 of the last message sent, so it has to be consumed
  // before another initiation is made.
  ASSERT_TRUE(TestAccess::CookieGeneratorOf(*peer_).ConsumeReply(reply));

  clock_.Advance(1s);
  std::vector<uint8_t> second = send_initiation();
  EXPECT_EQ(python_->Ask("check_macs " + Hex(second) + " " + Hex(kSource)), "mac1=1 mac2=1");
  EXPECT_EQ(python_->Ask("check_macs " + Hex(second) + " " + Hex(kOtherSource)), "mac1=1 mac2=0");
  EXPECT_EQ(python_->Ask("consume_initiation " + Hex(second)), "ok");

  // After two minutes the engine no longer uses the cookie.
  clock_.Advance(121s);
  // The cookie is now 1 + 121 = 122 s old, past the two minutes, so MAC2 is left without a valid
  // value while MAC1 still matches.
  std::vector<uint8_t> third = send_initiation();
  EXPECT_EQ(python_->Ask("check_macs " + Hex(third) + " " + Hex(kSource)), "mac1=1 mac2=0");
}

}  // namespace
}  // namespace engine::device
