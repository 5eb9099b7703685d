/*
 * Exercises the link, address, MTU and table calls against the real kernel, each test in a network
 * namespace that the fixture creates and fills with two links. Calls under test go through RunIn,
 * and several outcomes are cross-checked with the ip tool. RunIn wraps the call's result in one of
 * its own, so the tests check the outer result (the call could be run there) before the inner one
 * (the call succeeded).
 */
#include "netctl/netctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "testing/netns/netns.h"

namespace netctl {
namespace {

using testing::netns::Netns;

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = Netns::Create("links");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_.emplace(std::move(*ns));
    ASSERT_TRUE(testing::netns::AddLink(*ns_, "d0"));
    ASSERT_TRUE(testing::netns::AddLink(*ns_, "e0"));
    // Two IPv4 addresses on one link make their order observable.
    for (const char* p : {"192.0.2.1/24", "192.0.2.7/24", "2001:db8::1/64"}) {
      ASSERT_TRUE(testing::netns::AddAddress(*ns_, "d0", p));
    }
    // e0 keeps no address of either family.
    ASSERT_TRUE(ns_->Exec({"sysctl", "-qw", "net.ipv6.conf.e0.disable_ipv6=1"}));
  }
  // Optional because creation can fail: SetUp fills it, and a failed assertion there keeps the
  // test body from running.
  std::optional<Netns> ns_;
};

// Dereferences the parse result unchecked, so it takes only literals that parse.
base::IPAddr A(const char* t) { return *base::ParseAddr(t); }

TEST_F(LinksTest, AddressesByFamilyInTheKernelsOrder) {
  struct Case {
    const char* link;
    int family;
    std::vector<base::IPAddr> want;  // must be present, in this order
    // True compares the whole list, count and order included; false only looks for each wanted
    // address, wherever it stands.
    bool exact;
  };
  const Case cases[] = {
      {"d0", 4, {A("192.0.2.1"), A("192.0.2.7")}, true},
      {"d0", 6, {A("2001:db8::1")}, false},  // the link-local address may come along
      {"e0", 4, {}, true},
      {"e0", 6, {}, true},
  };
  for (const auto& c : cases) {
    auto got = ns_->RunIn([&] {
      return c.family == 4 ? GetIfaceAddrs4(c.link, *logging::Nop()) : GetIfaceAddrs6(c.link, *logging::Nop());
    });
    ASSERT_TRUE(got && *got) << c.link << " " << c.family;
    if (c.exact) {
      EXPECT_EQ(**got, c.want) << c.link << " " << c.family;
    } else {
      for (const auto& w : c.want) EXPECT_NE(std::find((*got)->begin(), (*got)->end(), w), (*got)->end()) << w.String();
    }
  }
}

// What a killed charon leaves in its table: routes of both families (a throw route for the
// server among them) and the rules that look the table up. Only that table's go.
TEST_F(LinksTest, ClearTableRemovesItsRoutesAndRulesOnly) {
  // A failed command marks the test as failed but lets it go on with an empty string.
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto r = ns_->Exec(args);
    EXPECT_TRUE(r) << fmt::format("{}", fmt::join(args, " ")) << ": " << (r ? "" : r.error().Text());
    return r ? *r : std::string();
  };
  // The kernel refuses routes through a device that is down.
  ip({"link", "set", "d0", "up"});
  const std::string rules4 = ip({"-4", "rule"}), rules6 = ip({"-6", "rule"});
  ip({"route", "add", "10.9.0.0/16", "dev", "d0", "table", "100"});
  // Taken after table 100 has its route and before table 220 gets any, so equality after the
  // clearing shows both that 220 is empty and that nothing else went.
  const std::string with_other = ip({"-4", "route", "show", "table", "all"});
  ip({"route", "add", "10.6.0.0/16", "dev", "d0", "table", "220"});
  ip({"route", "add", "throw", "192.0.2.50", "table", "220"});
  ip({"-6", "route", "add", "2001:db8:6::/48", "dev", "d0", "table", "220"});
  ip({"rule", "add", "priority", "220", "lookup", "220"});
  ip({"-6", "rule", "add", "priority", "220", "lookup", "220"});
  ip({"rule", "add", "priority", "100", "lookup", "100"});
  // Guards against passing merely because no route was ever added.
  ASSERT_NE(ip({"-4", "route", "show", "table", "220"}), "");

  auto r = ns_->RunIn([] { return ClearTable(220); });
  ASSERT_TRUE(r && *r) << (r ? (*r ? "" : (*r).error().Text()) : r.error().Text());
  EXPECT_EQ(ip({"-4", "route", "show", "table", "all"}), with_other);
  EXPECT_EQ(ip({"-6", "route", "show", "table", "220"}), "");
  EXPECT_EQ(ip({"-6", "rule"}), rules6);
  EXPECT_NE(ip({"-4", "rule"}).find("lookup 100"), std::string::npos);
  // The surviving rule has to go before the list can match the one saved at the start.
  ip({"rule", "del", "priority", "100"});
  EXPECT_EQ(ip({"-4", "rule"}), rules4);
  // Nothing left: nothing to do.
  r = ns_->RunIn([] { return ClearTable(220); });
  EXPECT_TRUE(r && *r);
}

TEST_F(LinksTest, DeleteLinksTakesOnlyTheOwnedOnes) {
  for (const char* name : {"qvx0", "qvx17", "ovpn0"}) ASSERT_TRUE(testing::netns::AddLink(*ns_, name));
  auto deleted = ns_->RunIn([] {
    // The test's links are veth pairs ("qvx0" and "qvx0p"): deleting one end deletes both.
    return DeleteLinks([](std::string_view n) {
      // Only digits may follow the prefix: "qvx17" has nothing else from position 3 on and is
      // accepted, while the peer "qvx0p" has a p at position 4 and is not.
      return n == "ovpn0" || (n.size() > 3 && n.starts_with("qvx") && n.find_first_not_of("0123456789", 3) == n.npos);
    });
  });
  ASSERT_TRUE(deleted && *deleted) << (deleted ? (*deleted ? "" : (*deleted).error().Text()) : deleted.error().Text());
  auto names = **deleted;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ovpn0", "qvx0", "qvx17"}));
  auto left = ns_->Exec({"ip", "-o", "link", "show"});
  ASSERT_TRUE(left);
  EXPECT_NE(left->find("d0"), std::string::npos);
  EXPECT_NE(left->find("e0"), std::string::npos);
  // Also covers the peers, which were never accepted by name but went with their other ends.
  EXPECT_EQ(left->find("qvx"), std::string::npos) << *left;
}

TEST_F(LinksTest, UnknownInterfaceFailsWithTheLookupError) {
  auto got = ns_->RunIn([] { return GetIfaceAddrs4("nosuch0", *logging::Nop()); });
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(base::ErrnoOf(got->error()), ENODEV);
  auto mtu = ns_->RunIn([] { return GetIfaceMTU("nosuch0"); });
  ASSERT_TRUE(mtu);
  EXPECT_FALSE(*mtu);
}

TEST_F(LinksTest, LinkByNameAndMTU) {
  auto link = ns_->RunIn([] { return GetLinkByName("d0"); });
  ASSERT_TRUE(link && *link);
  EXPECT_EQ((*link)->name, "d0");
  EXPECT_GT((*link)->index, 0);

  auto set = ns_->RunIn([] { return SetIfaceMTU("d0", 1400); });
  ASSERT_TRUE(set && *set) << set->error().Text();
  auto mtu = ns_->RunIn([] { return GetIfaceMTU("d0"); });
  ASSERT_TRUE(mtu && *mtu);
  EXPECT_EQ(**mtu, 1400);
  // A second reader, so that an error shared by the setter and the getter would show.
  auto shown = ns_->Exec({"ip", "link", "show", "d0"});
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("mtu 1400"), std::string::npos) << *shown;
}

}  // namespace
}  // namespace netctl
