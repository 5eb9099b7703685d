/*
 * Checks the textual and byte forms of endpoints without opening a socket. Parsing is run over a
 * table of accepted and refused texts, with exact error messages, and the parsed endpoints are
 * then read back through their accessors, their cookie bytes and their copies. The loopback
 * interface is looked up at run time because zone names resolve to the machine's own indexes.
 */
#include <net/if.h>

#include <gtest/gtest.h>

#include "engine/conn/linux_bind.h"

namespace engine::conn {
namespace {

// Builds the form in which DstIP and SrcIP report IPv4 addresses.
IP16 V4Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return IP16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(ParseEndpoint, AcceptsLiteralAddressesOnly) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::string dst;    // DstToString
    bool v6 = false;
    uint32_t zone = 0;
  };
  // Mapped IPv4 text counts as IPv4, and a zone is kept as a number but not printed. Refusals name
  // either the whole text or just the host, depending on the step that failed.
  const Case cases[] = {
      {"192.0.2.1:51820", "", "192.0.2.1:51820"},
      {"[::ffff:192.0.2.1]:51820", "", "192.0.2.1:51820"},
      {"[2001:db8::1]:443", "", "[2001:db8::1]:443", true},
      {"[fe80::1%2]:51820", "", "[fe80::1]:51820", true, 2},
      {"[fe80::1%lo]:7", "", "[fe80::1]:7", true, if_nametoindex("lo")},
      {"192.0.2.1:domain", "", "192.0.2.1:53"},
      {"192.0.2.1:0", "", "192.0.2.1:0"},
      {"example:51820", "Failed to parse IP address: example", ""},
      {"1.2.3.4%eth0:1", "Failed to parse IP address: 1.2.3.4%eth0", ""},
      {"192.0.2.1", "address 192.0.2.1: missing port in address", ""},
      {"::1:80", "address ::1:80: too many colons in address", ""},
      {"[::1]80", "address [::1]80: missing port in address", ""},
      {"192.0.2.1:65536", "address 192.0.2.1:65536: invalid port", ""},
      {"[fe80::1%nosuchzone]:1", "parsing zone \"nosuchzone\": invalid syntax", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = ParseLinuxEndpoint(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(ep);
      EXPECT_EQ(ep.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().Text();
    auto& e = static_cast<LinuxSocketEndpoint&>(**ep);
    EXPECT_EQ(e.DstToString(), c.dst);
    EXPECT_EQ(e.IsV6(), c.v6);
    EXPECT_EQ(e.ZoneID(), c.zone);
    EXPECT_EQ(e.SrcIP(), c.v6 ? IP16{} : V4Mapped(0, 0, 0, 0));
  }
}

TEST(Endpoint, AddressBytesAndForms) {
  auto v4 = ParseLinuxEndpoint("192.0.2.1:51820");
  ASSERT_TRUE(v4);
  EXPECT_EQ((*v4)->DstIP(), V4Mapped(192, 0, 2, 1));
  auto b4 = (*v4)->DstToBytes();
  // Port 51820 is 0xca6c, written low byte first over eight bytes, then the four address bytes.
  const uint8_t want4[] = {0x6c, 0xca, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1};
  ASSERT_EQ(b4.size, sizeof want4);
  EXPECT_TRUE(std::equal(b4.Span().begin(), b4.Span().end(), want4));
  EXPECT_EQ((*v4)->SrcToString(), "0.0.0.0");

  auto v6 = ParseLinuxEndpoint("[fe80::1%3]:2");
  ASSERT_TRUE(v6);
  auto b6 = (*v6)->DstToBytes();
  // Port 2 in eight bytes, zone 3 in four, then the sixteen address bytes, 28 in all.
  const uint8_t want6[] = {2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_EQ(b6.size, sizeof want6);
  EXPECT_TRUE(std::equal(b6.Span().begin(), b6.Span().end(), want6));
  EXPECT_EQ((*v6)->SrcToString(), "::");
}

TEST(Endpoint, CloneIsEqualAndIndependent) {
  auto a = ParseLinuxEndpoint("192.0.2.1:1");
  auto b = ParseLinuxEndpoint("192.0.2.1:2");
  ASSERT_TRUE(a && b);
  auto copy = (*a)->Clone();
  EXPECT_TRUE(copy->Equal(**a));
  EXPECT_FALSE((*b)->Equal(**a));
  // Changing the copy must leave the original's destination alone.
  static_cast<LinuxSocketEndpoint&>(*copy).ClearDst();
  EXPECT_FALSE(copy->Equal(**a));
  EXPECT_EQ((*a)->DstToString(), "192.0.2.1:1");
}

}  // namespace
}  // namespace engine::conn
