// The kill switch against the kernel's nftables and xfrm inside network namespaces the tests make.
#include <sys/socket.h>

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

// Before charon has set up its xfrm states the IKEv2 table cannot be built; the table in force
// stays until a later rebuild succeeds.
TEST(KillSwitchKernel, IKEv2WithoutXfrmStatesKeepsTheTableInForce) {
  auto ns = Netns::Create("ks");
  ASSERT_TRUE(ns) << ns.error().Text();
  World w(std::make_shared<firewall::Firewall>());
  w.ks = std::make_unique<KillSwitch>([&] {
    auto deps = w.Deps();
    deps.netctl = std::make_shared<netctl::Netctl>();
    return deps;
  }());
  w.LogIn();
  w.store->AlwaysOn(kUser, true);
  auto r = ns->RunIn([&] {
    EXPECT_TRUE(w.ks->AfterLaunch(base::Background()));
    w.Connect(core::VPNStatus::kConnected, core::kIKEv2IPSec);
    return w.ks->OnDataUpdate(base::Background());
  });
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(base::Is(r->error(), netctl::ErrUnexpectedConfiguration)) << r->error().Text();
  EXPECT_EQ(ReadBack(*ns).tables, std::set<std::string>{kPlain});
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
