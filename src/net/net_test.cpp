#include "net/net.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "net/wifi_ie.h"
#include "testing/eventlog/eventlog.h"

namespace net {
namespace {

using namespace std::chrono_literals;

class FakeHost final : public Host {
 public:
  base::Result<std::vector<Link>> Links() override {
    std::lock_guard lk(mu);
    return links;
  }
  base::Result<std::vector<uint32_t>> RouteMetrics(int index) override {
    std::lock_guard lk(mu);
    return metrics[index];
  }
  base::Result<std::vector<base::IPAddr>> Addrs4(int index) override {
    std::lock_guard lk(mu);
    return addrs[index];
  }
  base::Result<std::string> Wireless() override {
    std::lock_guard lk(mu);
    return wireless;
  }
  base::Result<std::optional<std::string>> SSID(const std::string& name) override {
    std::lock_guard lk(mu);
    auto it = ssids.find(name);
    if (it == ssids.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  class Watch final : public RouteWatch {
   public:
    explicit Watch(base::Channel<bool> c) : c_(std::move(c)) {}
    bool Next(const base::Context& ctx) override { return c_.Recv(ctx).has_value(); }
    base::Channel<bool> c_;
  };
  base::Result<std::unique_ptr<RouteWatch>> WatchRoutes() override {
    return std::unique_ptr<RouteWatch>(std::make_unique<Watch>(changes));
  }

  std::mutex mu;
  std::vector<Link> links;
  std::map<int, std::vector<uint32_t>> metrics;
  std::map<int, std::vector<base::IPAddr>> addrs;
  std::string wireless = "Inter-| sta-|   Quality\n face | tus | link level noise\n";
  std::map<std::string, std::string> ssids;
  base::Channel<bool> changes{0};
};

Link Up(int index, std::string name, std::string kind = "") {
  return Link{.kind = std::move(kind), .index = index, .name = std::move(name), .mtu = 1500, .oper_state = 6};
}

TEST(ActiveLink, TheLastQualifyingLinkInKernelOrder) {
  struct Case {
    const char* name;
    std::vector<Link> links;
    std::map<int, std::vector<uint32_t>> metrics;
    std::string want;  // "" for none
  };
  Link down = Up(4, "eth1");
  down.oper_state = 2;
  const std::vector<Case> cases = {
      {"later link wins whatever the metrics", {Up(2, "eth0"), Up(3, "wlan0")}, {{2, {100}}, {3, {600}}}, "wlan0"},
      {"no route in the main table", {Up(2, "eth0"), Up(3, "wlan0")}, {{2, {100}}, {3, {}}}, "eth0"},
      {"metric 2^32-1 disqualifies", {Up(2, "eth0"), Up(3, "wlan0")}, {{2, {100}}, {3, {4294967295u}}}, "eth0"},
      {"metric 2^31-1 disqualifies", {Up(2, "eth0")}, {{2, {2147483647u}}}, ""},
      {"only the first route counts", {Up(2, "eth0")}, {{2, {4294967295u, 10}}}, ""},
      {"virtual pairs never qualify", {Up(2, "eth0"), Up(5, "veth0", "veth")}, {{2, {0}}, {5, {0}}}, "eth0"},
      {"bonds do", {Up(2, "eth0"), Up(6, "bond0", "bond")}, {{2, {0}}, {6, {0}}}, "bond0"},
      {"down links do not", {Up(2, "eth0"), down}, {{2, {0}}, {4, {0}}}, "eth0"},
      {"nothing", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeHost>();
    host->links = c.links;
    host->metrics = c.metrics;
    event::Events bus(base::Background(), logging::Nop());
    Net n(bus, logging::Nop(), Options{.host = host});
    auto link = n.ActiveLink();
    if (c.want.empty()) {
      ASSERT_FALSE(link);
      EXPECT_TRUE(base::Is(link.error(), ErrNoActiveLink));
    } else {
      ASSERT_TRUE(link) << link.error().Text();
      EXPECT_EQ(link->name, c.want);
    }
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
    host->metrics = {{2, {0}}};
    for (const char* a : c.addrs) host->addrs[2].push_back(*base::ParseAddr(a));
    event::Events bus(base::Background(), logging::Nop());
    Net n(bus, logging::Nop(), Options{.host = host});
    auto got = n.LocalNetworkIP4Private();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << (c.addrs.empty() ? "none" : c.addrs[0]);
  }
  auto host = std::make_shared<FakeHost>();
  event::Events bus(base::Background(), logging::Nop());
  Net n(bus, logging::Nop(), Options{.host = host});
  auto none = n.LocalNetworkIP4Private();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no active link");
}

TEST(Listener, EmitsOnlyWhatChanged) {
  auto host = std::make_shared<FakeHost>();
  host->links = {Up(2, "eth0"), Up(3, "wlan0")};
  host->metrics = {{2, {100}}, {3, {600}}};
  host->wireless += " wlan0: 0000   70.  -40.  -256        0      0      0      0      0        0\n";
  host->ssids["wlan0"] = "home";
  event::Events bus(base::Background(), logging::Nop());
  testing::eventlog::EventLog log(bus, {event::kNetworkInterfaceChanged, event::kWifiSSIDChanged});
  core::data::State state;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto n = std::make_unique<Net>(bus, logging::Nop(), Options{.host = host});
  auto done = n->ListenNetworkEvents(ctx, state, logging::Nop());
  EXPECT_EQ(log.TakeNames(), (std::vector<event::Type>{event::kNetworkInterfaceChanged, event::kWifiSSIDChanged}));
  EXPECT_EQ(state.NetworkStatus().SSID, core::SSID("home"));

  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<event::Type> want;
    std::string iface;
  };
  const std::vector<Step> steps = {
      {"unrelated route change", [] {}, {}, "wlan0"},
      {"another Wi-Fi network on the same adapter",
       [&] {
         std::lock_guard lk(host->mu);
         host->ssids["wlan0"] = "office";
       },
       {event::kWifiSSIDChanged},
       "wlan0"},
      {"Wi-Fi loses its route: the wired link takes over",
       [&] {
         std::lock_guard lk(host->mu);
         host->metrics[3] = {};
       },
       {event::kNetworkInterfaceChanged, event::kWifiSSIDChanged},
       "eth0"},
      {"cable unplugged: no link at all",
       [&] {
         std::lock_guard lk(host->mu);
         host->links.clear();
       },
       {event::kNetworkInterfaceChanged, event::kWifiSSIDChanged},
       ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    ASSERT_TRUE(host->changes.SendFor(true, 10s));  // taken: the listener is handling it
    ASSERT_TRUE(host->changes.SendFor(true, 10s));  // taken again: the first one is done
    EXPECT_EQ(log.TakeNames(), s.want);
    EXPECT_EQ(state.NetworkStatus().Interface, s.iface);
  }
  cancel();
  EXPECT_FALSE(done.Recv());  // closed once the listener has stopped
}

TEST(WifiElements, SSIDFromInformationElements) {
  const uint8_t good[] = {1, 2, 0x82, 0x84, 0, 4, 'c', 'a', 'f', 'e', 3, 1, 6};
  EXPECT_EQ(SSIDFromIEs(good), "cafe");
  const uint8_t hidden[] = {0, 0};
  EXPECT_EQ(SSIDFromIEs(hidden), "");
  const uint8_t truncated[] = {1, 2, 0x82, 0x84, 0, 9, 'c'};
  EXPECT_EQ(SSIDFromIEs(truncated), std::nullopt);
  const uint8_t none[] = {1, 1, 0x82};
  EXPECT_EQ(SSIDFromIEs(none), std::nullopt);
}

}  // namespace
}  // namespace net
