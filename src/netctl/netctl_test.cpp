#include "netctl/netctl.h"

#include <gtest/gtest.h>

#include <algorithm>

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
    for (const char* p : {"192.0.2.1/24", "192.0.2.7/24", "2001:db8::1/64"}) {
      ASSERT_TRUE(testing::netns::AddAddress(*ns_, "d0", p));
    }
    // e0 keeps no address of either family.
    ASSERT_TRUE(ns_->Exec({"sysctl", "-qw", "net.ipv6.conf.e0.disable_ipv6=1"}));
  }
  std::optional<Netns> ns_;
};

base::IPAddr A(const char* t) { return *base::ParseAddr(t); }

TEST_F(LinksTest, AddressesByFamilyInTheKernelsOrder) {
  struct Case {
    const char* link;
    int family;
    std::vector<base::IPAddr> want;  // must be present, in this order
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
  auto shown = ns_->Exec({"ip", "link", "show", "d0"});
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("mtu 1400"), std::string::npos) << *shown;
}

}  // namespace
}  // namespace netctl
