/*
 * Runs the hooks and the netctl calls against real kernel routing, inside network namespaces made
 * for the test. The ip(8) tool sets up the rules and reads the routes back, so the placement
 * checks do not depend on netctl's own view. Calls under test go through RunIn, whose result wraps
 * the call's own: the outer one must hold before the inner one is read.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipv6/blackhole.h"
#include "netctl/netctl.h"
#include "testing/netns/netns.h"

namespace ipv6 {
namespace {

using testing::netns::Netns;

// The tables holding a blackhole route for ::/0, as ip(8) names them.
std::vector<std::string> BlackholeTables(const Netns& ns) {
  auto out = ns.Exec({"ip", "-6", "-j", "route", "show", "table", "all", "type", "blackhole"});
  // A failed command is returned as a table name no case expects, so both the comparisons and the
  // empty() checks fail and can show the error.
  if (!out) return {"<ip failed: " + out.error().Text() + ">"};
  std::vector<std::string> tables;
  for (const auto& r : nlohmann::json::parse(*out)) {
    // ip(8) prints ::/0 as "default"; blackholes for narrower prefixes are skipped.
    if (r.value("dst", "") != "default") continue;
    if (!r.contains("table")) {  // ip(8) leaves out the main table
      tables.push_back("main");
      continue;
    }
    const auto& t = r["table"];
    // A table may come as a name or as a number; dump() turns the number 200 into "200", so both
    // compare as text.
    tables.push_back(t.is_string() ? t.get<std::string>() : t.dump());
  }
  return tables;
}

// Stops at the first command that fails, since later ones may build on it.
base::Result<void> Sh(const Netns& ns, const std::vector<std::vector<std::string>>& cmds) {
  for (const auto& c : cmds) {
    if (auto r = ns.Exec(c); !r) return base::Fail(r.error());
  }
  return {};
}

TEST(Blackhole, AddedToTheTableOfTheLowestPlainRuleAndRemoved) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;
    // Differs from placed_in in kind: 0 in the last case means no table was chosen, and the kernel
    // then files the route in main.
    uint32_t want_table;                 // from the rule scan
    std::vector<std::string> placed_in;  // where the kernel filed the route
  };
  // Preference 0 is the smallest, so the local rule is first added at 100 and then deleted at 0 to
  // let other rules precede it. In the third case the rules stand at 5, 10 and 100: 5 is negated
  // and so not plain, 10 is plain, and its table 200 wins over local's 255.
  const Case cases[] = {
      {"default rules pick the local table", {}, 255, {"local"}},
      {"a marked rule first is passed over",
       {{"ip", "-6", "rule", "add", "pref", "100", "table", "local"},
        {"ip", "-6", "rule", "del", "pref", "0", "table", "local"},
        {"ip", "-6", "rule", "add", "pref", "50", "fwmark", "1", "table", "100"}},
       255,
       {"local"}},
      {"a plain rule with a smaller number wins",
       {{"ip", "-6", "rule", "add", "pref", "100", "table", "local"},
        {"ip", "-6", "rule", "del", "pref", "0", "table", "local"},
        {"ip", "-6", "rule", "add", "pref", "10", "table", "200"},
        {"ip", "-6", "rule", "add", "pref", "5", "not", "from", "2001:db8::/32", "table", "300"}},
       200,
       {"200"}},
      {"no plain rule lands in the main table",
       {{"ip", "-6", "rule", "del", "pref", "0", "table", "local"},
        {"ip", "-6", "rule", "del", "pref", "32766", "table", "main"},
        {"ip", "-6", "rule", "add", "pref", "1", "fwmark", "1", "table", "100"}},
       0,
       {"main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new namespace for each case keeps one case's rules out of the next.
    auto ns = Netns::Create("bh");
    ASSERT_TRUE(ns);
    ASSERT_TRUE(Sh(*ns, c.setup));
    // Built only after the setup, because the table is picked from the rules in force at that
    // moment.
    auto route = ns->RunIn([] { return netctl::IPv6Blackhole(); });
    ASSERT_TRUE(route && *route);
    EXPECT_EQ((*route)->table, c.want_table);
    EXPECT_EQ((*route)->type, 6);

    Blackhole b = NewBlackhole(logging::Nop());
    for (int round = 0; round < 2; ++round) {  // the second add finds the route and sends nothing
      auto r = ns->RunIn([&] { return b.AfterLaunch(); });
      ASSERT_TRUE(r && *r) << r->error().Text();
      EXPECT_EQ(BlackholeTables(*ns), c.placed_in);
      auto has = ns->RunIn([] { return netctl::HasIPv6Blackhole(); });
      ASSERT_TRUE(has && *has);
      EXPECT_TRUE(**has);
    }
    // The route is still there from the launch hook, so connecting must succeed without adding it
    // again.
    auto again = ns->RunIn([&] { return b.AfterVPNConnect(); });
    ASSERT_TRUE(again && *again);
    for (int round = 0; round < 2; ++round) {  // the second delete finds nothing and succeeds
      auto r = ns->RunIn([&] { return b.BeforeExit(); });
      ASSERT_TRUE(r && *r) << r->error().Text();
      EXPECT_TRUE(BlackholeTables(*ns).empty());
    }
    // Adding the same route twice straight through the kernel is refused.
    auto first = ns->RunIn([&] { return netctl::RouteAdd6(**route); });
    auto second = ns->RunIn([&] { return netctl::RouteAdd6(**route); });
    // Only the outer result of the second add must hold; the inner one has to fail with EEXIST,
    // which is what the presence check in the hooks avoids.
    ASSERT_TRUE(first && *first && second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(base::ErrnoOf(second->error()), EEXIST);
    // The first direct add left a route in place, so the disconnect hook has something real to
    // delete.
    auto del = ns->RunIn([&] { return b.AfterVPNDisconnect(); });
    ASSERT_TRUE(del && *del);
    EXPECT_TRUE(BlackholeTables(*ns).empty());
  }
}

// Under the default rules the table that counts is local. The first route has the right prefix in
// the wrong table and the second the wrong prefix in the right table, so presence needs both to
// match.
TEST(Blackhole, OtherBlackholesDoNotCount) {
  auto ns = Netns::Create("bh");
  ASSERT_TRUE(ns);
  ASSERT_TRUE(Sh(*ns, {{"ip", "-6", "route", "add", "blackhole", "default", "table", "main"},
                       {"ip", "-6", "route", "add", "blackhole", "2001:db8::/32", "table", "local"}}));
  auto has = ns->RunIn([] { return netctl::HasIPv6Blackhole(); });
  ASSERT_TRUE(has && *has);
  EXPECT_FALSE(**has);
}

}  // namespace
}  // namespace ipv6
