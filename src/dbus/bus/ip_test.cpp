/*
 * Checks how IP reads and prints addresses and when two of them are equal. The table test parses
 * each row and prints accepted ones back, so the expected text is the normal form, not the input:
 * 2001:DB8:0:0:0:0:0:1 comes back as 2001:db8::1.
 */
#include "dbus/bus/ip.h"

#include <gtest/gtest.h>

namespace dbus::bus {
namespace {

TEST(IP, ParsesAndPrintsAddresses) {
  struct Case {
    std::string text;
    bool ok;
    bool v4;
    std::string printed;
    std::string zone;
  };
  const Case cases[] = {
      {"10.0.0.1", true, true, "10.0.0.1", ""},
      {"2001:db8::1", true, false, "2001:db8::1", ""},
      {"2001:DB8:0:0:0:0:0:1", true, false, "2001:db8::1", ""},
      {"fe80::1%eth0", true, false, "fe80::1%eth0", "eth0"},
      {"::ffff:10.0.0.1", true, false, "::ffff:10.0.0.1", ""},
      {"010.0.0.1", false, false, "", ""},
      {"10.0.0.1%eth0", false, false, "", ""},
      {"fe80::1%", false, false, "", ""},
      {"10.0.0", false, false, "", ""},
      {"", false, false, "", ""},
      {"nameserver", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IP::Parse(c.text);
    ASSERT_EQ(ip.has_value(), c.ok);
    // A refused row must stop here, because ip then holds an error and the checks below
    // dereference it.
    if (!c.ok) {
      EXPECT_EQ(ip.error().Text(), "ParseAddr(\"" + c.text + "\"): unable to parse IP");
      continue;
    }
    EXPECT_EQ(ip->Is4(), c.v4);
    EXPECT_EQ(ip->String(), c.printed);
    EXPECT_EQ(ip->Zone(), c.zone);
  }
}

TEST(IP, EqualityTakesFamilyBytesAndZone) {
  auto a = *IP::Parse("fe80::1%eth0");
  EXPECT_EQ(a, *IP::Parse("fe80::1%eth0"));
  EXPECT_NE(a, *IP::Parse("fe80::1"));
  EXPECT_NE(a, *IP::Parse("fe80::1%eth1"));
  // The IPv4-mapped form stays an IPv6 address, so the two differ although both carry 10.0.0.1.
  EXPECT_NE(*IP::Parse("10.0.0.1"), *IP::Parse("::ffff:10.0.0.1"));
  EXPECT_FALSE(IP().IsValid());
  EXPECT_TRUE(IP().Bytes().empty());
  EXPECT_EQ(IP::Parse("10.0.0.1")->Bytes().size(), 4u);
}

}  // namespace
}  // namespace dbus::bus
