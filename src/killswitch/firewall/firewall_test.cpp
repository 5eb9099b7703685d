#include "killswitch/firewall/firewall.h"

#include <gtest/gtest.h>
#include <iostream>

#include "netctl/netlink.h"
#include "testing/netns/netns.h"

namespace killswitch::firewall {
namespace {

TEST(Scratch, Print) {
  auto ns = testing::netns::Netns::Create("fw");
  ASSERT_TRUE(ns);
  auto a = [](const char* t) { return *base::ParseAddr(t); };
  std::vector<base::IPAddr> addrs = {a("127.0.0.1"), a("1.1.1.1"), a("1.1.1.1"), a("::1")};
  std::vector<std::string> ifaces = {"qvx0", "ovpn0"};
  std::vector<uint16_t> ports = {67, 68};
  auto r = ns->RunIn([&] { return Firewall().NftBlock("qv_killswitch", ifaces, addrs, ports, 53, *logging::Nop(), {}); });
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().Text() << " " << base::As<netctl::KernelErrorNode>(r->error())->explanation() << " seq " << base::As<netctl::KernelErrorNode>(r->error())->seq();
  std::cout << *ns->Exec({"nft", "list", "ruleset"}) << "\n" << *ns->Exec({"nft", "-j", "list", "ruleset"}) << "\n";
  auto r2 = ns->RunIn([&] { return Firewall().NftBlockIpSecIntf("qv_killswitch_ipsec", addrs, addrs, ports, 53, 546, 273, *logging::Nop(), std::vector<std::string>{"qv_killswitch", "qv_killswitch_ipsec"}); });
  ASSERT_TRUE(*r2) << r2->error().Text();
  std::cout << *ns->Exec({"nft", "list", "ruleset"}) << "\n";
}

}  // namespace
}  // namespace killswitch::firewall
