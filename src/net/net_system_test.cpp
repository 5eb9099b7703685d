// The monitor against the kernel in a namespace of the test's own. Only virtual pairs can be made
// here, so the test lets that link kind qualify.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/scope_guard.h"
#include "net/net.h"
#include "testing/eventlog/eventlog.h"
#include "testing/netns/netns.h"

namespace net {
namespace {

using testing::netns::Netns;

TEST(NetSystem, FollowsRouteAndLinkChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto ns = Netns::Create("netmon");
  ASSERT_TRUE(ns);
  ASSERT_TRUE(testing::netns::AddLink(*ns, "uplink0"));
  // The pair's other end stays in the namespace; without IPv6 it gets no link-local route, so it
  // never competes with uplink0 for the active link.
  ASSERT_TRUE(ns->Exec({"sysctl", "-q", "-w", "net.ipv6.conf.uplink0p.disable_ipv6=1"}));
  ASSERT_TRUE(testing::netns::AddAddress(*ns, "uplink0", "10.20.0.1/24"));

  event::Events bus(base::Background(), logging::Nop());
  testing::eventlog::EventLog log(bus, {event::kNetworkInterfaceChanged, event::kWifiSSIDChanged});
  core::data::State state;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Net n(bus, logging::Nop(), Options{.extra_kinds = {"veth"}});
  // Ends the listener before the monitor is destroyed, also when an assertion returns early.
  base::ScopeGuard cancel_on_exit([cancel] { cancel(); });

  // The link has a route of its own (the connected /24) and is up: it is the active link.
  auto done = ns->RunIn([&] { return n.ListenNetworkEvents(ctx, state, logging::Nop()); });
  ASSERT_TRUE(done);
  EXPECT_EQ(state.NetworkStatus().Interface, "uplink0");
  EXPECT_EQ(state.NetworkStatus().ConnType, core::kNetworkWired);
  EXPECT_EQ(log.TakeNames(), (std::vector<event::Type>{event::kNetworkInterfaceChanged, event::kWifiSSIDChanged}));
  auto priv = ns->RunIn([&] { return n.LocalNetworkIP4Private(); });
  ASSERT_TRUE(priv && *priv);
  EXPECT_TRUE(**priv);

  // A carrier-grade NAT address beside it is not a private one; the link stays the same, so no
  // event follows the route it adds.
  ASSERT_TRUE(testing::netns::AddAddress(*ns, "uplink0", "100.64.0.1/24"));
  priv = ns->RunIn([&] { return n.LocalNetworkIP4Private(); });
  ASSERT_TRUE(priv && *priv);
  EXPECT_FALSE(**priv);

  // The link goes down: its routes go, no link is active, both events follow.
  ASSERT_TRUE(ns->Exec({"ip", "link", "set", "uplink0", "down"}));
  auto e = log.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type(), event::kNetworkInterfaceChanged);
  e = log.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type(), event::kWifiSSIDChanged);
  EXPECT_EQ(state.NetworkStatus().Interface, "");

  cancel();
  EXPECT_FALSE((*done).Recv());
}

}  // namespace
}  // namespace net
