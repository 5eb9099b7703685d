// The TUN device against the kernel, inside a network namespace made by the test (IPv6 off, so
// the kernel sends no packets and link messages of its own).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "engine/rwcancel/rwcancel.h"
#include "engine/tun/offload.h"
#include "engine/tun/tun.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/netns/netns.h"

namespace engine::tun {
namespace {

using namespace std::chrono_literals;
using testing::netns::Netns;

int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Every test runs with offloads (a virtio-net header before each packet) and without (the
// packet-information header).
class TunSystemTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto ns = Netns::Create("tun");
    ASSERT_TRUE(ns);
    ns_.emplace(std::move(*ns));
    ASSERT_TRUE(
        ns_->Exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"}));
  }

  base::Result<std::unique_ptr<Device>> Create(std::string_view name, int mtu) {
    auto r = ns_->RunIn([&] { return CreateTUN(name, mtu, Options{.clock = &clock_, .offloads = Offloads()}); });
    if (!r) return base::Fail(r.error());
    // The kernel here grants offloads: a test of them must not pass on the other format.
    if (*r) {
      EXPECT_EQ((**r)->Mode().starts_with("segments of up to 64 KB"), Offloads()) << (**r)->Mode();
    }
    return std::move(*r);
  }

  // qvx0 holding 10.9.0.1/24, up.
  base::Result<std::unique_ptr<Device>> CreateUp() {
    auto dev = Create("qvx0", 1420);
    if (!dev) return dev;
    for (auto argv : {std::vector<std::string>{"ip", "addr", "add", "10.9.0.1/24", "dev", "qvx0"},
                      std::vector<std::string>{"ip", "link", "set", "qvx0", "up"}}) {
      if (auto r = ns_->Exec(argv); !r) return base::Fail(r.error());
    }
    return dev;
  }

  // Sends each payload as one UDP datagram from the namespace to 10.9.0.2:9, which routes it
  // into a device holding 10.9.0.1/24; the count sent. With segment, each payload goes as one
  // segmented send of datagrams of that size.
  int SendThrough(const std::vector<std::string>& payloads, int segment = 0) {
    auto sent = ns_->RunIn([&] {
      base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (segment > 0) (void)setsockopt(s.Get(), IPPROTO_UDP, 103 /* UDP_SEGMENT */, &segment, sizeof segment);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      inet_pton(AF_INET, "10.9.0.2", &to.sin_addr);
      int ok = 0;
      for (const auto& p : payloads) {
        ok += ::sendto(s.Get(), p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
              static_cast<ssize_t>(p.size());
      }
      return ok;
    });
    return sent ? *sent : 0;
  }

  // One round of the link probe: it wakes, reports if the link changed, and sleeps again.
  void ProbeRound() {
    ASSERT_TRUE(clock_.BlockUntil(1));
    clock_.Advance(1s);
    ASSERT_TRUE(clock_.BlockUntil(1));
  }

  // The next event; 0 when none comes within 5 s (a failure guard, not a synchronisation).
  static Event Next(const base::Channel<Event>& ev) { return ev.RecvFor(5s).value_or(0); }

  static std::vector<Event> Pending(const base::Channel<Event>& ev) {
    std::vector<Event> out;
    while (auto e = ev.TryRecv()) out.push_back(*e);
    return out;
  }

  static bool Offloads() { return GetParam(); }
  static size_t HeaderSize() { return Offloads() ? kVirtioNetHdrSize : kPacketInfoSize; }

  fakeclock::FakeClock clock_;
  std::optional<Netns> ns_;
};

INSTANTIATE_TEST_SUITE_P(Formats, TunSystemTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offloads" : "Plain"; });

TEST_P(TunSystemTest, EventsFollowTheLinkWithOneProbeReportPerChange) {
  auto dev = Create("qvx0", 1420);
  ASSERT_TRUE(dev) << dev.error().Text();
  auto ev = (*dev)->Events();

  // At creation the probe finds the link down and setting the MTU announces a change.
  std::vector<Event> first = {Next(ev), Next(ev)};
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<Event>{EventDown, EventMTUUpdate}));
  for (int i = 0; i < 3; ++i) ProbeRound();
  EXPECT_EQ(Pending(ev), std::vector<Event>{});

  ASSERT_TRUE(ns_->Exec({"ip", "link", "set", "qvx0", "up"}));
  EXPECT_EQ(Next(ev), EventUp);
  EXPECT_EQ(Next(ev), EventMTUUpdate);
  for (int i = 0; i < 3; ++i) ProbeRound();
  EXPECT_EQ(Pending(ev), std::vector<Event>{EventUp});

  // A link going down comes in a message of its own: only the attribute change; the probe
  // reports the down.
  ASSERT_TRUE(ns_->Exec({"ip", "link", "set", "qvx0", "down"}));
  EXPECT_EQ(Next(ev), EventMTUUpdate);
  for (int i = 0; i < 3; ++i) ProbeRound();
  EXPECT_EQ(Pending(ev), std::vector<Event>{EventDown});

  ASSERT_TRUE((*dev)->Close());
  EXPECT_FALSE(ev.RecvFor(5s).has_value());  // closed once the listeners ended
  EXPECT_TRUE(ev.IsClosed());
}

TEST_P(TunSystemTest, MtuIsSetOrRefusedWithNothingLeftBehind) {
  struct Case {
    int mtu;
    bool ok;
  };
  for (auto c : {Case{1420, true}, Case{65535, true}, Case{70000, false}}) {
    SCOPED_TRACE(c.mtu);
    int fds = OpenFds();
    {
      auto dev = Create("qvx0", c.mtu);
      if (!c.ok) {
        ASSERT_FALSE(dev);
        EXPECT_TRUE(dev.error().Text().starts_with("failed to set MTU of TUN device: ")) << dev.error().Text();
        EXPECT_EQ(base::ErrnoOf(dev.error()), EINVAL);
        EXPECT_FALSE(ns_->Exec({"ip", "link", "show", "qvx0"}));  // the interface went with its descriptor
      } else {
        ASSERT_TRUE(dev) << dev.error().Text();
        auto mtu = ns_->RunIn([&] { return (*dev)->MTU(); });
        ASSERT_TRUE(mtu && *mtu);
        EXPECT_EQ(**mtu, c.mtu);
      }
    }
    EXPECT_EQ(OpenFds(), fds);
  }
}

TEST_P(TunSystemTest, NameOfFifteenBytesIsKept) {
  auto dev = Create("qvx456789abcdef", 1420);
  ASSERT_TRUE(dev) << dev.error().Text();
  auto name = (*dev)->Name();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "qvx456789abcdef");
}

TEST_P(TunSystemTest, PacketsCarryTheirHeader) {
  auto dev = CreateUp();
  ASSERT_TRUE(dev) << dev.error().Text();

  // 20 bytes IPv4, 8 UDP, 32 payload.
  ASSERT_EQ(SendThrough({std::string(32, '\0')}), 1);
  std::vector<uint8_t> buf(65535);
  auto n = (*dev)->Read(buf, 16);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 60u);
  if (!Offloads()) {
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 12, buf.begin() + 16), (std::vector<uint8_t>{0, 0, 0x08, 0x00}));
  } else {
    // The checksum the kernel left to the reader is complete.
    uint8_t pseudo[12] = {};
    std::copy(buf.begin() + 16 + 12, buf.begin() + 16 + 20, pseudo);
    pseudo[9] = IPPROTO_UDP;
    pseudo[11] = 40;
    EXPECT_EQ(ChecksumFold(ChecksumAdd(ChecksumAdd(0, pseudo), std::span(buf.data() + 36, 40))), 0xFFFF);
  }
  EXPECT_EQ(buf[16] >> 4, 4);

  std::vector<uint8_t> out(16 + 40, 0);
  out[16] = 0x60;  // IPv6, no payload, no next header
  out[16 + 6] = 59;
  out[16 + 7] = 64;
  auto w = (*dev)->Write(out, 16);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, 40 + HeaderSize());
  if (!Offloads()) {
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.begin() + 16), (std::vector<uint8_t>{0, 0, 0x86, 0xDD}));
  } else {
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 6, out.begin() + 16), std::vector<uint8_t>(10, 0));
  }
}

// An IPv4/UDP packet from 10.9.0.2:7 to 10.9.0.1:port carrying one byte, at offset 16 of a
// buffer (room for the information header before it).
std::vector<uint8_t> UdpPacket(uint16_t port, uint8_t payload) {
  std::vector<uint8_t> b(16 + 29, 0);
  uint8_t* ip = b.data() + 16;
  ip[0] = 0x45;
  ip[3] = 29;
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  const uint8_t src[4] = {10, 9, 0, 2}, dst[4] = {10, 9, 0, 1};
  std::copy(src, src + 4, ip + 12);
  std::copy(dst, dst + 4, ip + 16);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  ip[10] = static_cast<uint8_t>(~sum >> 8);
  ip[11] = static_cast<uint8_t>(~sum);
  uint8_t* udp = ip + 20;
  udp[1] = 7;
  udp[2] = static_cast<uint8_t>(port >> 8);
  udp[3] = static_cast<uint8_t>(port);
  udp[5] = 9;  // length; checksum 0: none
  udp[8] = payload;
  return b;
}

// A batch reaches the kernel whole and in order; a read without waiting finds nothing until a
// packet waits.
TEST_P(TunSystemTest, BatchWritesArriveInOrderAndTryReadDoesNotWait) {
  auto dev = CreateUp();
  ASSERT_TRUE(dev) << dev.error().Text();
  auto sock = ns_->RunIn([] {
    base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "10.9.0.1", &sa.sin_addr);
    (void)::bind(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return s;
  });
  ASSERT_TRUE(sock && sock->IsValid());
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(sock->Get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);

  constexpr size_t kCount = 80;  // more than one ring's worth
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < kCount; ++i) packets.push_back(UdpPacket(ntohs(bound.sin_port), static_cast<uint8_t>(i)));
  for (auto& p : packets) bufs.emplace_back(p);
  std::vector<base::Result<size_t>> results(kCount);
  (*dev)->WriteBatch(bufs, 16, results);
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().Text();
    EXPECT_EQ(*results[i], HeaderSize() + 29u);
  }
  for (size_t i = 0; i < kCount; ++i) {
    uint8_t got = 0xff;
    pollfd p{sock->Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "packet " << i;  // a failure guard
    ASSERT_EQ(::recv(sock->Get(), &got, 1, MSG_DONTWAIT), 1) << "packet " << i;
    EXPECT_EQ(got, static_cast<uint8_t>(i));
  }

  std::vector<uint8_t> buf(2048);
  auto none = (*dev)->TryRead(buf, 16);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  ASSERT_EQ(SendThrough({"x"}), 1);
  // The packet may still be on its way to the reader; it is taken once it is there.
  base::Result<std::optional<size_t>> one = std::optional<size_t>();
  for (int tries = 0; tries < 5000 && one && !*one; ++tries) {
    one = (*dev)->TryRead(buf, 16);
    if (one && !*one) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_TRUE(*one);
  EXPECT_EQ(**one, 29u);
}

// A burst that the kernel queued is read back whole and in order.
TEST_P(TunSystemTest, BurstIsReadInOrder) {
  auto dev = CreateUp();
  ASSERT_TRUE(dev) << dev.error().Text();
  constexpr int kCount = 100;  // more than the reads kept waiting in the kernel
  std::vector<std::string> payloads;
  for (int i = 0; i < kCount; ++i) payloads.emplace_back(1, static_cast<char>(i));
  ASSERT_EQ(SendThrough(payloads), kCount);
  std::vector<uint8_t> buf(65535);
  for (int i = 0; i < kCount; ++i) {
    auto n = (*dev)->Read(buf, 16);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_EQ(*n, 29u);
    EXPECT_EQ(buf[16 + 28], static_cast<uint8_t>(i));
  }
}

TEST_P(TunSystemTest, CloseWakesTheReaderAndEndsEveryCall) {
  auto dev = Create("qvx0", 1420);
  ASSERT_TRUE(dev);
  Device& d = **dev;
  std::vector<base::Error> reads;
  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    // The listener's closing error comes once, then the device says it is closed.
    for (int i = 0; i < 3; ++i) {
      auto r = d.Read(buf, 16);
      if (r) continue;
      reads.push_back(r.error());
      if (base::Is(r.error(), rwcancel::ErrClosed)) return;
    }
  });
  ASSERT_TRUE(d.Close());
  reader.join();
  ASSERT_FALSE(reads.empty());
  EXPECT_TRUE(base::Is(reads.back(), rwcancel::ErrClosed));
  for (size_t i = 0; i + 1 < reads.size(); ++i) {
    EXPECT_TRUE(reads[i].Text().starts_with("netlink socket closed: ")) << reads[i].Text();
  }

  std::vector<uint8_t> buf(64, 0);
  buf[16] = 0x45;
  auto w = d.Write(buf, 16);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), rwcancel::ErrClosed));
  std::vector<uint8_t> second = buf;
  std::span<uint8_t> both[] = {buf, second};
  std::vector<base::Result<size_t>> results(2);
  d.WriteBatch(both, 16, results);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), rwcancel::ErrClosed));
  }
  EXPECT_TRUE(d.Close());
}

// A burst one socket sends as one segmented send is read as one segment and comes out as its
// datagrams, each a whole packet with its checksums.
TEST_P(TunSystemTest, SegmentIsReadAsItsPackets) {
  auto dev = CreateUp();
  ASSERT_TRUE(dev) << dev.error().Text();
  std::string burst;
  for (int i = 0; i < 10; ++i) burst += std::string(1000, static_cast<char>('a' + i));
  ASSERT_EQ(SendThrough({burst}, 1000), 1);
  std::vector<std::vector<uint8_t>> store(4, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(bufs.size());
  std::string got;
  for (int calls = 0; got.size() < burst.size() && calls < 20; ++calls) {
    auto n = (*dev)->ReadPackets(bufs, 16, sizes, true);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GE(*n, 1u);
    for (size_t i = 0; i < *n; ++i) {
      ASSERT_EQ(sizes[i], 28u + 1000u);
      const uint8_t* ip = store[i].data() + 16;
      uint8_t pseudo[12] = {};
      std::copy(ip + 12, ip + 20, pseudo);
      pseudo[9] = IPPROTO_UDP;
      pseudo[10] = static_cast<uint8_t>(1008 >> 8);
      pseudo[11] = static_cast<uint8_t>(1008 & 0xFF);
      EXPECT_EQ(ChecksumFold(ChecksumAdd(0, std::span(ip, 20))), 0xFFFF);
      EXPECT_EQ(ChecksumFold(ChecksumAdd(ChecksumAdd(0, pseudo), std::span(ip + 20, 1008))), 0xFFFF);
      got.append(reinterpret_cast<const char*>(ip + 28), 1000);
    }
  }
  EXPECT_EQ(got, burst);
}

// A TCP/IPv4 packet from 10.9.0.2:5000 to 10.9.0.1:port with payload bytes of value fill and
// sequence number seq, complete with checksums, at offset 16.
std::vector<uint8_t> TcpPacket(uint16_t port, uint32_t seq, size_t payload, uint8_t fill) {
  std::vector<uint8_t> b(16 + 40 + payload, 0);
  uint8_t* ip = b.data() + 16;
  const size_t total = 40 + payload;
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  ip[6] = 0x40;  // DF
  ip[8] = 64;
  ip[9] = IPPROTO_TCP;
  const uint8_t src[4] = {10, 9, 0, 2}, dst[4] = {10, 9, 0, 1};
  std::copy(src, src + 4, ip + 12);
  std::copy(dst, dst + 4, ip + 16);
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, std::span(ip, 20))));
  std::memcpy(ip + 10, &c, 2);
  uint8_t* tcp = ip + 20;
  tcp[0] = 5000 >> 8;
  tcp[1] = 5000 & 0xFF;
  tcp[2] = static_cast<uint8_t>(port >> 8);
  tcp[3] = static_cast<uint8_t>(port);
  for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  tcp[11] = 1;     // ack 1
  tcp[12] = 0x50;  // 20-byte header
  tcp[13] = 0x10;  // ACK
  tcp[14] = 0x10;  // window
  std::fill(tcp + 20, tcp + 20 + payload, fill);
  uint8_t pseudo[12] = {};
  std::copy(ip + 12, ip + 20, pseudo);
  pseudo[9] = IPPROTO_TCP;
  pseudo[10] = static_cast<uint8_t>((20 + payload) >> 8);
  pseudo[11] = static_cast<uint8_t>(20 + payload);
  c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(ChecksumAdd(0, pseudo), std::span(tcp, 20 + payload))));
  std::memcpy(tcp + 16, &c, 2);
  return b;
}

// Consecutive packets of one TCP flow reach the kernel as one segment (one packet in its
// count); with the packet-information header each comes alone.
TEST_P(TunSystemTest, FollowingTcpPacketsAreWrittenAsOneSegment) {
  auto dev = CreateUp();
  ASSERT_TRUE(dev) << dev.error().Text();
  auto rx = [&] {
    auto r = ns_->Exec({"cat", "/sys/class/net/qvx0/statistics/rx_packets"});
    return r ? std::strtoull(r->c_str(), nullptr, 10) : 0ULL;
  };
  const auto before = rx();
  std::vector<std::vector<uint8_t>> packets;
  for (uint32_t i = 0; i < 4; ++i) packets.push_back(TcpPacket(7777, 1 + i * 1000, 1000, static_cast<uint8_t>(i)));
  std::vector<std::span<uint8_t>> bufs(packets.begin(), packets.end());
  std::vector<base::Result<size_t>> results(bufs.size());
  (*dev)->WriteBatch(bufs, 16, results);
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(rx() - before, Offloads() ? 1u : 4u);
}

}  // namespace
}  // namespace engine::tun
