// The userspace device and the routing hooks against the kernel, in a namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/netns/netns.h"
#include "vpndri/tarnwisp/tarnwisplib/rtnl.h"
#include "vpndri/tarnwisp/tarnwisplib/userspace.h"

namespace vpndri::tarnwisp::tarnwisplib {
namespace {

using testing::netns::Netns;

DeviceConfig Config() {
  DeviceConfig c;
  c.PrivKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  c.Address = *base::ParsePrefix("10.6.12.2/32");
  c.FWMark = 51820;
  c.MTU = 1400;
  return c;
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Exec(const Netns& ns, std::vector<std::string> argv) {
  auto out = ns.Exec(std::move(argv));
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : std::string();
}

class TarnwispLib : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = Netns::Create("wglib");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_.emplace(std::move(*ns));
  }
  // Builds a device in the namespace: the interface, and the threads the device starts itself,
  // are there. Its tasks on the shared runtime may run on a worker that an earlier test started
  // in its own namespace; nothing here needs their sockets (userspace_system_test.cpp does).
  std::unique_ptr<Userspace> Build() {
    auto dev = ns_->RunIn([] { return CreateUserspaceDevice("qvx", Config()); });
    EXPECT_TRUE(dev);
    if (!dev || !*dev) {
      ADD_FAILURE() << (dev ? dev->error().Text() : dev.error().Text());
      return nullptr;
    }
    return std::move(**dev);
  }
  void Close(std::unique_ptr<Userspace> dev) {
    auto r = ns_->RunIn([&] { return dev->Close(); });
    ASSERT_TRUE(r && *r);
    dev.reset();
  }
  std::optional<Netns> ns_;
};

TEST_F(TarnwispLib, BuildsTheInterfaceUpWithItsAddress) {
  auto dev = Build();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->Name(), "qvx0");
  std::string addr = Exec(*ns_, {"ip", "-4", "addr", "show", "dev", "qvx0"});
  EXPECT_NE(addr.find("inet 10.6.12.2/32"), std::string::npos) << addr;
  EXPECT_NE(addr.find("mtu 1400"), std::string::npos) << addr;
  EXPECT_NE(addr.find(",UP"), std::string::npos) << addr;
  // Never configured: closing it opens no stream and succeeds.
  Close(std::move(dev));
  EXPECT_FALSE(ns_->Exec({"ip", "link", "show", "qvx0"}));
}

TEST_F(TarnwispLib, TakesTheNextNameAndFailsWhenAllFiftyExist) {
  Exec(*ns_, {"ip", "tuntap", "add", "qvx0", "mode", "tun"});
  auto dev = Build();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->Name(), "qvx1");
  Close(std::move(dev));

  std::string batch;
  for (int i = 1; i < 50; ++i) batch += "tuntap add qvx" + std::to_string(i) + " mode tun\n";
  std::string path = ::testing::TempDir() + "/qvx-batch";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(batch.c_str(), f);
  std::fclose(f);
  Exec(*ns_, {"ip", "-batch", path});
  auto none = ns_->RunIn([] { return CreateUserspaceDevice("qvx", Config()); });
  ASSERT_TRUE(none);
  ASSERT_FALSE(*none);
  EXPECT_EQ(none->error().Text(), "could not find a suitable interface name");
}

TEST_F(TarnwispLib, RoutesOnceAndUnroutesEveryCopy) {
  auto dev = Build();
  ASSERT_TRUE(dev);
  // A copy of the mark rule left by an earlier connection that was never un-routed.
  Exec(*ns_, {"ip", "rule", "add", "not", "fwmark", "51820", "table", "51820"});
  for (int i = 0; i < 3; ++i) {
    auto r = ns_->RunIn([&] { return FWMarkRouting.Route(*dev, PeerConfig{}); });
    ASSERT_TRUE(r && *r) << (r ? r->error().Text() : r.error().Text());
  }
  std::string rules = Exec(*ns_, {"ip", "-4", "rule", "show"});
  EXPECT_EQ(Count(rules, "not from all fwmark 0xca6c lookup 51820"), 1u) << rules;
  EXPECT_EQ(Count(rules, "from all lookup main suppress_prefixlength 0"), 1u) << rules;
  std::string routes = Exec(*ns_, {"ip", "-4", "route", "show", "table", "51820"});
  EXPECT_EQ(routes, "default dev qvx0 \n");

  // A second stale copy of each, then one un-route removes them all.
  Exec(*ns_, {"ip", "rule", "add", "not", "fwmark", "51820", "table", "51820"});
  Exec(*ns_, {"ip", "rule", "add", "table", "main", "suppress_prefixlength", "0"});
  auto r = ns_->RunIn([&] { return FWMarkRouting.Unroute(*dev, PeerConfig{}); });
  ASSERT_TRUE(r && *r) << (r ? r->error().Text() : r.error().Text());
  rules = Exec(*ns_, {"ip", "-4", "rule", "show"});
  EXPECT_EQ(Count(rules, "51820"), 0u) << rules;
  EXPECT_EQ(Count(rules, "suppress_prefixlength"), 0u) << rules;
  EXPECT_EQ(Exec(*ns_, {"ip", "-4", "route", "show", "table", "51820"}), "");

  // Nothing to remove: both rule loops end at once, the route deletion fails.
  r = ns_->RunIn([&] { return FWMarkRouting.Unroute(*dev, PeerConfig{}); });
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(base::ErrnoOf(r->error()), ESRCH) << r->error().Text();
  EXPECT_EQ(r->error().Text(), "delete the tunnel's default route: No such process");
  Close(std::move(dev));
}

TEST_F(TarnwispLib, PeerStatesEndWithDisconnectedAfterRemoval) {
  auto dev = Build();
  ASSERT_TRUE(dev);
  PeerConfig peer;
  peer.PubKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
  peer.Endpoint = base::IPAddrPort(base::IPAddr::From4(10, 99, 0, 1), 51820);
  peer.AllowedIPs = {*base::ParsePrefix("0.0.0.0/0")};
  auto p = ns_->RunIn([&] { return dev->Connect(peer); });
  ASSERT_TRUE(p && *p) << (p ? p->error().Text() : p.error().Text());
  auto events = (**p)->Events();
  auto r = ns_->RunIn([&] { return (**p)->Disconnect(); });
  ASSERT_TRUE(r && *r) << (r ? r->error().Text() : r.error().Text());
  std::optional<PeerConnectionState> last;
  int n = 0;
  while (auto s = events.Recv()) {
    last = s;
    ASSERT_LT(++n, 10);
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->State, engine::device::ConnectionState::Disconnected);
  EXPECT_EQ(last->Static, peer.PubKey);
  Close(std::move(dev));
}

TEST_F(TarnwispLib, AFailedConfigurationStaysTheAnswer) {
  DeviceConfig bad = Config();
  bad.PrivKey = "%%%%";
  auto dev = ns_->RunIn([&] { return CreateUserspaceDevice("qvx", bad); });
  ASSERT_TRUE(dev && *dev);
  auto& d = **dev;
  for (int i = 0; i < 2; ++i) {
    auto p = ns_->RunIn([&] { return d->Connect(PeerConfig{}); });
    ASSERT_TRUE(p);
    ASSERT_FALSE(*p);
    EXPECT_EQ(p->error().Text(), "failed to configure [device_privkey]: illegal base64 data at input byte 0");
  }
  // The engine's handler saw an unfinished request; closing still ends both tasks.
  auto r = ns_->RunIn([&] { return d->Close(); });
  ASSERT_TRUE(r && *r);
}

TEST_F(TarnwispLib, KernelModeLeavesNothingWhereTheKernelHasNoWireGuard) {
  auto m = ns_->RunIn([] { return NewManager(Mode::Kernel, Config(), FWMarkRouting); });
  ASSERT_TRUE(m);
  if (*m) {
    // A kernel with the module: the link exists until the manager closes it.
    EXPECT_TRUE(ns_->Exec({"ip", "link", "show", "qvx0"}));
    auto r = ns_->RunIn([&] { return (**m)->Close(); });
    ASSERT_TRUE(r && *r);
  }
  EXPECT_FALSE(ns_->Exec({"ip", "link", "show", "qvx0"}));
}

}  // namespace
}  // namespace vpndri::tarnwisp::tarnwisplib
