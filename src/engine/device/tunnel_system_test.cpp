// Two engines talking WireGuard to each other through a routing namespace, configured over the
// configuration protocol: traffic through the tunnel, the sizes of what goes on the wire, and
// the handshake cycle against a peer that never answers.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "testing/enginehost/tunnel.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::enginehost::Process;
using testing::enginehost::Tunnel;
using testing::enginehost::UapiRequest;

// Reads datagrams from a socket made in a test namespace until stopped; keeps each one's
// arrival time and size.
class Recorder {
 public:
  struct Datagram {
    Steady::time_point at;
    size_t size;       // UDP payload
    uint32_t src = 0;  // IPv4 source, network order (sniffer only)
  };

  // fd: a UDP socket (payloads) or an AF_PACKET socket of IPv4 frames (UDP payloads parsed).
  Recorder(base::UniqueFd fd, bool sniffer) : fd_(std::move(fd)), sniffer_(sniffer) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Recorder() {
    stop_ = true;
    thread_.join();
  }

  std::vector<Datagram> Take() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  // Waits until n datagrams were seen or timeout passed.
  std::vector<Datagram> WaitForCount(size_t n, Steady::duration timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return seen_.size() >= n; });
    return seen_;
  }

  // Waits until some datagram matches or timeout passed.
  bool WaitForMatch(const std::function<bool(const Datagram&)>& match, Steady::duration timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return std::any_of(seen_.begin(), seen_.end(), match); });
  }

 private:
  void Run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      Datagram d{Steady::now(), static_cast<size_t>(n)};
      if (sniffer_) {
        if (n < 28 || (buf[0] >> 4) != 4 || buf[9] != IPPROTO_UDP) continue;
        size_t ihl = (buf[0] & 15) * 4;
        std::memcpy(&d.src, buf.data() + 12, 4);
        d.size = static_cast<size_t>(buf[ihl + 4] << 8 | buf[ihl + 5]) - 8;
      }
      std::lock_guard lk(mu_);
      seen_.push_back(d);
      cv_.notify_all();
    }
  }

  base::UniqueFd fd_;
  bool sniffer_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Datagram> seen_;
  std::thread thread_;
};

uint32_t Addr(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a.s_addr;
}

bool Ping(testing::netns::Netns& ns, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"ping", "-c", "1", "-W", "2", "-q"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("10.200.0.2");
  auto r = ns.ExecCommand(argv);
  return r && r->status == 0;
}

// The first ping may be spent on the handshake.
bool PingUntilAnswered(testing::netns::Netns& ns, const std::vector<std::string>& extra = {}) {
  for (int i = 0; i < 5; ++i) {
    if (Ping(ns, extra)) return true;
  }
  return false;
}

// Both TUN formats carry traffic, and each talks to the other: the format is the host's
// business, not the wire's.
TEST(Tunnel, PingAndTcpTransfer) {
  struct Case {
    const char* name;
    bool offloads_a;
    bool offloads_b;
  };
  for (const Case& c : {Case{"offloads on both sides", true, true}, Case{"plain packets on A", false, true}}) {
    SCOPED_TRACE(c.name);
    auto t = Tunnel::Create({.offloads_a = c.offloads_a, .offloads_b = c.offloads_b});
    ASSERT_TRUE(t) << t.error().Text();
    ASSERT_TRUE((*t)->Configure());
    ASSERT_TRUE(PingUntilAnswered((*t)->a()));

    // The initiator reports the handshake as it goes.
    auto& a = (*t)->engine_a();
    EXPECT_EQ(a.WaitFor("state", 5s), "state 1 " + (*t)->public_b());
    EXPECT_EQ(a.WaitFor("state", 5s), "state 2 " + (*t)->public_b());

    // Both directions: data one way, then the other.
    for (bool reverse : {false, true}) {
      auto server = Process::Start(
          {"ip", "netns", "exec", (*t)->b().name(), "iperf3", "-s", "-1", "-B", "10.200.0.2", "--forceflush"});
      ASSERT_TRUE(server);
      ASSERT_TRUE((*server)->WaitFor("Server listening", 10s));
      std::vector<std::string> argv = {"iperf3", "-c", "10.200.0.2", "-t", "1", "-f", "m"};
      if (reverse) argv.push_back("-R");
      auto client = (*t)->a().ExecCommand(argv);
      ASSERT_TRUE(client);
      EXPECT_EQ(client->status, 0) << client->out << client->err;
      EXPECT_NE(client->out.find("receiver"), std::string::npos) << client->out;
    }

    auto dump = UapiRequest((*t)->uapi_a(), "get=1\n\n");
    ASSERT_TRUE(dump);
    EXPECT_NE(dump->find("endpoint=10.0.2.2:51820\n"), std::string::npos) << *dump;
    EXPECT_EQ(dump->find("last_handshake_time_sec=0\n"), std::string::npos) << *dump;
    EXPECT_EQ(dump->find("rx_bytes=0\n"), std::string::npos) << *dump;
    EXPECT_EQ(dump->find("tx_bytes=0\n"), std::string::npos) << *dump;
    EXPECT_TRUE(dump->ends_with("errno=0\n\n"));
  }
}

TEST(Tunnel, WireSizes) {
  auto t = Tunnel::Create();
  ASSERT_TRUE(t) << t.error().Text();
  // Everything between the two sides crosses the router's first link.
  auto sock = (*t)->r().RunIn([] {
    base::UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = static_cast<int>(if_nametoindex("r1"));
    if (fd && ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) fd.Reset();
    return fd;
  });
  ASSERT_TRUE(sock && sock->IsValid());
  Recorder wire(std::move(*sock), true);
  ASSERT_TRUE((*t)->Configure());
  ASSERT_TRUE(PingUntilAnswered((*t)->a()));

  const uint32_t from_a = Addr("10.0.1.2");
  auto sent_by_a = [&](size_t size, Steady::duration wait) {
    return wire.WaitForMatch([&](const Recorder::Datagram& d) { return d.src == from_a && d.size == size; }, wait);
  };
  EXPECT_TRUE(sent_by_a(148, 1s)) << "handshake initiation";

  // Turning on the persistent keepalive sends one at once.
  ASSERT_EQ(UapiRequest((*t)->uapi_a(),
                        "set=1\npublic_key=" + (*t)->public_b_hex() + "\npersistent_keepalive_interval=1\n\n"),
            "errno=0\n\n");
  EXPECT_TRUE(sent_by_a(32, 2s)) << "keepalive";
  ASSERT_EQ(UapiRequest((*t)->uapi_a(),
                        "set=1\npublic_key=" + (*t)->public_b_hex() + "\npersistent_keepalive_interval=0\n\n"),
            "errno=0\n\n");

  // A 1400-byte IP packet: 1372 bytes of ICMP data.
  const std::vector<std::string> big = {"-s", "1372", "-M", "dont"};
  ASSERT_TRUE(PingUntilAnswered((*t)->a(), big));
  EXPECT_TRUE(sent_by_a(16 + 1408 + 16, 1s)) << "1400-byte packet at MTU 1420 padded to 1408";
  ASSERT_TRUE((*t)->a().Exec({"ip", "link", "set", "wg0", "mtu", "1405"}));
  // The device learns the new MTU from a link event; ping until a packet shows it.
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    (void)Ping((*t)->a(), big);
    seen = sent_by_a(16 + 1405 + 16, 200ms);
  }
  EXPECT_TRUE(seen) << "1400-byte packet at MTU 1405 padded to 1405";
  // Every transport message is padded to a multiple of 16 unless the MTU cut it.
  for (auto& d : wire.Take()) {
    if (d.src != from_a || d.size == 148) continue;
    EXPECT_TRUE((d.size - 32) % 16 == 0 || d.size == 1437) << d.size;
  }
}

TEST(Tunnel, UnansweredHandshakeGivesUpAfterFiveInitiations) {
  auto t = Tunnel::Create({.start_b = false});
  ASSERT_TRUE(t) << t.error().Text();
  // Initiations arrive at B's address, where nothing answers them.
  auto sock = (*t)->b().RunIn([] {
    base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(51820);
    if (fd && ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) fd.Reset();
    return fd;
  });
  ASSERT_TRUE(sock && sock->IsValid());
  Recorder far(std::move(*sock), false);
  ASSERT_TRUE((*t)->Configure());

  // Traffic runs through the whole cycle and past it.
  auto ping =
      Process::Start({"ip", "netns", "exec", (*t)->a().name(), "ping", "-q", "-i", "0.2", "-w", "28", "10.200.0.2"});
  ASSERT_TRUE(ping);
  auto& a = (*t)->engine_a();
  ASSERT_EQ(a.WaitFor("state", 5s), "state 1 " + (*t)->public_b());
  ASSERT_EQ(a.WaitFor("state", 28s), "state 4 " + (*t)->public_b());
  const auto gave_up = Steady::now();

  // The protocol spaces initiations 5 s plus up to 1/3 s of jitter apart, so the cycle lasts
  // 25 s to 26.7 s; a busy test machine may add some scheduling delay on top.
  constexpr auto kSchedulingSlack = 400ms;
  auto initiations = far.Take();
  ASSERT_EQ(initiations.size(), 5u);
  for (size_t i = 1; i < initiations.size(); ++i) {
    auto gap = initiations[i].at - initiations[i - 1].at;
    EXPECT_GE(gap, 4950ms) << i;
    EXPECT_LE(gap, 5334ms + kSchedulingSlack) << i;
  }
  auto cycle = gave_up - initiations[0].at;
  EXPECT_GE(cycle, 25s);
  EXPECT_LE(cycle, 26700ms + kSchedulingSlack);

  // The next packet after the give-up starts a new cycle at once.
  auto after = far.WaitForCount(6, 2s);
  ASSERT_EQ(after.size(), 6u);
  EXPECT_LE(after[5].at - gave_up, 1s);
  EXPECT_EQ(a.WaitFor("state", 2s), "state 1 " + (*t)->public_b());
  for (auto& d : after) EXPECT_EQ(d.size, 148u);
}

}  // namespace
