/*
 * Feeds literal texts to the parsers and checks the values they give, the text those values print
 * and, for address:port pairs, the trip through a socket address. The tables follow one
 * convention: an empty expected text means the input must be refused, and the loop then skips the
 * checks that need a value. The addresses used as helpers are parsed and dereferenced without a
 * check, so those literals must stay valid. SCOPED_TRACE puts the current row's text into a
 * failure, which is how a broken row is found.
 */
#include "base/netip.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace base {
namespace {

TEST(IPAddr, ParsesAndPrintsLiterals) {
  struct Case {
    std::string in;
    std::string out;  // "" = parse error
    int bits;
    bool is4in6;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", 32, false},
      {"0.0.0.0", "0.0.0.0", 32, false},
      {"255.255.255.255", "255.255.255.255", 32, false},
      {"::", "::", 128, false},
      {"::1", "::1", 128, false},
      {"2001:DB8::1", "2001:db8::1", 128, false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128, false},     // first longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128, false},  // one zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 128, false},
      {"fe80::1%eth0", "fe80::1%eth0", 128, false},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128, true},
      {"::ffff:102:304", "::ffff:1.2.3.4", 128, true},
      {"::ffff:1.2.3.4%wg0", "::ffff:1.2.3.4%wg0", 128, true},
      {"::1.2.3.4", "::102:304", 128, false},
      {"1::", "1::", 128, false},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128, false},
      {"", "", 0, false},
      {"localhost", "", 0, false},
      {"1.2.3", "", 0, false},
      {"1.2.3.4.5", "", 0, false},
      {"1.2.3.256", "", 0, false},
      {"01.2.3.4", "", 0, false},
      {"1.2.3.4%eth0", "", 0, false},
      {"fe80::1%", "", 0, false},
      {"%eth0", "", 0, false},
      {"1:2:3:4:5:6:7:8:9", "", 0, false},
      {"1:2:3:4:5:6:7::8", "", 0, false},  // seven fields fill nothing
      {"1:2:3:4:5:6:7:8::", "", 0, false},
      {"1::2::3", "", 0, false},
      {"12345::1", "", 0, false},
      {"1:2", "", 0, false},
      {":1", "", 0, false},
      {"1:", "", 0, false},
      {"::1.2.3", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    if (c.out.empty()) {
      // The streamed a->String() is evaluated only when the assertion fails, which is when a does
      // hold a value.
      ASSERT_FALSE(a.has_value()) << a->String();
      // The error has to quote the refused input, so 1.2.3 must yield a text containing
      // ParseAddr("1.2.3").
      EXPECT_NE(a.error().Text().find("ParseAddr(\"" + c.in + "\")"), std::string::npos) << a.error().Text();
      continue;
    }
    // An ASSERT because the lines below dereference a; a failure here leaves the whole test, so
    // later rows do not run.
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_EQ(a->String(), c.out);
    EXPECT_EQ(fmt::format("{}", *a), c.out);
    EXPECT_EQ(a->BitLen(), c.bits);
    EXPECT_EQ(a->Is4(), c.bits == 32);
    EXPECT_EQ(a->Is6(), c.bits == 128);
    EXPECT_EQ(a->Is4In6(), c.is4in6);
    // Compares values, not texts: ::ffff:102:304 prints in dotted form, yet must parse back to the
    // same bytes, family and zone.
    EXPECT_EQ(*ParseAddr(a->String()), *a);  // the text round-trips
  }
}

TEST(IPAddr, ZeroMappedAndClassification) {
  IPAddr zero;
  EXPECT_EQ(zero.String(), "invalid IP");
  EXPECT_FALSE(zero.IsValid());
  EXPECT_FALSE(zero.Is4() || zero.Is6() || zero.IsLoopback() || zero.IsUnspecified());

  IPAddr mapped = *ParseAddr("::ffff:127.0.0.1");
  EXPECT_FALSE(mapped.Is4());
  EXPECT_EQ(mapped.Unmap(), IPAddr::From4(127, 0, 0, 1));
  EXPECT_EQ(mapped.Unmap().String(), "127.0.0.1");
  // Both sides hold the same 16 bytes, since IPv4 is stored in mapped form; only the bit length
  // tells them apart, so equality must include it.
  EXPECT_NE(mapped, IPAddr::From4(127, 0, 0, 1));
  // Classification looks through the mapping even though Is4 is false for this address.
  EXPECT_TRUE(mapped.IsLoopback());
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(IPAddr::From4(1, 2, 3, 4).As16(), ParseAddr("::ffff:1.2.3.4")->As16());

  struct Flags {
    std::string addr;
    bool loopback, unspecified, multicast, link_local, is_private;
  };
  const Flags flags[] = {
      {"127.0.0.1", true, false, false, false, false},   {"::1", true, false, false, false, false},
      {"0.0.0.0", false, true, false, false, false},     {"::", false, true, false, false, false},
      {"224.0.0.1", false, false, true, false, false},   {"ff02::1", false, false, true, false, false},
      {"169.254.1.1", false, false, false, true, false}, {"fe80::1%eth0", false, false, false, true, false},
      {"10.1.2.3", false, false, false, false, true},    {"172.31.0.1", false, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false}, {"192.168.0.1", false, false, false, false, true},
      {"fd00::1", false, false, false, false, true},     {"8.8.8.8", false, false, false, false, false},
  };
  for (const auto& f : flags) {
    SCOPED_TRACE(f.addr);
    IPAddr a = *ParseAddr(f.addr);
    EXPECT_EQ(a.IsLoopback(), f.loopback);
    EXPECT_EQ(a.IsUnspecified(), f.unspecified);
    EXPECT_EQ(a.IsMulticast(), f.multicast);
    EXPECT_EQ(a.IsLinkLocalUnicast(), f.link_local);
    EXPECT_EQ(a.IsPrivate(), f.is_private);
  }
}

TEST(IPAddr, OrdersZeroThen4Then6AndHashesByValue) {
  std::vector<IPAddr> sorted = {IPAddr(),
                                *ParseAddr("1.2.3.4"),
                                *ParseAddr("9.0.0.0"),
                                *ParseAddr("::"),
                                *ParseAddr("::ffff:1.2.3.4"),
                                *ParseAddr("fe80::1"),
                                *ParseAddr("fe80::1%eth0")};
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_LT(sorted[i - 1], sorted[i]) << i;
  std::unordered_set<IPAddr> set(sorted.begin(), sorted.end());
  // An equal address parsed anew must hash and compare as the one already there, so the set stays
  // at seven entries.
  set.insert(*ParseAddr("1.2.3.4"));
  EXPECT_EQ(set.size(), sorted.size());
}

TEST(IPPrefix, ParsesMasksAndContains) {
  struct Case {
    std::string in;
    std::string out;  // "" = parse error
    std::string masked;
    std::vector<std::string> inside, outside;
  };
  // Several lengths end inside a byte. With /27 the last byte 77 masks to 64, so the block runs
  // from 64 to 95, and 63 and 96 fall just outside. With /65 the deciding bit is the top one of
  // the fifth group, which fe80::8000:0:0:0 sets.
  const Case cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8", {"10.255.0.1", "10.1.2.3"}, {"11.0.0.0", "::ffff:10.1.2.3"}},
      {"192.168.1.77/27", "192.168.1.77/27", "192.168.1.64/27", {"192.168.1.95"}, {"192.168.1.96", "192.168.1.63"}},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1"}},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32", {"1.2.3.4"}, {"1.2.3.5"}},
      {"2001:db8::1/32", "2001:db8::1/32", "2001:db8::/32", {"2001:db8:ffff::"}, {"2001:db9::", "10.0.0.1"}},
      {"fe80::1:2/65", "fe80::1:2/65", "fe80::/65", {"fe80::ffff", "fe80::1%eth0"}, {"fe80::8000:0:0:0"}},
      {"::/0", "::/0", "::/0", {"::ffff:1.2.3.4", "2001::"}, {"1.2.3.4"}},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120", {"::ffff:1.2.3.255"}, {"1.2.3.4"}},
      {"1.2.3.4/33", "", "", {}, {}},
      {"1.2.3.4/-1", "", "", {}, {}},
      {"1.2.3.4/08", "", "", {}, {}},
      {"1.2.3.4", "", "", {}, {}},
      {"fe80::1%eth0/64", "", "", {}, {}},
      {"::/129", "", "", {}, {}},
      {"bad/8", "", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParsePrefix(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(p.has_value()) << p->String();
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->String(), c.out);
    EXPECT_EQ(p->Masked().String(), c.masked);
    EXPECT_EQ(fmt::format("{}", *p), c.out);
    for (const auto& a : c.inside) {
      auto ip = ParseAddr(a);
      // Zoned addresses never match; the table puts one inside to check that rule.
      EXPECT_EQ(p->Contains(*ip), ip->Zone().empty()) << a;
    }
    for (const auto& a : c.outside) EXPECT_FALSE(p->Contains(*ParseAddr(a))) << a;
  }
  EXPECT_EQ(IPPrefix().String(), "invalid Prefix");
  // The constructor reports a bad length through IsValid, not through an error as ParsePrefix
  // does.
  EXPECT_FALSE(IPPrefix(IPAddr::From4(1, 2, 3, 4), 33).IsValid());
  // A /16 nested in a /8 overlaps it; the two /16 blocks below differ in their second byte and
  // share nothing.
  EXPECT_TRUE(ParsePrefix("10.0.0.0/8")->Overlaps(*ParsePrefix("10.20.0.0/16")));
  EXPECT_FALSE(ParsePrefix("10.0.0.0/16")->Overlaps(*ParsePrefix("10.1.0.0/16")));
}

TEST(IPAddrPort, TextsAndSocketAddresses) {
  struct Case {
    std::string in;
    std::string out;  // "" = parse error
  };
  // Brackets are required for IPv6 and refused for IPv4. Port 0 is accepted, and 65536 is one past
  // what 16 bits hold. The zone is a number so that it can become a scope id without an interface
  // of a given name.
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[::1]:53", "[::1]:53"},
      {"[fe80::1%7]:51820", "[fe80::1%7]:51820"},
      {"[::ffff:1.2.3.4]:0", "[::ffff:1.2.3.4]:0"},
      {"::1:53", ""},
      {"[1.2.3.4]:80", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4", ""},
      {"1.2.3.4:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ap = ParseAddrPort(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(ap.has_value());
      continue;
    }
    ASSERT_TRUE(ap.has_value()) << ap.error().Text();
    EXPECT_EQ(ap->String(), c.out);
    sockaddr_storage ss;
    socklen_t len = ap->ToSockaddr(ss);
    // A length of 0 would mean an invalid value, leaving nothing for FromSockaddr to read.
    ASSERT_GT(len, 0u);
    auto back = IPAddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value());
    // A numeric zone may come back as the interface's name when one has that index.
    EXPECT_EQ(back->Addr().WithZone(""), ap->Addr().WithZone(""));
    EXPECT_EQ(back->Port(), ap->Port());
  }
  EXPECT_EQ(IPAddrPort().String(), "invalid AddrPort");
  sockaddr_storage ss;
  EXPECT_EQ(IPAddrPort().ToSockaddr(ss), 0u);
  in_addr ia = IPAddr::From4(192, 0, 2, 1).ToInAddr();
  EXPECT_EQ(IPAddr::FromInAddr(ia).String(), "192.0.2.1");
}

}  // namespace
}  // namespace base
