// The kill switch against the kernel's nftables and xfrm inside network namespaces the tests make.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/fakedns/server.h"
#include "killswitch/killswitch.h"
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
      for (const auto& e : item["rule"]["expr"]) {
        if (e.contains("drop")) o.drops_dns = true;
      }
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

// The own DNS client asks 1.1.1.1 whatever the host's resolver configuration names; the test
// gives its namespace that address and a DNS server on it, so nothing leaves the namespace.
TEST(KillSwitchKernel, BackendHostsResolveThroughTheFixedResolver) {
  auto ns = Netns::Create("ksdns");
  ASSERT_TRUE(ns) << ns.error().Text();
  ASSERT_TRUE(ns->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
  auto server = ns->RunIn([] { return fakedns::Server::Start(DefaultDNSServer()); });
  ASSERT_TRUE(server);
  ASSERT_TRUE(*server) << server->error().Text();
  auto& dns = **server;
  dns->Set("auth.test", fakedns::Record{.a = {"192.0.2.10"}});
  dns->Set("api.test", fakedns::Record{.a = {"192.0.2.11"}});
  dns->Set("mqtt.test", fakedns::Record{.a = {"192.0.2.12"}});
  dns->Set("metrics.test", fakedns::Record{.a = {"192.0.2.13"}});

  World w(std::make_shared<firewall::Firewall>());
  w.ks = std::make_unique<KillSwitch>([&] {
    auto deps = w.Deps();
    deps.resolver = nullptr;  // the kill switch's own client to the first fixed resolver
    return deps;
  }());
  w.LogIn();
  w.store->AlwaysOn(kUser, true);
  auto r = ns->RunIn([&] { return w.ks->AfterSettingsChange(base::Background()); });
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().Text();
  auto o = ReadBack(*ns);
  for (const char* a : {"192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.13"}) {
    EXPECT_TRUE(o.allowed.contains(a)) << a;
  }
  EXPECT_EQ(dns->Queries().size(), 8u);
}

}  // namespace
}  // namespace killswitch
