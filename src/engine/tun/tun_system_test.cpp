// The TUN device against the kernel, inside a network namespace made by the test (IPv6 off, so
// the kernel sends no packets and link messages of its own).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "engine/rwcancel/rwcancel.h"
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

class TunSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = Netns::Create("tun");
    ASSERT_TRUE(ns);
    ns_.emplace(std::move(*ns));
    ASSERT_TRUE(ns_->Exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"}));
  }

  base::Result<std::unique_ptr<Device>> Create(std::string_view name, int mtu) {
    auto r = ns_->RunIn([&] { return CreateTUN(name, mtu, Options{.clock = &clock_}); });
    if (!r) return base::Fail(r.error());
    return std::move(*r);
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

  fakeclock::FakeClock clock_;
  std::optional<Netns> ns_;
};

TEST_F(TunSystemTest, EventsFollowTheLinkWithOneProbeReportPerChange) {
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

TEST_F(TunSystemTest, MtuIsSetOrRefusedWithNothingLeftBehind) {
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

TEST_F(TunSystemTest, NameOfFifteenBytesIsKept) {
  auto dev = Create("qvx456789abcdef", 1420);
  ASSERT_TRUE(dev) << dev.error().Text();
  auto name = (*dev)->Name();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "qvx456789abcdef");
}

TEST_F(TunSystemTest, PacketsCarryTheirInformationHeader) {
  auto dev = Create("qvx0", 1420);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", "10.9.0.1/24", "dev", "qvx0"}));
  ASSERT_TRUE(ns_->Exec({"ip", "link", "set", "qvx0", "up"}));

  // 20 bytes IPv4, 8 UDP, 32 payload.
  auto sent = ns_->RunIn([] {
    base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.9.0.2", &to.sin_addr);
    char payload[32] = {};
    return ::sendto(s.Get(), payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  });
  ASSERT_TRUE(sent);
  ASSERT_EQ(*sent, 32);
  std::vector<uint8_t> buf(65535);
  auto n = (*dev)->Read(buf, 16);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 60u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 12, buf.begin() + 16), (std::vector<uint8_t>{0, 0, 0x08, 0x00}));
  EXPECT_EQ(buf[16] >> 4, 4);

  std::vector<uint8_t> out(16 + 40, 0);
  out[16] = 0x60;  // IPv6, no payload, no next header
  out[16 + 6] = 59;
  out[16 + 7] = 64;
  auto w = (*dev)->Write(out, 16);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, 44u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.begin() + 16), (std::vector<uint8_t>{0, 0, 0x86, 0xDD}));
}

TEST_F(TunSystemTest, CloseWakesTheReaderAndEndsEveryCall) {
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
  EXPECT_TRUE(d.Close());
}

}  // namespace
}  // namespace engine::tun
