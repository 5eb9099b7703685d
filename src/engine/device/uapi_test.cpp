/*
 * Drives the text protocol with literal requests and compares the replies, the error log, the
 * resulting dump or the calls made on the device. Most tests use FakeDevice, which leaves keys,
 * peers and allowed IPs to a real Device and records the port, mark, endpoints and sends itself.
 * Serve feeds a whole connection, where requests open with an operation line and replies carry
 * errno, while IpcSet and IpcGet work on the bare lines. The last test repeats a set and a dump on
 * a real Device with a fake bind and tunnel. The tests share fixed keys but no device.
 */
#include "engine/device/uapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "base/netip.h"
#include "engine/device/device.h"
#include "engine/device/fakes_test.h"

namespace engine::device {
namespace {

// Two lower-case digits per byte with the leading zero kept, so 7 becomes 07 and a 32-byte key
// gives 64 characters, the form the dump is compared in.
std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Gives the same key for the same seed on every run. Byte i is seed + 7i modulo 256: seed 50
// starts 50, 57, 64 and its byte 31 is 267 - 256 = 11, before clamping. The key is clamped here so
// that its hex text can be expected back unchanged from a dump.
NoisePrivateKey KeyFrom(uint8_t seed) {
  Bytes32 b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  NoisePrivateKey k(b);
  k.Clamp();
  return k;
}

// The protocol's view of a device: keys, peers and allowed IPs are a real Device's; the socket
// side (port, mark, endpoints) and the data-path calls are recorded here.
class FakeDevice : public UapiDevice {
 public:
  // Both log callbacks capture this, so the device's messages land in log_ with a level prefix
  // that the tests filter on.
  FakeDevice()
      : device_(Device::Options{.log = {.verbose = [this](std::string_view l) { Record("V: ", l); },
                                        .error = [this](std::string_view l) { Record("E: ", l); }}}) {}

  std::shared_mutex& IpcMutex() override { return ipc_; }
  const Logger& Log() const override { return device_.Log(); }
  bool IsUp() const override { return up; }
  void SetPrivateKey(const NoisePrivateKey& key) override { device_.SetPrivateKey(key); }
  // A refused port leaves the stored one as it was. The error text matters too, because
  // ErrorTextsAreLogged expects it at the end of the logged line.
  base::Result<void> SetListenPort(uint16_t p) override {
    if (p == busy_port) return base::Fail(base::NewError("address already in use"));
    port = p;
    return {};
  }
  base::Result<void> SetFwmark(uint32_t m) override {
    if (m == bad_mark) return base::Fail(base::NewError("operation not permitted"));
    mark = m;
    return {};
  }
  // Goes through RemovePeer for each peer instead of the device's own bulk removal, so that the
  // recorded endpoints and intervals are dropped as well.
  void RemoveAllPeers() override {
    for (auto& p : device_.Peers()) RemovePeer(p->PublicKey());
  }
  bool IsOwnPublicKey(const NoisePublicKey& pk) const override { return pk.Equals(device_.PublicKey()); }
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk) override { return device_.LookupPeer(pk); }
  base::Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk) override { return device_.NewPeer(pk); }
  void RemovePeer(const NoisePublicKey& pk) override {
    if (auto p = device_.LookupPeer(pk)) {
      // The maps are keyed by address. An entry left behind could be picked up by a later peer
      // allocated at the same place, so both are erased while the peer is still held by p.
      endpoints_.erase(p.get());
      keepalive_.erase(p.get());
    }
    device_.RemovePeer(pk);
  }
  AllowedIPs& AllowedIps() override { return device_.AllowedIps(); }
  // Parses first, so a bad text fails for a throw-away record too. What is stored is the parsed
  // address written out again, not the text as it was received.
  base::Result<void> SetEndpoint(Peer& peer, bool throwaway, std::string_view text) override {
    auto ap = base::ParseAddrPort(text);
    if (!ap) return base::Fail(ap.error());
    if (!throwaway) endpoints_[&peer] = ap->String();
    return {};
  }
  uint32_t SwapPersistentKeepaliveInterval(Peer& peer, uint32_t s) override {
    // A peer without an entry gets one holding 0, so its first swap answers 0. Setting 25 and then
    // 30 answers 0 and then 25, from which the protocol can tell that keepalives were already on.
    return std::exchange(keepalive_[&peer], s);
  }
  void SendKeepalive(Peer& peer) override { calls.push_back("keepalive " + peer.String()); }
  void SendStagedPackets(Peer& peer) override { calls.push_back("staged " + peer.String()); }
  // The counters and the handshake time are left at their defaults, so dumps from this fake show 0
  // for them. The lookups use find, so that a dump adds no entries to the maps.
  void VisitConfiguration(const std::function<void(const UapiDeviceState&)>& dev,
                          const std::function<void(const UapiPeerState&)>& peer) override {
    dev(UapiDeviceState{device_.PrivateKey(), port, mark});
    for (auto& p : device_.Peers()) {
      UapiPeerState s{.peer = p.get(), .public_key = p->PublicKey(), .preshared_key = p->PresharedKey()};
      if (auto it = endpoints_.find(p.get()); it != endpoints_.end()) s.endpoint = it->second;
      if (auto it = keepalive_.find(p.get()); it != keepalive_.end()) s.persistent_keepalive_interval = it->second;
      peer(s);
    }
  }

  NoisePublicKey OwnPublicKey() const { return device_.PublicKey(); }
  size_t PeerCount() const { return device_.PeerCount(); }
  // Copies the matching lines under the lock, so the caller can go through them while the device
  // goes on logging.
  std::vector<std::string> Log(std::string_view prefix) const {
    std::lock_guard lk(log_mu_);
    std::vector<std::string> out;
    for (auto& l : log_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  bool up = true;
  uint16_t port = 0;
  uint32_t mark = 0;
  // The one port and the one mark that the fake refuses; a test that needs a set to succeed must
  // use other values.
  uint16_t busy_port = 1;
  uint32_t bad_mark = 13;
  // Sends in the order they were asked for, each as a word followed by the peer's name.
  std::vector<std::string> calls;

 private:
  void Record(std::string_view level, std::string_view l) {
    std::lock_guard lk(log_mu_);
    log_.push_back(std::string(level) + std::string(l));
  }

  mutable std::mutex log_mu_;
  std::vector<std::string> log_;
  std::shared_mutex ipc_;
  std::map<const Peer*, std::string> endpoints_;
  std::map<const Peer*, uint32_t> keepalive_;
  // Declared last, so that it is built after the log and its mutex and destroyed before them; its
  // callbacks would otherwise be able to reach members that do not exist.
  Device device_;
};

class StringStream : public UapiReader, public UapiWriter {
 public:
  explicit StringStream(std::string in) : in_(std::move(in)) {}
  // Answers 0 once all input is taken, which the protocol treats as the end of the stream. With a
  // buffer of 1000 bytes or more, 2500 bytes of input arrive as 1000, 1000, 500 and then 0.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Small reads, so that requests straddle the buffered reader's refills.
    size_t n = std::min({buf.size(), in_.size() - pos_, size_t{1000}});
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Result<void> Write(std::string_view d) override {
    out.append(d);
    return {};
  }
  std::string out;

 private:
  std::string in_;
  size_t pos_ = 0;
};

// Returns when the input is used up or an operation is unknown, so the result is the replies to
// all requests served, joined in order.
std::string Serve(FakeDevice& dev, std::string in) {
  StringStream s(std::move(in));
  IpcHandleStream(dev, s, s);
  return s.out;
}

// Seeds 50 and 90 give the two peers, and the tests use seed 10 for the device itself, so a peer
// section is not mistaken for the device's own key.
const std::string kPeerA = Hex(KeyFrom(50).PublicKey().bytes);
const std::string kPeerB = Hex(KeyFrom(90).PublicKey().bytes);
const std::string kZero64(64, '0');

TEST(Uapi, ErrorNumbersAndFraming) {
  // Exactly 65536 characters, one more than a line may have. Without its first character it fits,
  // is read whole and fails later for having no equals sign, hence -71 where the full line gives
  // -5.
  const std::string long_line(kUapiMaxLine, 'a');
  struct Case {
    std::string name;
    std::string request;
    std::string reply;
  };
  // A refused set leaves its closing blank line unread; that line is then taken as an unknown
  // operation, which ends the connection without a reply, so one errno is expected. A refused get
  // goes on instead: after get=1 and x, the following get=1 is still answered. CR LF is accepted
  // on lines within a set but not on the operation line, so set=1 with a carriage return gets no
  // reply.
  const std::vector<Case> cases = {
      {"empty get", "get=1\n\n", "errno=0\n\n"},
      {"get with trailing character; the next line is what follows it", "get=1\nxget=1\n\n",
       "errno=-22\n\nerrno=0\n\n"},
      {"line without =", "set=1\nendpoint\n\n", "errno=-71\n\n"},
      {"line with two =", "set=1\nlisten_port=1=2\n\n", "errno=-71\n\n"},
      {"port above 16 bits", "set=1\nlisten_port=65536\n\n", "errno=-22\n\n"},
      {"negative port", "set=1\nlisten_port=-1\n\n", "errno=-22\n\n"},
      {"port 0", "set=1\nlisten_port=0\n\n", "errno=0\n\n"},
      {"port in use", "set=1\nlisten_port=1\n\n", "errno=-98\n\n"},
      {"fwmark above 32 bits", "set=1\nfwmark=4294967296\n\n", "errno=-22\n\n"},
      {"fwmark refused by the bind", "set=1\nfwmark=13\n\n", "errno=-98\n\n"},
      {"largest fwmark", "set=1\nfwmark=4294967295\n\n", "errno=0\n\n"},
      {"replace_peers false", "set=1\nreplace_peers=false\n\n", "errno=-22\n\n"},
      {"private key not hex", "set=1\nprivate_key=zz\n\n", "errno=-22\n\n"},
      {"private key short", "set=1\nprivate_key=0011\n\n", "errno=-22\n\n"},
      {"unknown device key", "set=1\nmtu=1420\n\n", "errno=-22\n\n"},
      {"public key not hex", "set=1\npublic_key=xyz\n\n", "errno=-22\n\n"},
      {"update_only not true", "set=1\npublic_key=" + kPeerA + "\nupdate_only=1\n\n", "errno=-22\n\n"},
      {"remove not true", "set=1\npublic_key=" + kPeerA + "\nremove=yes\n\n", "errno=-22\n\n"},
      {"replace_allowed_ips not true", "set=1\npublic_key=" + kPeerA + "\nreplace_allowed_ips=false\n\n",
       "errno=-22\n\n"},
      {"protocol version 2", "set=1\npublic_key=" + kPeerA + "\nprotocol_version=2\n\n", "errno=-22\n\n"},
      {"protocol version 1", "set=1\npublic_key=" + kPeerA + "\nprotocol_version=1\n\n", "errno=0\n\n"},
      {"prefix too long", "set=1\npublic_key=" + kPeerA + "\nallowed_ip=10.0.0.0/33\n\n", "errno=-22\n\n"},
      {"keepalive above 16 bits", "set=1\npublic_key=" + kPeerA + "\npersistent_keepalive_interval=65536\n\n",
       "errno=-22\n\n"},
      {"preshared key not hex", "set=1\npublic_key=" + kPeerA + "\npreshared_key=xyz\n\n", "errno=-22\n\n"},
      {"endpoint with a name", "set=1\npublic_key=" + kPeerA + "\nendpoint=example:51820\n\n", "errno=-22\n\n"},
      {"unknown peer key", "set=1\npublic_key=" + kPeerA + "\nlisten_port=5\n\n", "errno=-22\n\n"},
      {"a line of 64 KiB", "set=1\n" + long_line + "\n\n", "errno=-5\n\n"},
      {"a line just under 64 KiB parses", "set=1\n" + long_line.substr(1) + "\n\n", "errno=-71\n\n"},
      {"a line of 64 KiB at the end of input", "set=1\n" + long_line, "errno=-5\n\n"},
      {"CR LF line ends", "set=1\r\n", ""},
      {"set ending with CR LF lines", "set=1\nlisten_port=7\r\n\r\n", "errno=0\n\n"},
      {"unknown operation: no reply", "foo=1\nget=1\n\n", ""},
      {"requests one after another", "set=1\nfwmark=3\n\nget=1\n\n", "errno=0\n\nfwmark=3\nerrno=0\n\n"},
  };
  for (const auto& c : cases) {
    // A new device for each case, so that a port, mark or peer set by one cannot show up in the
    // next.
    FakeDevice dev;
    EXPECT_EQ(Serve(dev, c.request), c.reply) << c.name;
  }
}

TEST(Uapi, ErrorTextsAreLogged) {
  struct Case {
    std::string request;
    std::string error;
  };
  // The expected texts are compared as prefixes. The endpoint case uses this to stop after the
  // colon, leaving the wording of the address parser open. In the last case the line feed is part
  // of the operation text that gets logged.
  const std::vector<Case> cases = {
      {"get=1\nx", "E: IPC error -22: trailing character in UAPI get: 'x'"},
      {"set=1\nendpoint\n\n", "E: IPC error -71: failed to parse line \"endpoint\", found 1 =-separated parts, want 2"},
      {"set=1\na=b=c\n\n", "E: IPC error -71: failed to parse line \"a=b=c\", found 3 =-separated parts, want 2"},
      {"set=1\nlisten_port=65536\n\n",
       "E: IPC error -22: failed to parse listen_port: parsing \"65536\": value out of range"},
      {"set=1\nlisten_port=1\n\n", "E: IPC error -98: failed to set listen_port: address already in use"},
      {"set=1\nfwmark=x\n\n", "E: IPC error -22: invalid fwmark: parsing \"x\": invalid syntax"},
      {"set=1\nfwmark=13\n\n", "E: IPC error -98: failed to update fwmark: operation not permitted"},
      {"set=1\nreplace_peers=false\n\n", "E: IPC error -22: failed to set replace_peers, invalid value: false"},
      {"set=1\nmtu=1\n\n", "E: IPC error -22: invalid UAPI device key: mtu"},
      {"set=1\npublic_key=" + kPeerA + "\nupdate_only=1\n\n",
       "E: IPC error -22: failed to set update only, invalid value: 1"},
      {"set=1\npublic_key=" + kPeerA + "\nremove=yes\n\n",
       "E: IPC error -22: failed to set remove, invalid value: yes"},
      {"set=1\npublic_key=" + kPeerA + "\nreplace_allowed_ips=no\n\n",
       "E: IPC error -22: failed to replace allowedips, invalid value: no"},
      {"set=1\npublic_key=" + kPeerA + "\nprotocol_version=2\n\n", "E: IPC error -22: invalid protocol version: 2"},
      {"set=1\npublic_key=" + kPeerA + "\nendpoint=example:51820\n\n",
       "E: IPC error -22: failed to set endpoint example:51820: "},
      {"set=1\npublic_key=" + kPeerA + "\nfoo=1\n\n", "E: IPC error -22: invalid UAPI Peer key: foo"},
      {"set=1\n" + std::string(kUapiMaxLine, 'a') + "\n", "E: IPC error -5: failed to read input: token too long"},
      {"hello\n", "E: invalid UAPI operation: hello\n"},
  };
  for (const auto& c : cases) {
    FakeDevice dev;
    Serve(dev, c.request);
    auto errors = dev.Log("E: ");
    // One matching line is enough, since what is left of a failed request can log an error of its
    // own. On failure all logged errors are printed.
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](auto& e) { return e.starts_with(c.error); }))
        << c.error << " in " << fmt::format("{}", fmt::join(errors, "|"));
  }
}

// A plain error gets code -55 and an added phrase in its text, while an error that already carries
// a code passes through and keeps its -22.
TEST(Uapi, AnErrorOfAnotherKindIsReportedAsOther) {
  base::Error e = AsIPCError(base::NewError("boom"));
  EXPECT_EQ(IPCErrorCode(e), ipcErrorUnknown);
  EXPECT_EQ(e.Text(), "IPC error -55: other UAPI error: boom");
  base::Error same = AsIPCError(NewIPCError(ipcErrorInvalid, base::NewError("x")));
  EXPECT_EQ(IPCErrorCode(same), ipcErrorInvalid);
}

TEST(Uapi, GetDumpAfterSet) {
  FakeDevice dev;
  const NoisePrivateKey sk = KeyFrom(10);
  const std::string psk(64, 'a');
  const std::string set = "set=1\nprivate_key=" + Hex(sk.bytes) +
                          "\nlisten_port=51820\nfwmark=51820\nreplace_peers=true\n"
                          "public_key=" +
                          kPeerA + "\npreshared_key=" + psk +
                          "\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                          "allowed_ip=10.1.2.3/8\nallowed_ip=fd00::1/64\nallowed_ip=192.168.4.4/32\n\n";
  // Both requests travel in one stream, so this also shows that the set stops at its blank line
  // and leaves the get to be read.
  EXPECT_EQ(Serve(dev, set + "get=1\n\n"),
            "errno=0\n\n"
            "private_key=" +
                Hex(sk.bytes) +
                "\n"
                "listen_port=51820\n"
                "fwmark=51820\n"
                "public_key=" +
                kPeerA +
                "\n"
                "preshared_key=" +
                psk +
                "\n"
                "protocol_version=1\n"
                "endpoint=192.0.2.1:51820\n"
                "last_handshake_time_sec=0\n"
                "last_handshake_time_nsec=0\n"
                "tx_bytes=0\n"
                "rx_bytes=0\n"
                "persistent_keepalive_interval=25\n"
                "allowed_ip=10.0.0.0/8\n"
                "allowed_ip=fd00::/64\n"
                "allowed_ip=192.168.4.4/32\n"
                "errno=0\n\n");
}

// The preshared key line is written even when no key was set, whereas the endpoint line is left
// out. The device part is empty because private key, port and mark are all unset. IpcGet returns
// the dump without an errno line.
TEST(Uapi, PeerWithoutPresharedKeyOrEndpoint) {
  FakeDevice dev;
  ASSERT_TRUE(IpcSet(dev, "public_key=" + kPeerB + "\n\n"));
  auto dump = IpcGet(dev);
  ASSERT_TRUE(dump);
  EXPECT_EQ(*dump, "public_key=" + kPeerB + "\npreshared_key=" + kZero64 +
                       "\nprotocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                       "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n");
}

TEST(Uapi, SectionsThatChangeNothing) {
  struct Case {
    std::string name;
    // A function rather than a string, because the device's own public key is known only after the
    // setup has given it a private key.
    std::function<std::string(FakeDevice&)> request;  // after peer A exists with 10.0.0.0/8
    size_t peers;
  };
  const std::vector<Case> cases = {
      {"the device's own key is a throw-away section",
       [](FakeDevice& d) {
         // The values are all well formed, so the section succeeds, yet neither the peer, its
         // allowed IPs nor a keepalive may come of it.
         return "public_key=" + Hex(d.OwnPublicKey().bytes) +
                "\nendpoint=192.0.2.9:1\npreshared_key=" + std::string(64, 'b') +
                "\npersistent_keepalive_interval=5\nreplace_allowed_ips=true\nallowed_ip=172.16.0.0/12\n\n";
       },
       1},
      {"update_only for a new peer",
       [](FakeDevice&) { return "public_key=" + kPeerB + "\nupdate_only=true\nallowed_ip=172.16.0.0/12\n\n"; }, 1},
      {"update_only for an existing peer",
       [](FakeDevice&) { return "public_key=" + kPeerA + "\nupdate_only=true\n\n"; }, 1},
      {"remove, then lines for the removed peer",
       [](FakeDevice&) {
         // The lines after remove=true are still parsed, but they must not bring the peer back, so
         // the count is 0.
         return "public_key=" + kPeerA + "\nremove=true\nendpoint=192.0.2.9:1\nallowed_ip=172.16.0.0/12\n\n";
       },
       0},
  };
  for (const auto& c : cases) {
    FakeDevice dev;
    // The setup ends with a blank line, so it makes no send of its own, which the check of
    // dev.calls at the end relies on.
    ASSERT_TRUE(IpcSet(
        dev, "private_key=" + Hex(KeyFrom(10).bytes) + "\npublic_key=" + kPeerA + "\nallowed_ip=10.0.0.0/8\n\n"));
    auto before = IpcGet(dev);
    ASSERT_TRUE(IpcSet(dev, c.request(dev))) << c.name;
    EXPECT_EQ(dev.PeerCount(), c.peers) << c.name;
    // The remove case does change the dump, so the comparison is made only where peer A survives.
    if (c.peers == 1) {
      EXPECT_EQ(IpcGet(dev), before) << c.name;
    }
    EXPECT_TRUE(dev.calls.empty()) << c.name;
  }
}

TEST(Uapi, ThrowAwaySectionStillRejectsBadValues) {
  FakeDevice dev;
  // The private key has to be set first, since the next request is recognised as the device's own
  // section by comparing public keys.
  ASSERT_TRUE(IpcSet(dev, "private_key=" + Hex(KeyFrom(10).bytes) + "\n\n"));
  // The endpoint has no port, so parsing fails although the result would have been thrown away.
  auto r = IpcSet(dev, "public_key=" + Hex(dev.OwnPublicKey().bytes) + "\nendpoint=nohost\n\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(IPCErrorCode(r.error()), ipcErrorInvalid);
  EXPECT_EQ(dev.PeerCount(), 0u);
}

// A section is finished by the next public_key line or by the end of the input, and then the
// peer's staged packets are sent. A blank line ends the request without that step. So A, B and a
// blank line sends for A alone, and the same text without the blank line sends for both. A device
// that is down sends nothing.
TEST(Uapi, StagedPacketsAreSentOnlyWhenASectionEndsWithoutABlankLine) {
  struct Case {
    std::string config;
    bool up;
    std::vector<std::string> calls;
  };
  const std::string a = "public_key=" + kPeerA + "\n";
  const std::string b = "public_key=" + kPeerB + "\n";
  // Only the start of the peer's name is compared: the opening bracket and the first four base64
  // characters of its public key.
  const std::string name_a = "staged peer(" + KeyFrom(50).PublicKey().ToBase64().substr(0, 4);
  const std::string name_b = "staged peer(" + KeyFrom(90).PublicKey().ToBase64().substr(0, 4);
  const std::vector<Case> cases = {
      {a + "\n", true, {}}, {a, true, {name_a}}, {a + b + "\n", true, {name_a}}, {a + b, true, {name_a, name_b}},
      {a + b, false, {}},
  };
  for (const auto& c : cases) {
    FakeDevice dev;
    dev.up = c.up;
    ASSERT_TRUE(IpcSet(dev, c.config));
    // Stops the test on a wrong count, because the loop below indexes dev.calls by the expected
    // size.
    ASSERT_EQ(dev.calls.size(), c.calls.size()) << c.config;
    for (size_t i = 0; i < c.calls.size(); ++i) EXPECT_TRUE(dev.calls[i].starts_with(c.calls[i])) << dev.calls[i];
  }
}

// A keepalive goes out when the interval changes from 0 to something else on a device that is up.
// From 25 to 30 the old value is not 0, so the second line adds none, and setting 0 on a new peer
// sends none either.
TEST(Uapi, TurningOnPersistentKeepaliveSendsOneAtOnce) {
  struct Case {
    std::string lines;
    bool up;
    size_t keepalives;
  };
  const std::vector<Case> cases = {
      {"persistent_keepalive_interval=25\n", true, 1},
      {"persistent_keepalive_interval=25\npersistent_keepalive_interval=30\n", true, 1},
      {"persistent_keepalive_interval=0\n", true, 0},
      {"persistent_keepalive_interval=25\n", false, 0},
  };
  for (const auto& c : cases) {
    FakeDevice dev;
    dev.up = c.up;
    ASSERT_TRUE(IpcSet(dev, "public_key=" + kPeerA + "\n" + c.lines + "\n"));
    // Counts keepalives alone, so other recorded sends would not disturb the result. The cast
    // matches the signed count that count_if returns.
    EXPECT_EQ(std::count_if(dev.calls.begin(), dev.calls.end(), [](auto& s) { return s.starts_with("keepalive"); }),
              static_cast<long>(c.keepalives))
        << c.lines;
  }
}

TEST(Uapi, FailedSetKeepsEarlierLinesAndClosesOnTheRest) {
  FakeDevice dev;
  // The failing line ends the request; the lines after it arrive as operations and end the
  // connection without a second reply.
  EXPECT_EQ(Serve(dev, "set=1\nfwmark=9\nlisten_port=x\nlisten_port=8\n\nget=1\n\n"), "errno=-22\n\n");
  // Lines are applied as they are read and not rolled back: the mark 9 stays after listen_port=x
  // fails. The later listen_port=8 is never applied, so the port is still 0.
  EXPECT_EQ(dev.mark, 9u);
  EXPECT_EQ(dev.port, 0);
}

TEST(Uapi, ZeroPrivateKeyClearsIt) {
  FakeDevice dev;
  ASSERT_TRUE(IpcSet(dev, "private_key=" + Hex(KeyFrom(10).bytes) + "\n\n"));
  ASSERT_TRUE(IpcSet(dev, "private_key=" + kZero64 + "\n\n"));
  // An empty dump shows that the private_key line is gone, as this device has no port, mark or
  // peers that would add lines.
  EXPECT_EQ(IpcGet(dev), std::string());
}

}  // namespace
}  // namespace engine::device

namespace engine::device {
namespace {

TEST(UapiOnADevice, GetDumpAfterSetAndTheOwnKeySection) {
  auto bind = std::make_shared<testfakes::FakeBind>();
  auto dev = NewDevice(std::make_shared<testfakes::FakeTun>(), bind, Logger{}, Device::Options{.workers = 1});
  const NoisePrivateKey sk = KeyFrom(10);
  const std::string psk(64, 'c');
  // The device is brought up before it is configured, so that the settings are applied while its
  // bind is in use.
  ASSERT_TRUE(dev->Up());
  ASSERT_TRUE(dev->IpcSet("private_key=" + Hex(sk.bytes) + "\nlisten_port=51999\nfwmark=7\npublic_key=" + kPeerA +
                          "\npreshared_key=" + psk +
                          "\nendpoint=[2001:db8::1]:443\nallowed_ip=fd00::1/64\n"
                          "allowed_ip=10.1.2.3/8\n\n"));
  // The IPv6 prefix was given first and must stay first, so the order follows the request and not
  // the address family.
  const std::string want = "private_key=" + Hex(sk.bytes) + "\nlisten_port=51999\nfwmark=7\npublic_key=" + kPeerA +
                           "\npreshared_key=" + psk +
                           "\nprotocol_version=1\nendpoint=[2001:db8::1]:443\nlast_handshake_time_sec=0\n"
                           "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                           "allowed_ip=fd00::/64\nallowed_ip=10.0.0.0/8\n";
  EXPECT_EQ(dev->IpcGet(), want);
  // The mark must reach the bind exactly once, with no repeat from the other lines of the request.
  EXPECT_EQ(bind->marks, (std::vector<uint32_t>{7}));
  // Lines for the device's own key configure a record that is thrown away.
  ASSERT_TRUE(dev->IpcSet("public_key=" + Hex(sk.PublicKey().bytes) +
                          "\nendpoint=192.0.2.1:1\nallowed_ip=192.0.2.0/24\npersistent_keepalive_interval=5\n\n"));
  // The whole dump must be unchanged, so the endpoint, allowed IP and interval of the own-key
  // section left no trace.
  EXPECT_EQ(dev->IpcGet(), want);
  dev->Close();
  // After Close, takes what is still queued on the channel and stops when Recv has nothing more to
  // give.
  while (dev->GetPeerConnectionStateChannel().Recv()) {}
}

}  // namespace
}  // namespace engine::device
