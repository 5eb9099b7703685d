/*
 * Tests the request text, the reply parsing and the base64 decoder without an engine, using an
 * in-memory stream in its place. FakeConn records what is written, plays back a scripted reply and
 * can fail a chosen write. Most transaction tests are tables whose cases each get a fresh stream
 * and mutex, because the stream's counters and recorded text carry over between calls. The decoder
 * tests cover malformed text, unused bits and what is left in freed memory.
 */
#include "vpndri/tarnwisp/tarnwisplib/uapi_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "testing/heapwatch/heapwatch.h"

namespace vpndri::tarnwisp::tarnwisplib {
namespace {

// A stream whose reply is scripted; the write numbered fail_write (from 1) fails.
class FakeConn : public Conn {
 public:
  // The default reply is a plain success, so tests that look just at the request need not script
  // one.
  explicit FakeConn(std::string reply = "errno=0\n\n") : reply_(std::move(reply)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // One byte at a time, so line splitting never relies on a whole reply per read.
    if (read_ >= reply_.size()) return size_t{0};
    buf[0] = reply_[read_++];
    return size_t{1};
  }
  base::Result<void> Write(std::string_view data) override {
    // Counted before the comparison, so the first write is number 1 and the default fail_write of
    // 0 matches none. A failed write adds nothing to written.
    if (++writes_ == fail_write) return base::Fail(base::NewError("broken pipe"));
    written += data;
    return {};
  }
  std::string written;
  int fail_write = 0;

 private:
  std::string reply_;
  size_t read_ = 0;
  int writes_ = 0;
};

// 32 bytes 0x01..0x20 and their standard base64 and hex texts.
const std::string kKeyB64 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
const std::string kKeyHex = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

// Fills each field that SendDeviceConfig writes, so its lines are writes 2 to 4, after "set=1".
DeviceConfig FullDevice() {
  DeviceConfig d;
  d.PrivKey = kKeyB64;
  d.ListenPort = 51820;
  d.FWMark = 51820;
  return d;
}

// Produces four lines, writes 2 to 5 of a transaction; the failed-write table below relies on that
// order.
PeerConfig ServerPeer() {
  PeerConfig p;
  p.PubKey = kKeyB64;
  p.Endpoint = base::IPAddrPort(base::IPAddr::From4(192, 0, 2, 7), 51820);
  p.AllowedIPs = {*base::ParsePrefix("0.0.0.0/0")};
  p.PersistentKeepaliveInterval = 25;
  return p;
}

TEST(SetTransaction, WritesTheLinesOfEachItem) {
  // As in a removal request. The keepalive line is still expected in it, with the value 0, because
  // SendPeerConfig writes that line for any peer.
  PeerConfig only_key;
  only_key.PubKey = kKeyB64;
  PeerConfig v6 = ServerPeer();
  v6.Endpoint = base::IPAddrPort(*base::ParseAddr("2001:db8::1"), 51820);
  struct Case {
    std::string name;
    std::vector<SetItem> items;
    std::string want;
  } cases[] = {
      {"device", {FullDevice()}, "set=1\nprivate_key=" + kKeyHex + "\nlisten_port=51820\nfwmark=51820\n\n"},
      {"device without key or port", {DeviceConfig{}}, "set=1\nfwmark=0\n\n"},
      {"server peer",
       {ServerPeer()},
       "set=1\npublic_key=" + kKeyHex +
           "\nendpoint=192.0.2.7:51820\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25\n\n"},
      {"ipv6 endpoint in brackets",
       {v6},
       "set=1\npublic_key=" + kKeyHex +
           "\nendpoint=[2001:db8::1]:51820\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25\n\n"},
      {"peer removal",
       {only_key, std::string("remove=true")},
       "set=1\npublic_key=" + kKeyHex + "\npersistent_keepalive_interval=0\nremove=true\n\n"},
  };
  for (const auto& c : cases) {
    FakeConn conn;
    std::mutex mu;
    ASSERT_TRUE(SendSetCommand(mu, conn, c.items)) << c.name;
    EXPECT_EQ(conn.written, c.want) << c.name;
  }
}

TEST(SetTransaction, ReadsTheReply) {
  struct Case {
    std::string reply;
    std::string want;  // empty: success
    // Stays 0 for failures that carry no errno, such as parse errors, and for these base::ErrnoOf
    // must return 0 as well.
    int want_errno = 0;
  } cases[] = {
      {"errno=0\n\n", ""},
      {"errno=0\nerrno=0\n\n", ""},
      {"errno=-22\n\n", "errno -22", -22},
      {"errno=-98\n", "errno -98", -98},  // the closing line is not awaited
      {"\n", "uapi response error on line '': no response"},
      {"no equals sign\n\n", "uapi parsing error on line 'no equals sign': incomplete key-value"},
      {"status=0\n\n", "uapi response error on line 'status=0': expected errno"},
      {"errno=x\n\n", "uapi parsing error on line 'errno=x': strconv.ParseInt: parsing \"x\": invalid syntax"},
      // A reply that stops before its empty line is a failure, not a success.
      {"", "uapi response error on line '': reply ended before its empty line"},
      {"errno=0\n", "uapi response error on line '': reply ended before its empty line"},
      {"errno=0", "uapi response error on line '': reply ended before its empty line"},
  };
  for (const auto& c : cases) {
    FakeConn conn(c.reply);
    std::mutex mu;
    // An empty DeviceConfig is enough to get a request out: it writes just the fwmark line, and
    // the reply is what matters here.
    auto r = SendSetCommand(mu, conn, {DeviceConfig{}});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.reply << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().Text(), c.want) << c.reply;
    EXPECT_EQ(base::ErrnoOf(r.error()), c.want_errno) << c.reply;
  }
}

TEST(SetTransaction, RejectsAnOverlongReplyLine) {
  // The digits are all zeros, so the value would read as 0, a success, if the length were not
  // checked. With one byte per read the limit trips at 65537 bytes, long before the newline
  // arrives.
  FakeConn conn("errno=" + std::string(70 * 1024, '0') + "\n\n");
  std::mutex mu;
  auto r = SendSetCommand(mu, conn, {DeviceConfig{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "uapi response error on line '': token too long");
}

TEST(SetTransaction, NamesTheFailedWriteByLabelOnly) {
  struct Case {
    std::vector<SetItem> items;
    // Counts from 1 with "set=1" as the first write. An empty PeerConfig adds one line, the
    // keepalive, so the raw "remove=true" after it is write 3.
    int fail_write;
    std::string want;
  } cases[] = {
      {{FullDevice()}, 1, "uapi write error on line 'set=1': broken pipe"},
      {{FullDevice()}, 2, "uapi write error on line '<privkey>': broken pipe"},
      {{FullDevice()}, 3, "uapi write error on line '<listen_port>': broken pipe"},
      {{FullDevice()}, 4, "uapi write error on line '<fwmark>': broken pipe"},
      {{ServerPeer()}, 2, "uapi write error on line '<pubkey>': broken pipe"},
      {{ServerPeer()}, 3, "uapi write error on line '<endpoint>': broken pipe"},
      {{ServerPeer()}, 4, "uapi write error on line '<allowed_ip>': broken pipe"},
      {{ServerPeer()}, 5, "uapi write error on line '<persistent_keepalive_interval>': broken pipe"},
      {{PeerConfig{}, std::string("remove=true")}, 3, "uapi write error on line '<newline>': broken pipe"},
      // The empty line that ends the request: its error as it is.
      {{DeviceConfig{}}, 3, "broken pipe"},
  };
  for (const auto& c : cases) {
    FakeConn conn;
    conn.fail_write = c.fail_write;
    std::mutex mu;
    auto r = SendSetCommand(mu, conn, c.items);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    // Nothing after the failed line is sent: no closing line, no reply read.
    EXPECT_EQ(conn.written.find("\n\n"), std::string::npos) << c.want;
  }
}

TEST(SetTransaction, BadKeysAreConfigErrorsBeforeTheirLines) {
  DeviceConfig d;
  // The letters n, o and t are valid digits; the space at index 3 is the first character outside
  // the alphabet.
  d.PrivKey = "not base64!";
  FakeConn conn;
  std::mutex mu;
  auto r = SendSetCommand(mu, conn, {d});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to configure [device_privkey]: illegal base64 data at input byte 3");
  ASSERT_NE(base::As<ConfigError>(r.error()), nullptr);
  EXPECT_EQ(base::As<ConfigError>(r.error())->Subject(), "device_privkey");
  // The opening line goes out before the key is decoded, so it is there, but no part of a
  // private_key line may follow it.
  EXPECT_EQ(conn.written, "set=1\n");

  PeerConfig p;
  // One full group of four, then a padding sign that has no digits before it in its own group,
  // which fails at byte 4.
  p.PubKey = "AAAA=";
  FakeConn conn2;
  r = SendSetCommand(mu, conn2, {p});
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<ConfigError>(r.error())->Subject(), "peer_pubkey");
}

TEST(SetTransaction, RefusesMisuse) {
  FakeConn conn;
  std::mutex mu;
  auto r = SendSetCommand(mu, conn, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEmptyArguments));
  // Uses the same mutex as the call before, which also shows that a refused call releases it;
  // otherwise this one would block.
  r = SendSetCommand(mu, conn, {PeerConfig{}, DeviceConfig{}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDeviceConfigNotFirst));
  // Covers both calls: neither may write even the opening line.
  EXPECT_EQ(conn.written, "");
}

// A private key that turns out malformed halfway leaves none of its decoded bytes in freed memory.
TEST(DecodeBase64, MalformedKeyLeavesNoDecodedBytesInFreedMemory) {
  std::string bad = kKeyB64;
  bad[42] = '!';  // in the last quantum: 30 bytes are decoded before it fails
  // The bytes to look for, 1 to 24, lie within the 30 that are decoded before the failure.
  std::string first_bytes;
  for (char c = 1; c <= 24; ++c) first_bytes.push_back(c);
  testing::heapwatch::Watch watch(first_bytes);
  EXPECT_FALSE(DecodeBase64(bad));
  EXPECT_EQ(watch.Found(), 0u) << "decoded key bytes were freed without being wiped";
}

TEST(DecodeBase64, KeepsUnfilledBitsOutOfTheBytes) {
  // The last character of a canonical 32-byte key leaves two bits unused; setting them still
  // decodes to the same bytes.
  std::string odd = kKeyB64;
  // The last group "HyA=" has the digits 7, 50 and 0, giving 0x1f and 0x20. With B the third digit
  // is 1, and 1 >> 2 is still 0, so the last byte does not change.
  odd[42] = 'B';  // 'A' plus a bit the key bytes do not fill
  auto a = DecodeBase64(kKeyB64);
  auto b = DecodeBase64(odd);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 32u);
  // In turn: a lone digit, too little padding, text after the padding, a digit where padding is
  // due, one digit with three padding signs, and characters outside the alphabet.
  for (std::string bad : {"A", "AB=", "AB==x", "AB=A", "A===", "!!!!"}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
  // Empty text is a success with no bytes, not an error. Two digits hold 12 bits, of which the
  // case below keeps one byte.
  EXPECT_EQ(DecodeBase64("")->size(), 0u);
  EXPECT_EQ(DecodeBase64("AB==")->size(), 1u);
}

}  // namespace
}  // namespace vpndri::tarnwisp::tarnwisplib
