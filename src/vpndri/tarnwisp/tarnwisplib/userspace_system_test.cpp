// The userspace device against an answering engine, both in this process, which has a network
// namespace of its own for the whole run: the engines' tasks run on the shared runtime's workers,
// and a worker stays in the namespace of the thread that started it, so per-test namespaces
// entered by one thread would leave some tasks (and the sockets they open) outside.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "engine/conn/linux_bind.h"
#include "engine/device/device.h"
#include "vpndri/tarnwisp/tarnwisplib/rtnl.h"
#include "vpndri/tarnwisp/tarnwisplib/userspace.h"

namespace vpndri::tarnwisp::tarnwisplib {
namespace {

using engine::device::ConnectionState;
using namespace std::chrono_literals;

int Threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Moves the process into a new network namespace with its loopback up, while it still has one
// thread (so every thread it starts later is there too).
class OwnNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) return;
    if (Threads() != 1) {
      error = "the process has more than one thread before it could move";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      error = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (auto r = SetLinkUp("lo"); !r) error = r.error().Text();
    ready = error.empty();
  }
  bool ready = false;
  std::string error;  // empty without root: the tests skip
};
OwnNamespace* const kNamespace = static_cast<OwnNamespace*>(::testing::AddGlobalTestEnvironment(new OwnNamespace));

// The client's key, and the answering side's.
constexpr std::string_view kClientKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
constexpr std::string_view kClientKeyHex = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
constexpr std::string_view kGatewayKeyHex = "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40";

// A handshake that is over before Connect returns (a short path, a busy caller) still reaches
// the peer's channel: the engine reports each state once, so a Connected that went to no
// channel is never sent again and the tunnel would stay "connecting" although it is up. Connect
// is held, once the engine has the peer, until the answering side has the client's first
// keepalive, which the client sends on the answer just before it reports Connected.
TEST(Userspace, AHandshakeDoneBeforeConnectReturnsIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace)";
  ASSERT_TRUE(kNamespace->ready) << kNamespace->error;
  engine::device::NoisePrivateKey client_key, gateway_key;
  ASSERT_TRUE(client_key.FromHex(kClientKeyHex));
  ASSERT_TRUE(gateway_key.FromHex(kGatewayKeyHex));

  base::Channel<std::monostate> keepalive(1);
  engine::device::Logger log;
  log.verbose = [keepalive](std::string_view line) {
    if (line.find("Receiving keepalive packet") != std::string_view::npos) keepalive.TrySend({});
  };
  auto tun = CreateConfiguredTunnel("gw0", *base::ParsePrefix("10.6.12.1/24"), 1420);
  ASSERT_TRUE(tun) << tun.error().Text();
  auto gateway = engine::device::NewDevice(*tun, std::make_shared<engine::conn::LinuxSocketBind>(), log);
  ASSERT_TRUE(gateway->IpcSet(fmt::format("private_key={}\nlisten_port=51821\npublic_key={}\nallowed_ip=10.6.12.2/32\n",
                                          kGatewayKeyHex, client_key.PublicKey().ToHex())));

  bool held = false;
  Options options;
  options.peer_configured = [&] {
    held = true;
    EXPECT_TRUE(keepalive.RecvFor(20s)) << "the answering side saw no handshake";
  };
  DeviceConfig config;
  config.PrivKey = std::string(kClientKey);
  config.Address = *base::ParsePrefix("10.6.12.2/32");
  config.FWMark = 51820;
  config.MTU = 1400;
  auto dev = CreateUserspaceDevice("qvx", config, options);
  ASSERT_TRUE(dev) << dev.error().Text();
  PeerConfig peer;
  peer.PubKey = gateway_key.PublicKey().ToBase64();
  peer.Endpoint = base::IPAddrPort(base::IPAddr::From4(127, 0, 0, 1), 51821);
  peer.AllowedIPs = {*base::ParsePrefix("10.6.12.1/32")};
  peer.PersistentKeepaliveInterval = 25;
  auto p = (*dev)->Connect(peer);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(held);

  std::vector<ConnectionState> seen;
  auto events = (*p)->Events();
  while (seen.empty() || seen.back() != ConnectionState::Connected) {
    auto s = events.RecvFor(20s);
    if (!s) break;
    seen.push_back(s->State);
  }
  EXPECT_EQ(seen, (std::vector{ConnectionState::Connecting, ConnectionState::Connected}));

  EXPECT_TRUE((*p)->Disconnect());
  EXPECT_TRUE((*dev)->Close());
  gateway->Close();
}

}  // namespace
}  // namespace vpndri::tarnwisp::tarnwisplib
