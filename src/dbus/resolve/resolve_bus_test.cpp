/*
 * Drives the resolve manager against fake services on a test bus and checks both directions: what
 * each call puts on the wire, and how property values and error replies come back. A test calls
 * Start, which brings up the bus and builds the manager on the fixture's connection, then calls
 * the manager and inspects what fakes_ recorded. Link entries and failing members are set after
 * Start, while the shape of the DNS property is chosen through Start's options.
 */
#include <gtest/gtest.h>

#include "dbus/bus/connection.h"
#include "dbus/resolve/resolve.h"
#include "testing/dbus/fake_bus_fixture.h"
#include "testing/dnslog/log_capture.h"

namespace dbus::resolve {
namespace {

// Dereferences the parse result unchecked, so it suits only literals known to parse.
base::IPAddr IP(const char* s) { return *base::ParseAddr(s); }

class ResolveBus : public testing_dbus::FakeBusFixture {
 protected:
  // Does nothing, so the test body decides when the bus starts and with which options.
  void SetUp() override {}
  void Start(testing_dbus::FakeServices::Options opts = {}) {
    StartBus(opts);
    manager_ = DefaultProvider(conn_);
  }

  std::unique_ptr<Manager> manager_;
};

TEST_F(ResolveBus, CallsCarryTheWireForm) {
  Start();
  ASSERT_TRUE(manager_->SetLinkDNS(3, {IP("10.0.0.1"), IP("2001:db8::1"), IP("fe80::1%ab")}).has_value());
  ASSERT_TRUE(manager_->SetLinkDomains(3, {"."}, true).has_value());
  ASSERT_TRUE(manager_->SetLinkDomains(3, {}, true).has_value());
  ASSERT_TRUE(manager_->RevertLink(3).has_value());
  auto calls = fakes_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  const std::string kManager = "org.freedesktop.resolve1.Manager.";
  struct Want {
    std::string member, signature, args;
  };
  // The zone travels behind the address: fe80::1%ab becomes 18 bytes, the 16 of the address and
  // then 97 98 for "ab". An empty domain list is still sent, as an empty array.
  const Want want[] = {
      {"SetLinkDNS", "ia(iay)",
       "3 [(2,[10 0 0 1]) (10,[32 1 13 184 0 0 0 0 0 0 0 0 0 0 0 1]) (10,[254 128 0 0 0 0 0 0 0 0 0 0 0 0 0 1 97 98])]"},
      {"SetLinkDomains", "ia(sb)", "3 [(\".\",true)]"},
      {"SetLinkDomains", "ia(sb)", "3 []"},
      {"RevertLink", "i", "3"},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].path, "/org/freedesktop/resolve1");
    EXPECT_EQ(calls[i].member, kManager + want[i].member);
    EXPECT_EQ(calls[i].signature, want[i].signature);
    EXPECT_EQ(calls[i].args, want[i].args);
  }
}

TEST_F(ResolveBus, CurrentDNSKeepsTheLinksAddressesInOrder) {
  Start();
  ::testing::dnslog::LogCapture log;
  // Each entry is link index, family, bytes. Asking for link 3 leaves out link 2's entry, the
  // five-byte one and the empty one, so three addresses remain.
  fakes_->SetDnsEntries({
      {2, 2, {192, 168, 1, 1}},
      {3, 2, {10, 0, 0, 2}},
      {3, 2, {1, 2, 3, 4, 5}},  // no address has five bytes
      {3, 10, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'e', 't', 'h', '0'}},
      {3, 99, {10, 0, 0, 1}},  // the family is not consulted
      {3, 2, {}},              // no bytes, no address
  });
  auto got = manager_->CurrentDNS(3);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<base::IPAddr>{IP("10.0.0.2"), IP("fe80::1%eth0"), IP("10.0.0.1")}));
  // Exactly one line: the five-byte entry is reported, the empty one is skipped silently.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("level=error msg=\"invalid ip address length: 5\" component=dbus"), std::string::npos)
      << log.Lines()[0];

  // A link without entries is a success with an empty list, not an error.
  auto none = manager_->CurrentDNS(9);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto calls = fakes_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].member, "org.freedesktop.DBus.Properties.Get");
  EXPECT_EQ(calls[0].signature, "ss");
  EXPECT_EQ(calls[0].args, "org.freedesktop.resolve1.Manager DNS");
}

TEST_F(ResolveBus, CurrentDNSOfAnotherShapeFails) {
  Start({.dns_shape = testing_dbus::FakeServices::DnsShape::kStrings});
  auto got = manager_->CurrentDNS(3);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "DNS property: value of type as is not a list of structures");
}

TEST_F(ResolveBus, ErrorRepliesAreReturned) {
  Start();
  for (std::string member : {"SetLinkDNS", "SetLinkDomains", "RevertLink"}) fakes_->FailMember(member);
  struct Case {
    std::string name;
    base::Result<> res;
    std::string want;
  };
  // The calls run while this array is initialised, so FailMember has to come before it.
  const Case cases[] = {
      {"SetLinkDNS", manager_->SetLinkDNS(1, {IP("10.0.0.1")}), "SetLinkDNS failed"},
      {"SetLinkDomains", manager_->SetLinkDomains(1, {"."}, true), "SetLinkDomains failed"},
      {"RevertLink", manager_->RevertLink(1), "RevertLink failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.res.has_value());
    EXPECT_EQ(c.res.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace dbus::resolve
