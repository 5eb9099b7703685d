// The device's bind and route listener against the kernel, in network namespaces made by the
// test: a host with two egress links and a peer behind one of them.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "engine/conn/linux_bind.h"
#include "engine/device/device.h"
#include "engine/device/fakes_test.h"
#include "engine/device/test_access.h"
#include "testing/netns/netns.h"

namespace engine::device {
namespace {

using namespace std::chrono_literals;
using testing::netns::Netns;

// Builds a peer key from n alone. Clamping clears the low bits of byte 0, so n sits in byte 1,
// where it survives and different n give different keys.
NoisePublicKey Key(uint8_t n) {
  Bytes32 b{};
  b[1] = n;
  NoisePrivateKey sk(b);
  sk.Clamp();
  return sk.PublicKey();
}

class DeviceSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = Netns::Create("dev");
    auto p = Netns::Create("peer");
    // Both results are checked before they are moved from below; a failed assertion in SetUp also
    // keeps the test body from running.
    ASSERT_TRUE(h && p);
    host_.emplace(std::move(*h));
    peer_ns_.emplace(std::move(*p));
    ASSERT_TRUE(testing::netns::AddVethPair(*host_, "l1", *peer_ns_, "p1"));
    ASSERT_TRUE(testing::netns::AddAddress(*host_, "l1", "10.1.0.1/24"));
    ASSERT_TRUE(testing::netns::AddAddress(*peer_ns_, "p1", "10.1.0.2/24"));
    ASSERT_TRUE(testing::netns::AddAddress(*peer_ns_, "p1", "10.9.9.9/32"));
    ASSERT_TRUE(testing::netns::AddLink(*host_, "l2"));
    ASSERT_TRUE(testing::netns::AddAddress(*host_, "l2", "10.2.0.1/24"));
    ASSERT_TRUE(host_->Exec({"ip", "route", "add", "10.9.9.9/32", "via", "10.1.0.2", "dev", "l1"}));
  }

  // The order matters. Close ends the state channel, which lets the consumer's loop finish;
  // joining first would wait forever. The device is then destroyed here, while checks_, which its
  // route callback writes to, still exists. device_ is null when a test failed before making one.
  void TearDown() override {
    if (device_) device_->Close();
    if (consumer_.joinable()) consumer_.join();
    device_.reset();
  }

  // A device over the real bind, made inside the host namespace so that its sockets and tasks
  // belong there.
  void MakeDevice() {
    Device::Options options{.workers = 1,
                            .on_route_checked = [this](const Peer&, bool cleared) { (void)checks_.Send(cleared); }};
    auto made = host_->RunIn([&] {
      return NewDevice(std::make_shared<testfakes::FakeTun>(), std::make_shared<conn::LinuxSocketBind>(), Logger{},
                       options);
    });
    ASSERT_TRUE(made);
    device_ = std::move(*made);
    // Drains the connection states for the device's whole life, because reports wait once that
    // channel is full. The thread holds its own copy of the channel and ends when it is closed.
    consumer_ = std::thread([ch = device_->GetPeerConnectionStateChannel()] {
      while (ch.Recv()) {}
    });
  }

  std::optional<Netns> host_;
  std::optional<Netns> peer_ns_;
  std::unique_ptr<Device> device_;
  std::thread consumer_;
  base::Channel<bool> checks_{64};
};

// Gives the peer an endpoint whose source address was learnt on l1, then changes routes and waits
// for the listener's verdict through checks_. An unrelated route must leave the source alone; a
// moved egress must clear it.
TEST_F(DeviceSystemTest, RouteChangeClearsASourceWhoseEgressMoved) {
  MakeDevice();
  auto up = host_->RunIn([&] { return device_->Up(); });
  // Two results are nested here: the outer one says whether the call ran inside the namespace, the
  // inner one is what Up itself returned.
  ASSERT_TRUE(up && *up);
  auto peer = device_->NewPeer(Key(1));
  ASSERT_TRUE(peer);

  // The peer's endpoint, learnt from a datagram it sent from 10.9.9.9 to 10.1.0.1 over l1.
  conn::LinuxSocketBind learn;
  // A second bind, apart from the device's, so that the test can receive the datagram itself. Port
  // 0 leaves the choice open, and the peer sends to the port Open reports.
  auto opened = host_->RunIn([&] { return learn.Open(0); });
  ASSERT_TRUE(opened && *opened);
  auto sent = peer_ns_->RunIn([port = (*opened)->port] {
    base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "10.9.9.9", &from.sin_addr);
    (void)::bind(s.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "10.1.0.1", &to.sin_addr);
    return ::sendto(s.Get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  });
  ASSERT_TRUE(sent);
  ASSERT_EQ(*sent, 1);
  uint8_t buf[64];
  std::shared_ptr<conn::Endpoint> ep;
  ASSERT_TRUE((*opened)->fns[0](buf, ep));
  // The source kept in an endpoint is our own address that the datagram arrived at, not the
  // sender's address.
  ASSERT_EQ(ep->SrcToString(), "10.1.0.1");
  (*peer)->SetEndpointFromPacket(ep);

  struct Case {
    const char* name;
    std::vector<std::string> command;
    bool cleared;
    const char* src_after;
  };
  const Case cases[] = {
      {"unrelated route", {"ip", "route", "add", "10.3.0.0/24", "dev", "l2"}, false, "10.1.0.1"},
      {"egress moves", {"ip", "route", "replace", "10.9.9.9/32", "via", "10.2.0.2", "dev", "l2"}, true, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(host_->Exec(c.command));
    // Earlier passes may still answer; the first answer that matches this case ends the wait.
    bool seen = false;
    // Reads at most 16 answers and waits up to 5 s for each, so a listener that stays silent or
    // keeps giving the other answer fails the test instead of hanging it.
    for (int i = 0; i < 16 && !seen; ++i) {
      auto got = checks_.RecvFor(5s);
      ASSERT_TRUE(got.has_value());
      seen = *got == c.cleared;
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(TestAccess::EndpointSrc(**peer), c.src_after);
  }
}

TEST_F(DeviceSystemTest, PortInUseKeepsTheDeviceDown) {
  // Binds to port 0, then asks the kernel which port it picked. The socket is returned along with
  // the number because the port stays taken just as long as the descriptor is open.
  auto holder = host_->RunIn([] {
    base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    (void)::bind(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(s.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    return std::pair{std::move(s), ntohs(sa.sin_port)};
  });
  ASSERT_TRUE(holder);
  MakeDevice();
  ASSERT_TRUE(device_->SetListenPort(holder->second));  // only stored while Down
  auto up = host_->RunIn([&] { return device_->Up(); });
  ASSERT_TRUE(up);
  ASSERT_FALSE(*up);
  EXPECT_EQ(base::ErrnoOf(up->error()), EADDRINUSE);
  EXPECT_EQ(device_->State(), DeviceState::Down);
  // The failed open leaves 0 in place of the held port. That is why the second Up below can
  // succeed while holder still has its socket.
  EXPECT_EQ(device_->ListenPort(), 0);
  EXPECT_FALSE(TestAccess::RouteListenerRunning(*device_));

  // A free port then works, and the route listener runs with the sockets.
  auto again = host_->RunIn([&] { return device_->Up(); });
  ASSERT_TRUE(again && *again);
  EXPECT_NE(device_->ListenPort(), 0);
  EXPECT_TRUE(TestAccess::RouteListenerRunning(*device_));
}

}  // namespace
}  // namespace engine::device
