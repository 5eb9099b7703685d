// The kill switch against the kernel's nftables and xfrm inside network namespaces the tests make.
#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "core/fixed_addresses.h"
#include "killswitch/killswitch.h"
#include "testing/fakedns/server.h"
#include "killswitch/lifecycle_test.h"
#include "testing/netns/netns.h"

namespace killswitch {
namespace {

namespace fakedns = ::testing::fakedns;

using lifecycle::kIPSec;
using lifecycle::kPlain;
using lifecycle::kUser;
using lifecycle::World;
using nlohmann::json;
using ::testing::netns::Netns;

// The kill-switch tables of the namespace as nft(8) lists them.
lifecycle::Observed ReadBack(const Netns& ns) {
  lifecycle::Observed o;
  auto out = ns.Exec({"nft", "-j", "list", "ruleset"});
  if (!out) {
    ADD_FAILURE() << out.error().Text();
    return o;
  }
  const json doc = json::parse(*out);
  for (const auto& item : doc["nftables"]) {
    if (item.contains("table") && item["table"]["family"] == "inet") {
      o.tables.insert(item["table"]["name"].get<std::string>());
    } else if (item.contains("set")) {
      const auto& s = item["set"];
      if (s["name"] != "qv-used-addrs" && s["name"] != "qv-ipsec-vpn-ip-remote") continue;
      for (const auto& e : s.value("elem", json::array())) o.allowed.insert(e.get<std::string>());
    } else if (item.contains("rule")) {
      // The drop port's rules: drops by a destination port. The drops of unmarked packets to the
      // fixed resolvers and of the tunnel addresses outside the tunnel are in every table.
      bool drop = false, by_port = false;
      for (const auto& e : item["rule"]["expr"]) {
        if (e.contains("drop")) drop = true;
        if (e.contains("match") && e["match"]["left"].contains("payload") &&
            e["match"]["left"]["payload"].value("field", "") == "dport")
          by_port = true;
      }
      if (drop && by_port) o.drops_dns = true;
    }
  }
  return o;
}

lifecycle::Place NamespacePlace(const Netns& ns) {
  return lifecycle::Place{
      .run =
          [&ns](std::function<void()> fn) {
            auto r = ns.RunIn(fn);
            ASSERT_TRUE(r) << r.error().Text();
          },
      .observe = [&ns] { return ReadBack(ns); },
  };
}

TEST(KillSwitchKernel, HooksLeaveTheTablesTheStateCallsFor) {
  for (const auto& s : lifecycle::Scenarios()) {
    auto ns = Netns::Create("ks");
    ASSERT_TRUE(ns) << ns.error().Text();
    World w(std::make_shared<firewall::Firewall>());
    lifecycle::RunScenario(s, w, NamespacePlace(*ns));
  }
}

// The kill switch with the kernel's xfrm and routes of the namespace.
void UseKernelNetctl(World& w) {
  w.ks = std::make_unique<KillSwitch>([&] {
    auto deps = w.Deps();
    deps.netctl = std::make_shared<netctl::Netctl>();
    return deps;
  }());
}

// Sends one UDP datagram from the address to the public address; 0 or the errno of the refusal.
int SendFrom(const Netns& ns, const char* from, const char* to) {
  auto err = ns.RunIn([&] {
    base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    socklen_t len = base::IPAddrPort(*base::ParseAddr(from), 0).ToSockaddr(ss);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return errno;
    len = base::IPAddrPort(*base::ParseAddr(to), 9).ToSockaddr(ss);
    const char payload[] = "through the tunnel only";
    return ::sendto(fd.Get(), payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&ss), len) < 0 ? errno : 0;
  });
  EXPECT_TRUE(err) << err.error().Text();
  return err.value_or(-1);
}

// While charon negotiates, nothing in the kernel carries the IKEv2 connection: the plain table
// goes in with the server (IKE reaches it), with the connecting and the connected status alike.
TEST(KillSwitchKernel, IKEv2BeforeAnythingCarriesItHoldsThePlainTableWithTheServer) {
  for (auto vpn : {core::VPNStatus::kConnecting, core::VPNStatus::kConnected}) {
    auto ns = Netns::Create("ks");
    ASSERT_TRUE(ns) << ns.error().Text();
    World w(std::make_shared<firewall::Firewall>());
    UseKernelNetctl(w);
    w.LogIn();
    w.store->AlwaysOn(kUser, true);
    auto r = ns->RunIn([&] {
      w.Connect(vpn, core::kIKEv2IPSec);
      return w.ks->OnDataUpdate(base::Background());
    });
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().Text();
    const auto o = ReadBack(*ns);
    EXPECT_EQ(o.tables, std::set<std::string>{kPlain});
    EXPECT_TRUE(o.allowed.contains(lifecycle::kServer));
  }
}

// Charon doing ESP in userspace routes the tunnel's packets (in its own routing table) into a TUN
// device of its own. The kill switch finds that device and names it in the plain table: what the
// tunnel carries to a public address passes, while the same address through the physical link,
// and the tunnel's own address there, stay shut. Before the route exists the tunnel's packets are
// refused too; Always On switched on while connected puts the table in at once.
TEST(KillSwitchKernel, IKEv2WithUserspaceESPPassesCharonsDevice) {
  auto ns = Netns::Create("ksue");
  ASSERT_TRUE(ns) << ns.error().Text();
  ASSERT_TRUE(::testing::netns::AddLink(*ns, "e0"));
  ASSERT_TRUE(::testing::netns::AddAddress(*ns, "e0", "192.168.50.2/24"));
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", "default", "via", "192.168.50.1"}));
  ASSERT_TRUE(ns->Exec({"ip", "tuntap", "add", "dev", "ipsec7", "mode", "tun"}));
  ASSERT_TRUE(ns->Exec({"ip", "link", "set", "ipsec7", "up"}));
  ASSERT_TRUE(ns->Exec({"ip", "addr", "add", "10.7.0.2/32", "dev", "ipsec7"}));
  const std::string table = std::to_string(netctl::kOwnRoutingTable);
  ASSERT_TRUE(ns->Exec({"ip", "rule", "add", "pref", table, "table", table}));

  World w(std::make_shared<firewall::Firewall>());
  UseKernelNetctl(w);
  w.LogIn();
  w.Connect(core::VPNStatus::kConnected, core::kIKEv2IPSec);
  auto rebuild = [&](bool settings) {
    auto r = ns->RunIn([&] {
      return settings ? w.ks->AfterSettingsChange(base::Background()) : w.ks->OnDataUpdate(base::Background());
    });
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().Text();
  };

  // Always On off: no table, and the tunnel's route is not there yet.
  ASSERT_NO_FATAL_FAILURE(rebuild(false));
  EXPECT_EQ(ReadBack(*ns).tables, std::set<std::string>{});
  w.store->AlwaysOn(kUser, true);
  ASSERT_NO_FATAL_FAILURE(rebuild(true));
  EXPECT_EQ(ReadBack(*ns).tables, std::set<std::string>{kPlain});
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", "198.51.100.0/24", "dev", "ipsec7", "src", "10.7.0.2"}));
  EXPECT_EQ(SendFrom(*ns, "10.7.0.2", "198.51.100.1"), EPERM) << "a device the table does not name";

  // The route into charon's device is there: the next rebuild names the device.
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", "198.51.100.0/24", "dev", "ipsec7", "table", table}));
  ASSERT_NO_FATAL_FAILURE(rebuild(false));
  EXPECT_EQ(ReadBack(*ns).tables, std::set<std::string>{kPlain});
  EXPECT_EQ(SendFrom(*ns, "10.7.0.2", "198.51.100.1"), 0) << "the tunnel's packets to a public address";
  EXPECT_EQ(SendFrom(*ns, "192.168.50.2", "203.0.113.1"), EPERM) << "a public address through the physical link";
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", "203.0.113.1/32", "via", "192.168.50.1", "table", table}));
  EXPECT_EQ(SendFrom(*ns, "10.7.0.2", "203.0.113.1"), EPERM) << "the tunnel's address through the physical link";

  // Always On switched off and on again while connected: the table is there at once.
  w.store->AlwaysOn(kUser, false);
  ASSERT_NO_FATAL_FAILURE(rebuild(true));
  EXPECT_EQ(ReadBack(*ns).tables, std::set<std::string>{});
  w.store->AlwaysOn(kUser, true);
  ASSERT_NO_FATAL_FAILURE(rebuild(true));
  EXPECT_EQ(ReadBack(*ns).tables, std::set<std::string>{kPlain});
  EXPECT_EQ(SendFrom(*ns, "10.7.0.2", "198.51.100.1"), 0);
}

// A namespace that holds the first fixed resolver's address and a DNS server on it, so nothing
// the kill switch's own client asks leaves the namespace; and a kill switch in force for the
// logged-in user, with that client (to the first fixed resolver).
struct ResolverWorld {
  std::optional<Netns> ns;
  std::unique_ptr<fakedns::Server> dns;
  World w{std::make_shared<firewall::Firewall>()};

  void SetUp(const char* name) {
    auto made = Netns::Create(name);
    ASSERT_TRUE(made) << made.error().Text();
    ns.emplace(std::move(*made));
    ASSERT_TRUE(ns->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
    auto server = ns->RunIn([] { return fakedns::Server::Start(DefaultDNSServer()); });
    ASSERT_TRUE(server);
    ASSERT_TRUE(*server) << server->error().Text();
    dns = std::move(**server);
    w.ks = std::make_unique<KillSwitch>([&] {
      auto deps = w.Deps();
      deps.resolver = nullptr;
      return deps;
    }());
    w.LogIn();
    w.store->AlwaysOn(kUser, true);
  }
};

// The own DNS client asks 1.1.1.1 whatever the host's resolver configuration names.
TEST(KillSwitchKernel, BackendHostsResolveThroughTheFixedResolver) {
  ResolverWorld rw;
  ASSERT_NO_FATAL_FAILURE(rw.SetUp("ksdns"));
  auto& ns = rw.ns;
  auto& dns = rw.dns;
  auto& w = rw.w;
  dns->Set("auth.test", fakedns::Record{.a = {"192.0.2.10"}});
  dns->Set("api.test", fakedns::Record{.a = {"192.0.2.11"}});
  dns->Set("mqtt.test", fakedns::Record{.a = {"192.0.2.12"}});
  dns->Set("metrics.test", fakedns::Record{.a = {"192.0.2.13"}});
  auto r = ns->RunIn([&] { return w.ks->AfterSettingsChange(base::Background()); });
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().Text();
  auto o = ReadBack(*ns);
  for (const char* a : {"192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.13"}) {
    EXPECT_TRUE(o.allowed.contains(a)) << a;
  }
  EXPECT_EQ(dns->Queries().size(), 8u);
}

// With the table in force the kill switch's own client still reaches the fixed resolver (its
// sockets carry the look-up mark), so the next rebuild resolves the backend hosts again; another
// program's query to a fixed resolver is refused on the way out.
TEST(KillSwitchKernel, OnlyTheOwnLookupsReachTheFixedResolverUnderTheTable) {
  ResolverWorld rw;
  ASSERT_NO_FATAL_FAILURE(rw.SetUp("ksown"));
  auto& ns = rw.ns;
  auto& dns = rw.dns;
  auto& w = rw.w;
  dns->Set("auth.test", fakedns::Record{.a = {"192.0.2.10"}});
  // The first rebuild looks the hosts up before any table is in force, the second under it.
  std::vector<size_t> asked;
  for (int rebuild = 0; rebuild < 2; ++rebuild) {
    auto r = ns->RunIn([&] { return w.ks->AfterSettingsChange(base::Background()); });
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().Text();
    asked.push_back(dns->Queries().size());
  }
  EXPECT_EQ(ReadBack(*ns).tables, std::set<std::string>{kPlain});
  EXPECT_TRUE(ReadBack(*ns).allowed.contains("192.0.2.10"));
  ASSERT_GT(asked[0], 0u);
  EXPECT_EQ(asked[1], 2 * asked[0]);

  // The second fixed resolver lies outside the namespace, behind a link of its own: what stays on
  // the host (the first, on loopback) is no leak.
  ASSERT_TRUE(::testing::netns::AddLink(*ns, "d0"));
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", core::DefaultDNS[1].String() + "/32", "dev", "d0"}));
  auto err = ns->RunIn([&] {
    base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    socklen_t len = base::IPAddrPort(core::DefaultDNS[1], 53).ToSockaddr(ss);
    const char query[] = "not a query, and not let out";
    return ::sendto(fd.Get(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&ss), len) < 0 ? errno : 0;
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, EPERM);
  EXPECT_EQ(dns->Queries().size(), asked[1]);
}

}  // namespace
}  // namespace killswitch
