/*
 * Checks the address rules with tables in which each row is one input, printed when its
 * expectation fails. Accepted addresses are compared by the text they are written back as, refused
 * ones mostly by the failure alone. IsInterfaceName has its own table, since ParseNameserver
 * relies on it for zones.
 */
#include "cmd/resolvconf/address.h"

#include <gtest/gtest.h>

namespace cmd::resolvconf {
namespace {

// A row shows both that a spelling is accepted and how String() rewrites it: "FF00:0042" becomes
// "ff00:42", while a zone such as "%eth0" comes back unchanged.
TEST(ParseNameserver, WritesTheCanonicalText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"1.1.1.1", "1.1.1.1"},
      {"10.0.0.254", "10.0.0.254"},
      {"2606:4700:4700::1111", "2606:4700:4700::1111"},
      {"2606:4700:4700:0000:0000:0000:0000:1111", "2606:4700:4700::1111"},
      {"2001:0DB8:0000:0000:0000:FF00:0042:8329", "2001:db8::ff00:42:8329"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longer run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::FFFF:C000:0201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"FE80::ABCD%eth0", "fe80::abcd%eth0"},
      {"fe80::1%tun0.openvpn", "fe80::1%tun0.openvpn"},
      {"fe80::1%a_b-c.d", "fe80::1%a_b-c.d"},
      {"fe80::1%2", "fe80::1%2"},
  };
  for (const auto& c : cases) {
    auto addr = ParseNameserver(c.in);
    ASSERT_TRUE(addr) << c.in << ": " << addr.error().Text();
    EXPECT_EQ(addr->String(), c.want) << c.in;
  }
}

TEST(ParseNameserver, RefusesWhatIsNoAddressOrCouldBreakALine) {
  const std::string cases[] = {
      "",
      "example.com",
      "1.1.1",
      "256.1.1.1",
      "01.1.1.1",
      " 1.1.1.1",
      "1.1.1.1 ",
      "1.1.1.1%eth0",
      "1:2:3:4:5:6:7:8:9",
      "fe80::1%",
      "fe80::1%eth0\nsearch evil.example",
      "fe80::1%eth 0",
      "fe80::1%a/b",
      "fe80::1%eth0:1",
      "fe80::1%-x",
      "fe80::1%..",
      "fe80::1%0123456789abcdef",  // 16 characters: longer than an interface name
      std::string("1.1.1.1\0x", 9),
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseNameserver(c)) << c;
  }
  // This message comes from the zone check in ParseNameserver, so the address itself had parsed;
  // {:?} escapes the newline, which keeps the message on one line. The message for "nope" is the
  // parser's own, passed on.
  auto bad = ParseNameserver("fe80::1%eth0\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid zone \"eth0\\n\" in nameserver address \"fe80::1%eth0\\n\"");
  EXPECT_EQ(ParseNameserver("nope").error().Text(), "ParseAddr(\"nope\"): unable to parse IP");
}

TEST(IsInterfaceName, AcceptsOnlyShortPlainNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The two alphabet rows stand on either side of the limit: 15 characters pass, 16 fail. "ä"
  // fails because its bytes lie outside the ASCII ranges.
  const Case cases[] = {
      {"eth0", true},
      {"tun0.openvpn", true},
      {"wg-skyfarrow_1", true},
      {"eth0:1", false},
      {"abcdefghijklmno", true},
      {"abcdefghijklmnop", false},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"ä", false},
      {"-x", false},
      {"-", false},
      {"--", false},
      {".", false},
      {"..", false},
      {"...", true},
      {".a", true},
      {"a-", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInterfaceName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace cmd::resolvconf
