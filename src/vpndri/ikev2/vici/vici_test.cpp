#include "vpndri/ikev2/vici/vici.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "base/secret.h"
#include "testing/fakevici/fake_vici.h"
#include "testing/heapwatch/heapwatch.h"
#include "testing/tempdir/temp_dir.h"

namespace vpndri::ikev2::vici {
namespace {

Message Random(std::mt19937& rng, int depth) {
  Message m;
  int n = std::uniform_int_distribution<int>(0, 5)(rng);
  for (int i = 0; i < n; ++i) {
    std::string key = "k" + std::to_string(i);
    int kind = std::uniform_int_distribution<int>(0, depth < 4 ? 2 : 1)(rng);
    if (kind == 0) {
      std::string v(std::uniform_int_distribution<int>(0, 300)(rng), '\0');
      for (auto& c : v) c = static_cast<char>(rng());
      m.SetText(key, v);
    } else if (kind == 1) {
      std::vector<std::string> items(std::uniform_int_distribution<int>(0, 4)(rng));
      for (auto& it : items) it = std::to_string(rng());
      m.SetList(key, items);
    } else {
      m.SetSection(key, Random(rng, depth + 1));
    }
  }
  return m;
}

TEST(Vici, KnownEncoding) {
  Message m;
  m.SetText("a", "xy");
  m.SetList("l", {"1"});
  m.SetSection("s").SetText("b", "");
  auto enc = Encode(m);
  ASSERT_TRUE(enc);
  const std::string want(
      "\x03\x01"
      "a"
      "\x00\x02"
      "xy"
      "\x04\x01"
      "l"
      "\x05\x00\x01"
      "1"
      "\x06"
      "\x01\x01"
      "s"
      "\x03\x01"
      "b"
      "\x00\x00"
      "\x02",
      24);
  EXPECT_EQ(*enc, want);

  auto pkt = EncodePacket(Packet{PacketType::kCmdRequest, "version", ""});
  ASSERT_TRUE(pkt);
  EXPECT_EQ(*pkt, std::string("\x00\x00\x00\x09\x00\x07version", 13));
}

TEST(Vici, RoundTripsGeneratedMessages) {
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    Message m = Random(rng, 0);
    auto enc = Encode(m);
    ASSERT_TRUE(enc) << enc.error().Text();
    auto dec = Decode(*enc);
    ASSERT_TRUE(dec) << dec.error().Text();
    auto again = Encode(*dec);
    ASSERT_TRUE(again);
    EXPECT_EQ(*enc, *again);
    EXPECT_EQ(m.DebugText(), dec->DebugText());
  }
}

TEST(Vici, MalformedInputIsAnErrorNeverACrash) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"unknown element", std::string("\x09", 1)},
      {"key without value", std::string("\x03\x01k", 3)},
      {"value longer than data", std::string("\x03\x01k\x00\x05"
                                             "ab",
                                             7)},
      {"empty name", std::string("\x03\x00\x00\x00", 4)},
      {"section never ended", std::string("\x01\x01s", 3)},
      {"end without start", std::string("\x02", 1)},
      {"list never ended", std::string("\x04\x01l\x05\x00\x00", 6)},
      {"key inside list", std::string("\x04\x01l\x03\x01k\x00\x00\x06", 9)},
      {"too deep",
       [] {
         std::string s;
         for (int i = 0; i < 10000; ++i) s += std::string("\x01\x01s", 3);
         return s;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Decode(c.data)) << c.name;
  }
  // Every truncation of a valid message fails cleanly.
  std::mt19937 rng(11);
  Message m = Random(rng, 0);
  m.SetSection("z").SetList("l", {"a", "b"});
  auto enc = Encode(m);
  ASSERT_TRUE(enc);
  for (size_t n = 0; n < enc->size(); ++n) {
    base::IgnoreError(Decode(std::string_view(*enc).substr(0, n)), "only that decoding ends matters");
  }
  // Random bytes never crash.
  for (int i = 0; i < 2000; ++i) {
    std::string junk(std::uniform_int_distribution<int>(0, 64)(rng), '\0');
    for (auto& ch : junk) ch = static_cast<char>(rng() % 8);
    base::IgnoreError(Decode(junk), "only that decoding ends matters");
    base::IgnoreError(DecodePacket(junk), "only that decoding ends matters");
  }
}

TEST(Vici, RefusesWhatCannotBeEncoded) {
  Message m;
  m.SetText(std::string(256, 'k'), "v");
  EXPECT_FALSE(Encode(m));
  Message big;
  big.SetText("k", std::string(70000, 'v'));
  EXPECT_FALSE(Encode(big));
}

TEST(Vici, WipeZeroesEveryValueAndKeepsTheShape) {
  Message m;
  m.SetText("data", "hunter2-and-more-than-sso");
  m.SetList("owners", {"alice", "bob"});
  Message& inner = m.SetSection("s").SetSection("t");
  inner.SetText("k", "v");
  inner.SetList("l", {"xyz"});
  m.Wipe();

  EXPECT_EQ(m.Text("data"), std::string(25, '\0'));
  EXPECT_EQ(m.Get("owners")->list, (std::vector<std::string>{std::string(5, '\0'), std::string(3, '\0')}));
  const Message* t = m.Section("s")->Section("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Text("k"), std::string(1, '\0'));
  EXPECT_EQ(t->Get("l")->list, std::vector<std::string>{std::string(3, '\0')});
}

// A session on a charon stand-in in a folder of the test's own.
class ViciSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    auto s = Session::Open(path);
    ASSERT_TRUE(s) << s.error().Text();
    session = std::move(*s);
  }

  testing::tempdir::TempDir dir;
  const std::string path = dir.File("charon.vici");
  testing::fakevici::FakeVici charon{path};
  std::unique_ptr<Session> session;
};

// A shared secret sent through a session leaves no copy in any heap block the sending thread frees:
// not in the encoder's buffers as they grow, the packet, nor the message once its owner wiped it.
// The wire bytes are the plain encoding.
TEST_F(ViciSession, SentSecretLeavesNoCopyInFreedMemory) {
  // Entries follow it, so the encoder's buffer grows while it holds the password.
  const std::string canary = "Qv7#canary-eap-password-Jx9-4f1c0e";
  std::string want_payload;
  {
    testing::heapwatch::Watch watch(canary);
    {
      Message shared;
      shared.SetText("id", "user@example.com");
      shared.SetText("type", "EAP");
      shared.SetText("data", canary);
      // A long item after it makes the buffer grow more than once more.
      shared.SetList("owners", {"user@example.com", std::string(300, 'o')});
      auto payload = Encode(shared);
      ASSERT_TRUE(payload);
      want_payload.assign(payload->data(), payload->size());
      base::WipeString(*payload);

      auto reply = session->CommandRequest("load-shared", shared);
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(reply->Text("success"), "yes");
      shared.Wipe();
    }
    EXPECT_EQ(watch.Found(), 0u) << "a freed buffer still held the password";

    // The watch does see a copy that is freed without being wiped.
    { std::string plain(canary); }
    EXPECT_EQ(watch.Found(), 1u);
  }

  auto got = charon.Packets();
  ASSERT_EQ(got.size(), 1u);
  auto want = EncodePacket(Packet{PacketType::kCmdRequest, "load-shared", want_payload});
  ASSERT_TRUE(want);
  EXPECT_EQ(got[0], *want);
  base::WipeString(want_payload);
}

// A subscriber that falls behind loses log lines, never a state change: the tunnel's "ike-updown"
// waits for room in the queue, and a close ends that wait.
TEST_F(ViciSession, StateEventsWaitForRoomLogLinesAreDropped) {
  base::Channel<Event> queue(4);
  ASSERT_TRUE(session->Subscribe(queue, {"ike-updown", "log"}));

  Message line;
  line.SetText("msg", "a log line");
  for (int i = 0; i < 20; ++i) charon.SendEvent("log", line);
  // The reply comes after the events, so the reader has offered every one of them by now.
  ASSERT_TRUE(session->CommandRequest("version", {}));
  Message up;
  up.SetText("up", "yes");
  charon.SendEvent("ike-updown", up);

  std::vector<std::string> got;
  while (auto e = queue.RecvFor(std::chrono::seconds(30))) {
    got.push_back(e->name);
    if (e->name == "ike-updown") break;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"log", "log", "log", "log", "ike-updown"}));

  // Full again, with a state change waiting: closing the session ends the wait.
  for (int i = 0; i < 4; ++i) charon.SendEvent("log", line);
  ASSERT_TRUE(session->CommandRequest("version", {}));
  charon.SendEvent("ike-updown", up);
  session.reset();
  size_t left = 0;
  while (queue.RecvFor(std::chrono::seconds(30))) ++left;
  EXPECT_TRUE(queue.IsClosed());
  EXPECT_GE(left, 4u);
}

}  // namespace
}  // namespace vpndri::ikev2::vici
