/*
 * Tests how the active link is chosen, what status a link is given and which events the listener
 * emits, without touching the kernel. Tests that need a host fill the fake's tables, pass it to a
 * Net through its options and compare the answers; the route choice and the element parser are
 * called directly with plain values. Only the listener test edits the tables while a listener is
 * running, so it changes them under the fake's mutex and then sends on its channel to wake the
 * listener.
 */
#include "net/net.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "net/wifi_ie.h"
#include "testing/eventlog/eventlog.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// Each table getter locks mu and returns a copy, so a test can edit the tables while a listener
// reads them. Two getter calls are two separate snapshots: an edit can fall between them.
class FakeHost final : public Host {
 public:
  base::Result<std::vector<Link>> Links() override {
    std::lock_guard lk(mu);
    return links;
  }
  base::Result<std::vector<Route>> Routes() override {
    std::lock_guard lk(mu);
    return routes;
  }
  // operator[] adds an empty list for an unknown index, so a link without addresses reads as
  // success with no addresses, not as an error.
  base::Result<std::vector<base::IPAddr>> Addrs4(int index) override {
    std::lock_guard lk(mu);
    return addrs[index];
  }
  base::Result<std::string> Wireless() override {
    std::lock_guard lk(mu);
    return wireless;
  }
  // An unknown name is a success holding nothing, as with WifiSSID. An empty string would instead
  // mean a Wi-Fi interface that is not associated.
  base::Result<std::optional<std::string>> SSID(const std::string& name) override {
    std::lock_guard lk(mu);
    auto it = ssids.find(name);
    if (it == ssids.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  class Watch final : public RouteWatch {
   public:
    explicit Watch(base::Channel<bool> c) : c_(std::move(c)) {}
    // The value received is ignored: its arrival is the change. A receive that yields nothing
    // returns false, which is how a cancelled context ends the watch.
    bool Next(const base::Context& ctx) override { return c_.Recv(ctx).has_value(); }
    base::Channel<bool> c_;
  };
  // The watch gets its own copy of the channel handle, and the tests depend on a send on
  // host->changes reaching that copy.
  base::Result<std::unique_ptr<RouteWatch>> WatchRoutes() override {
    return std::unique_ptr<RouteWatch>(std::make_unique<Watch>(changes));
  }

  std::mutex mu;
  std::vector<Link> links;
  std::vector<Route> routes;
  std::map<int, std::vector<base::IPAddr>> addrs;
  // Just the two header lines, so no interface is wireless until a test appends a row for it.
  std::string wireless = "Inter-| sta-|   Quality\n face | tus | link level noise\n";
  std::map<std::string, std::string> ssids;
  // Capacity 0: a send completes only when a receiver takes the value. The listener test uses this
  // to know how far the listener has got, and a buffer would break that.
  base::Channel<bool> changes{0};
};

// oper_state 6 is the kernel's IF_OPER_UP; the tests write 2, IF_OPER_DOWN, to take a link down.
// The default empty kind stands for a physical adapter here.
Link Up(int index, std::string name, std::string kind = "") {
  return Link{.kind = std::move(kind), .index = index, .name = std::move(name), .mtu = 1500, .oper_state = 6};
}

// dst must be a valid prefix literal, because the parse result is dereferenced unchecked.
Route Via(int oif, const char* dst, uint32_t metric) { return Route{oif, *base::ParsePrefix(dst), metric}; }
Route Default(int oif, uint32_t metric) { return Via(oif, "0.0.0.0/0", metric); }

TEST(ActiveLink, TheLinkOfTheRouteTheHostWouldUse) {
  struct Case {
    const char* name;
    std::vector<Link> links;
    std::vector<Route> routes;
    const char* server;  // the connected tunnel's server, or nullptr
    std::string want;    // "" for none
  };
  // Routes refer to links by these indexes: 2 is eth0, 3 wlan0, 5 veth0, 6 bond0 and 7 tun0.
  const Link eth0 = Up(2, "eth0");
  const Link wlan0 = Up(3, "wlan0");
  Link eth0_down = eth0;
  eth0_down.oper_state = 2;
  Link wlan0_down = wlan0;
  wlan0_down.oper_state = 2;
  const Link veth0 = Up(5, "veth0", "veth");
  const Link bond0 = Up(6, "bond0", "bond");
  const Link tun0 = Up(7, "tun0", "tun");
  const auto subnet = [](int oif) { return Via(oif, "192.168.8.0/24", 600); };
  const std::vector<Case> cases = {
      // Docked with Wi-Fi joined: the lower metric wins whatever the kernel's order.
      {"two defaults, the cable's metric lower", {eth0, wlan0}, {Default(2, 100), Default(3, 600)}, nullptr, "eth0"},
      {"the same listed the other way", {wlan0, eth0}, {Default(3, 600), Default(2, 100)}, nullptr, "eth0"},
      {"the Wi-Fi's metric lower", {eth0, wlan0}, {Default(2, 100), Default(3, 50)}, nullptr, "wlan0"},
      {"equal metrics: the route listed first", {eth0, wlan0}, {Default(3, 100), Default(2, 100)}, nullptr, "wlan0"},
      {"the default route on the Wi-Fi only", {eth0, wlan0}, {subnet(2), Default(3, 600)}, nullptr, "wlan0"},
      {"a joined link with a subnet route only", {eth0, wlan0}, {Default(2, 100), subnet(3)}, nullptr, "eth0"},
      {"subnet routes only", {eth0, wlan0}, {subnet(2), subnet(3)}, nullptr, ""},
      {"the cable down (undocked)", {eth0_down, wlan0}, {Default(2, 100), Default(3, 600)}, nullptr, "wlan0"},
      {"both down", {eth0_down, wlan0_down}, {Default(2, 100), Default(3, 600)}, nullptr, ""},
      {"metric 2^32-1 does not count", {eth0, wlan0}, {Default(2, 4294967295u), Default(3, 600)}, nullptr, "wlan0"},
      {"metric 2^31-1 does not count", {eth0}, {Default(2, 2147483647u)}, nullptr, ""},
      {"virtual pairs never carry it", {eth0, veth0}, {Default(2, 100), Default(5, 0)}, nullptr, "eth0"},
      {"bonds do", {eth0, bond0}, {Default(2, 100), Default(6, 0)}, nullptr, "bond0"},
      {"IPv6 default only", {eth0, wlan0}, {subnet(2), Via(3, "::/0", 600)}, nullptr, "wlan0"},
      {"IPv4 before IPv6", {eth0, wlan0}, {Default(2, 1000), Via(3, "::/0", 100)}, nullptr, "eth0"},
      {"nothing", {}, {}, nullptr, ""},
      // A connected tunnel lives on the route to its server.
      {"the server pinned to the Wi-Fi, the cable back with a lower metric",
       {eth0, wlan0},
       {Default(2, 100), Default(3, 600), Via(3, "198.51.100.7/32", 0)},
       "198.51.100.7",
       "wlan0"},
      {"the pinned link down: the default route takes it",
       {eth0, wlan0_down},
       {Default(2, 100), Via(3, "198.51.100.7/32", 0)},
       "198.51.100.7",
       "eth0"},
      {"no route of its own: the default route's link",
       {eth0, wlan0},
       {Default(2, 100), Default(3, 600)},
       "198.51.100.7",
       "eth0"},
      {"the tunnel's own routes do not count",
       {eth0, wlan0, tun0},
       {Via(7, "0.0.0.0/1", 0), Via(7, "128.0.0.0/1", 0), Default(3, 600)},
       "198.51.100.7",
       "wlan0"},
      {"of two routes as specific, the lower metric",
       {eth0, wlan0},
       {Via(2, "198.51.100.0/24", 700), Via(3, "198.51.100.0/24", 600), Default(2, 0)},
       "198.51.100.7",
       "wlan0"},
      {"no route to an IPv6 server: the IPv4 default", {eth0, wlan0}, {Default(2, 100)}, "2001:db8::7", "eth0"},
      {"only a route elsewhere", {eth0}, {subnet(2)}, "198.51.100.7", ""},
  };
  // The kinds allowed to be active. "veth" and "tun" are absent, so veth0 loses to eth0 despite
  // its metric of 0 against 100, while bond0 with the same 0 wins.
  const std::set<std::string> kinds = {"", "bond"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the case names no server, and then only default routes can decide.
    std::optional<base::IPAddr> server;
    if (c.server) server = *base::ParseAddr(c.server);
    auto link = ChooseActiveLink(c.links, c.routes, kinds, server);
    if (c.want.empty()) {
      ASSERT_FALSE(link);
      EXPECT_TRUE(base::Is(link.error(), ErrNoActiveLink));
    } else {
      ASSERT_TRUE(link) << link.error().Text();
      EXPECT_EQ(link->name, c.want);
    }
  }
}

// The server counts while the tunnel is connected, not while it is being made or taken down.
TEST(ActiveLink, FollowsTheServerOnlyWhileConnected) {
  auto host = std::make_shared<FakeHost>();
  host->links = {Up(2, "eth0"), Up(3, "wlan0")};
  // The default routes favour eth0 and the server's own /32 favours wlan0, so the name returned
  // shows whether the server was taken into account.
  host->routes = {Default(2, 100), Default(3, 600), Via(3, "198.51.100.7/32", 0)};
  core::data::State state;
  core::PeerInfo peer;
  peer.Address = "198.51.100.7";
  state.SetPeerInfo(peer);
  event::Events bus(base::Background(), logging::Nop());
  Net n(bus, logging::Nop(), Options{.host = host, .state = &state});
  const std::vector<std::pair<core::VPNStatus, std::string>> cases = {
      {core::VPNStatus::kConnected, "wlan0"},
      {core::VPNStatus::kConnecting, "eth0"},
      {core::VPNStatus::kDisconnecting, "eth0"},
      {core::VPNStatus::kNotConnected, "eth0"},
  };
  for (const auto& [status, want] : cases) {
    // The same Net is asked again after each status change, so it has to read the state on every
    // call and not keep what it saw when it was built.
    state.SetVPNStatus(status);
    auto link = n.ActiveLink();
    ASSERT_TRUE(link) << link.error().Text();
    EXPECT_EQ(link->name, want) << static_cast<int>(status);
  }
}

TEST(NetworkStatus, WifiIsMatchedByItsExactName) {
  auto host = std::make_shared<FakeHost>();
  host->wireless += " wlan0: 0000   70.  -40.  -256        0      0      0      0      0        0\n";
  host->ssids["wlan0"] = "cafe";
  event::Events bus(base::Background(), logging::Nop());
  Net n(bus, logging::Nop(), Options{.host = host});
  auto wifi = n.NetworkStatus(Up(3, "wlan0"));
  ASSERT_TRUE(wifi);
  EXPECT_EQ(wifi->ConnType, core::kNetworkWifi);
  EXPECT_EQ(wifi->SSID, core::SSID("cafe"));
  EXPECT_EQ(wifi->InterfaceIndex, 3);
  // "lan0" and "wlan" are parts of "wlan0", and "face" stands in the table's header. A plain
  // substring search would report all three as Wi-Fi.
  for (const char* name : {"lan0", "wlan", "face"}) {
    auto wired = n.NetworkStatus(Up(2, name));
    ASSERT_TRUE(wired);
    EXPECT_EQ(wired->ConnType, core::kNetworkWired) << name;
    EXPECT_EQ(wired->SSID, core::SSID(""));
  }
}

TEST(LocalNetwork, PrivateOnlyWhenEveryIPv4AddressIs) {
  struct Case {
    std::vector<const char*> addrs;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"192.168.1.10", "100.64.0.5"}, false}, {{"10.1.2.3"}, true},    {{}, true},
      {{"172.16.0.1", "172.31.255.1"}, true},  {{"172.32.0.1"}, false}, {{"192.169.0.1"}, false},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<FakeHost>();
    host->links = {Up(2, "eth0")};
    host->routes = {Default(2, 0)};
    // Keyed by 2, the index of eth0, which is the active link through its default route.
    for (const char* a : c.addrs) host->addrs[2].push_back(*base::ParseAddr(a));
    event::Events bus(base::Background(), logging::Nop());
    Net n(bus, logging::Nop(), Options{.host = host});
    auto got = n.LocalNetworkIP4Private();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << (c.addrs.empty() ? "none" : c.addrs[0]);
  }
  // With no links or routes the answer is an error and not false, so callers can tell "not
  // private" from "not known".
  auto host = std::make_shared<FakeHost>();
  event::Events bus(base::Background(), logging::Nop());
  Net n(bus, logging::Nop(), Options{.host = host});
  auto none = n.LocalNetworkIP4Private();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no active link");
}

TEST(Listener, EmitsOnlyWhatChanged) {
  auto host = std::make_shared<FakeHost>();
  host->links = {Up(3, "wlan0")};
  host->routes = {Default(3, 600)};
  host->wireless += " wlan0: 0000   70.  -40.  -256        0      0      0      0      0        0\n";
  host->ssids["wlan0"] = "home";
  event::Events bus(base::Background(), logging::Nop());
  testing::eventlog::EventLog log(bus, {event::kNetworkInterfaceChanged, event::kWifiSSIDChanged});
  core::data::State state;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto n = std::make_unique<Net>(bus, logging::Nop(), Options{.host = host});
  auto done = n->ListenNetworkEvents(ctx, state, logging::Nop());
  // Checked without waiting: the first look at the network must be stored and its events sent
  // before ListenNetworkEvents returns.
  EXPECT_EQ(log.TakeNames(), (std::vector<event::Type>{event::kNetworkInterfaceChanged, event::kWifiSSIDChanged}));
  EXPECT_EQ(state.NetworkStatus().SSID, core::SSID("home"));

  // Runs the edit under the fake's mutex, since the listener may be reading. The edit must not
  // call the fake's getters: the mutex is not recursive and would deadlock.
  const auto change = [&](std::function<void()> f) {
    return [&, f] {
      std::lock_guard lk(host->mu);
      f();
    };
  };
  // The order is part of the check: the interface event comes before the SSID event.
  const auto both = std::vector<event::Type>{event::kNetworkInterfaceChanged, event::kWifiSSIDChanged};
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<event::Type> want;
    std::string iface;
  };
  // The steps build on each other and cannot be reordered. For instance, routes.back() is the
  // cable's default route only because the step before appended it, and erasing the first route
  // removes the Wi-Fi's default that was there from the start.
  const std::vector<Step> steps = {
      {"unrelated route change", [] {}, {}, "wlan0"},
      {"another Wi-Fi network on the same adapter",
       change([&] { host->ssids["wlan0"] = "office"; }),
       {event::kWifiSSIDChanged},
       "wlan0"},
      {"a cable with its subnet route only",
       change([&] {
         // Put first so that later steps can reach the cable as links.front().
         host->links.insert(host->links.begin(), Up(2, "eth0"));
         host->routes.push_back(Via(2, "192.168.8.0/24", 100));
       }),
       {},
       "wlan0"},
      {"the cable's default route, of higher metric",
       change([&] { host->routes.push_back(Default(2, 700)); }),
       {},
       "wlan0"},
      {"the cable's default route, now of lower metric", change([&] { host->routes.back().metric = 100; }), both,
       "eth0"},
      {"Wi-Fi loses its default route: nothing for the cable",
       change([&] { host->routes.erase(host->routes.begin()); }),
       {},
       "eth0"},
      {"Wi-Fi's default route back, of higher metric",
       change([&] { host->routes.push_back(Default(3, 600)); }),
       {},
       "eth0"},
      {"the cable goes down: the Wi-Fi takes over at once", change([&] { host->links.front().oper_state = 2; }), both,
       "wlan0"},
      // Docked again while connected: the tunnel stays on the link its server's route takes.
      {"the cable back, its metric lower, the tunnel's server pinned to the Wi-Fi",
       change([&] {
         host->links.front().oper_state = 6;
         // Appended last, so that the next step's pop_back removes exactly this route.
         host->routes.push_back(Via(3, "198.51.100.7/32", 0));
         core::PeerInfo peer;
         peer.Address = "198.51.100.7";
         state.SetPeerInfo(peer);
         state.SetVPNStatus(core::VPNStatus::kConnected);
       }),
       {},
       "wlan0"},
      {"the tunnel ends: the default route counts", change([&] {
         // Once the status is no longer connected the server stops counting, and eth0's default of
         // metric 100 beats wlan0's 600.
         state.SetVPNStatus(core::VPNStatus::kDisconnected);
         host->routes.pop_back();
       }),
       both, "eth0"},
      {"no link at all", change([&] { host->links.clear(); }), both, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    ASSERT_TRUE(host->changes.SendFor(true, 10s));  // taken: the listener is handling it
    // This send also starts another round over unchanged tables. That round must emit nothing, or
    // its events would turn up in this step's list or the next one's.
    ASSERT_TRUE(host->changes.SendFor(true, 10s));  // taken again: the first one is done
    EXPECT_EQ(log.TakeNames(), s.want);
    EXPECT_EQ(state.NetworkStatus().Interface, s.iface);
    // What the trusted-network logic reads once the events are out.
    std::string ssid;
    // Only wlan0 has an SSID; for the cable, or with no link, the state must hold an empty one and
    // not the last Wi-Fi's.
    if (s.iface == "wlan0") {
      std::lock_guard lk(host->mu);
      ssid = host->ssids["wlan0"];
    }
    EXPECT_EQ(state.NetworkStatus().SSID, core::SSID(ssid));
  }
  cancel();
  EXPECT_FALSE(done.Recv());  // closed once the listener has stopped
}

TEST(WifiElements, SSIDFromInformationElements) {
  // The element with id 1 is skipped by its length of 2, then id 0 with length 4 gives "cafe".
  // What follows it is not read.
  const uint8_t good[] = {1, 2, 0x82, 0x84, 0, 4, 'c', 'a', 'f', 'e', 3, 1, 6};
  EXPECT_EQ(SSIDFromIEs(good), "cafe");
  // A zero-length SSID is present but empty, which differs from having no SSID element.
  const uint8_t hidden[] = {0, 0};
  EXPECT_EQ(SSIDFromIEs(hidden), "");
  // The SSID claims 9 bytes but one is left: 4 + 2 + 9 = 15 exceeds the 7 available, so nothing is
  // returned.
  const uint8_t truncated[] = {1, 2, 0x82, 0x84, 0, 9, 'c'};
  EXPECT_EQ(SSIDFromIEs(truncated), std::nullopt);
  const uint8_t none[] = {1, 1, 0x82};
  EXPECT_EQ(SSIDFromIEs(none), std::nullopt);
}

}  // namespace
}  // namespace net
