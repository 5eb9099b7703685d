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
  // Two links, a cable (uplink0) and a Wi-Fi-like one (uplink1). The pairs' other ends stay in the
  // namespace. Without IPv6 a link gets no link-local route, and its IPv4 routes go without a
  // route message when it goes down, so only the link's own message can tell.
  for (const char* link : {"uplink0", "uplink1"}) {
    ASSERT_TRUE(testing::netns::AddLink(*ns, link));
    for (const std::string& name : {std::string(link), std::string(link) + "p"}) {
      ASSERT_TRUE(ns->Exec({"sysctl", "-q", "-w", "net.ipv6.conf." + name + ".disable_ipv6=1"}));
    }
  }
  ASSERT_TRUE(testing::netns::AddAddress(*ns, "uplink0", "10.20.0.1/24"));
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", "default", "via", "10.20.0.254", "dev", "uplink0", "metric", "100"}));

  event::Events bus(base::Background(), logging::Nop());
  testing::eventlog::EventLog log(bus, {event::kNetworkInterfaceChanged, event::kWifiSSIDChanged});
  core::data::State state;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Net n(bus, logging::Nop(), Options{.extra_kinds = {"veth"}});
  // Ends the listener before the monitor is destroyed, also when an assertion returns early.
  base::ScopeGuard cancel_on_exit([cancel] { cancel(); });

  // The link of the default route is the active link.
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

  // The second link joins with its subnet and a default route of higher metric: still uplink0.
  ASSERT_TRUE(testing::netns::AddAddress(*ns, "uplink1", "10.30.0.1/24"));
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", "default", "via", "10.30.0.254", "dev", "uplink1", "metric", "600"}));
  auto active = ns->RunIn([&] { return n.ActiveLink(); });
  ASSERT_TRUE(active && *active) << (active ? (*active).error().Text() : active.error().Text());
  EXPECT_EQ((**active).name, "uplink0");

  // uplink0 goes down (undocked): its routes go without a word, uplink1 is the active link at once.
  ASSERT_TRUE(ns->Exec({"ip", "link", "set", "uplink0", "down"}));
  auto e = log.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type(), event::kNetworkInterfaceChanged);
  EXPECT_EQ(state.NetworkStatus().Interface, "uplink1");

  // uplink1 goes down too: no link is active, both events follow.
  ASSERT_TRUE(ns->Exec({"ip", "link", "set", "uplink1", "down"}));
  e = log.Next();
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
