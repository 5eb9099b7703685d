// The operations against the kernel, on a TUN device named "ovpn0" in a namespace of the test's
// own; the results are read back with the ip program.
#include <sys/capability.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "openvpnsupport/iproute/iproute.h"
#include "testing/netns/netns.h"

namespace openvpnsupport::iproute {
namespace {

using testing::netns::Netns;

// Each test gets a fresh namespace with its own ovpn0, so device state does not carry over between
// tests. The list of remembered routes and the record path belong to the process, however, and do
// carry over.
class IPRouteSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = Netns::Create("iproute");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use ns_ without
    // checking it.
    ASSERT_TRUE(ns.has_value()) << ns.error().Text();
    ns_.emplace(std::move(*ns));
    auto tun = ns_->Exec({"ip", "tuntap", "add", "dev", "ovpn0", "mode", "tun"});
    ASSERT_TRUE(tun.has_value()) << tun.error().Text();
  }

  // Runs op inside the namespace.
  base::Result<void> In(const std::function<base::Result<void>()>& op) {
    // There are two layers of result: the outer one says whether op could be run in the namespace,
    // the inner one is what op returned. Both failures come out as one error.
    auto r = ns_->RunIn(op);
    if (!r) return base::Fail(r.error());
    return *r;
  }
  std::string Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto out = ns_->Exec(args);
    // A failing ip command marks the test as failed even though "" is returned, so checks that
    // expect empty output cannot pass by accident.
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Text());
    return out ? *out : "";
  }

  // Optional because the namespace is created in SetUp, where creation can fail, and not in the
  // constructor.
  std::optional<Netns> ns_;
};

TEST_F(IPRouteSystem, LinkSetUpAndDownKeepsOtherFlagsAndAppliesMTU) {
  std::string before = Ip({"-o", "link", "show", "dev", "ovpn0"});
  // POINTOPOINT is a flag that a TUN device has from the start. It stands for the other flags that
  // LinkSet must carry over when it rewrites the flag word.
  ASSERT_NE(before.find("POINTOPOINT"), std::string::npos) << before;
  ASSERT_TRUE(In([] { return LinkSet("ovpn0", true, 1400); }).has_value());
  std::string up = Ip({"-o", "link", "show", "dev", "ovpn0"});
  // The comma keeps LOWER_UP in the same flag list from matching: it contains "_UP" but not ",UP".
  EXPECT_NE(up.find(",UP"), std::string::npos) << up;
  EXPECT_NE(up.find("POINTOPOINT"), std::string::npos) << up;
  EXPECT_NE(up.find("mtu 1400"), std::string::npos) << up;

  // An MTU of 0 means leave it alone, so 1400 must still be there below.
  ASSERT_TRUE(In([] { return LinkSet("ovpn0", false, 0); }).has_value());
  std::string down = Ip({"-o", "link", "show", "dev", "ovpn0"});
  EXPECT_EQ(down.find(",UP"), std::string::npos) << down;
  EXPECT_NE(down.find("POINTOPOINT"), std::string::npos) << down;
  EXPECT_NE(down.find("mtu 1400"), std::string::npos) << down;
}

TEST_F(IPRouteSystem, IPv4AddressNetmaskBroadcastAndRemoval) {
  struct Case {
    std::string cidr, broadcast, want;
  } cases[] = {
      {"10.8.0.2/24", "", "inet 10.8.0.2/24"},
      {"10.8.0.2/27", "", "inet 10.8.0.2/27"},
      {"10.8.0.2/24", "10.8.0.255", "inet 10.8.0.2/24 brd 10.8.0.255"},
      // No netmask is set for prefix 0: the point-to-point device keeps its host mask.
      {"10.8.0.2/0", "", "inet 10.8.0.2/32"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(In([&] { return AddrAdd("ovpn0", c.cidr, c.broadcast); }).has_value()) << c.cidr;
    std::string out = Ip({"-o", "-4", "addr", "show", "dev", "ovpn0"});
    EXPECT_NE(out.find(c.want), std::string::npos) << c.cidr << ": " << out;
    // Removing the address after each case lets the next one start from a bare device, and tests
    // AddrDel against each kind of mask and broadcast.
    ASSERT_TRUE(In([] { return AddrDel("ovpn0"); }).has_value());
    EXPECT_EQ(Ip({"-o", "-4", "addr", "show", "dev", "ovpn0"}), "") << c.cidr;
  }
}

TEST_F(IPRouteSystem, IPv6AddressAddAndDelete) {
  ASSERT_TRUE(In([] { return LinkSet("ovpn0", true, 1500); }).has_value());
  ASSERT_TRUE(In([] { return AddrAdd6("ovpn0", "fd00:8::2/64", ""); }).has_value());
  EXPECT_NE(Ip({"-o", "-6", "addr", "show", "dev", "ovpn0"}).find("inet6 fd00:8::2/64"), std::string::npos);
  // Adding the same IPv6 address again is refused with EEXIST, which must arrive as the fixed text
  // and not as the system's own.
  auto again = In([] { return AddrAdd6("ovpn0", "fd00:8::2/64", ""); });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "file exists");
  ASSERT_TRUE(In([] { return AddrDel6("ovpn0", "fd00:8::2/64"); }).has_value());
  // Limited to global scope because the kernel may give the device a link-local address of its own
  // once it is up.
  EXPECT_EQ(Ip({"-o", "-6", "addr", "show", "dev", "ovpn0", "scope", "global"}), "");
}

TEST_F(IPRouteSystem, RoutesAddAndDelete) {
  ASSERT_TRUE(In([] { return LinkSet("ovpn0", true, 1500); }).has_value());
  ASSERT_TRUE(In([] { return AddrAdd("ovpn0", "10.8.0.2/24", ""); }).has_value());
  ASSERT_TRUE(In([] { return AddrAdd6("ovpn0", "fd00:8::2/64", ""); }).has_value());
  struct Case {
    std::string name;
    std::function<base::Result<void>()> add, del;
    std::vector<std::string> show;
    std::string want;
  } cases[] = {
      {"half default through a gateway, no device",
       [] { return TableAdd("", "0.0.0.0/1", "10.8.0.1", 0); },
       [] { return TableDel("", "0.0.0.0/1", 0); },
       {"-4", "route", "show", "0.0.0.0/1"},
       "0.0.0.0/1 via 10.8.0.1 dev ovpn0"},
      {"default network with a metric is not a host route",
       [] { return TableAdd("ovpn0", "0.0.0.0/0", "10.8.0.1", 50); },
       [] { return TableDel("ovpn0", "0.0.0.0/0", 50); },
       {"-4", "route", "show", "default"},
       "default via 10.8.0.1 dev ovpn0 metric 50"},
      {"device route without gateway",
       [] { return TableAdd("ovpn0", "198.51.100.0/24", "", 0); },
       [] { return TableDel("ovpn0", "198.51.100.0/24", 0); },
       {"-4", "route", "show", "198.51.100.0/24"},
       "198.51.100.0/24 dev ovpn0"},
      {"host route deleted without prefix",
       [] { return TableAdd("", "192.0.2.7/32", "10.8.0.1", 0); },
       [] { return TableDel("", "192.0.2.7", 0); },
       {"-4", "route", "show", "192.0.2.7"},
       "192.0.2.7 via 10.8.0.1 dev ovpn0"},
      {"IPv6 network through a gateway",
       [] { return TableAdd6("ovpn0", "2001:db8::/32", "fd00:8::1", 10); },
       [] { return TableDel6("ovpn0", "2001:db8::/32", 10); },
       {"-6", "route", "show", "2001:db8::/32"},
       "2001:db8::/32 via fd00:8::1 dev ovpn0 metric 10"},
      {"IPv6 device route",
       [] { return TableAdd6("ovpn0", "2001:db8:1::/48", "::", 0); },
       [] { return TableDel6("ovpn0", "2001:db8:1::/48", 0); },
       {"-6", "route", "show", "2001:db8:1::/48"},
       "2001:db8:1::/48 dev ovpn0"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(In(c.add).has_value()) << c.name << ": " << In(c.add).error().Text();
    std::string out = Ip(c.show);
    // rfind from position 0 tests for a prefix. The ip program may print further attributes after
    // the part of interest, and those are left open.
    EXPECT_EQ(out.rfind(c.want, 0), 0u) << c.name << ": " << out;
    // The second add must fail and must leave the first route in place, since the delete below
    // still has to find it.
    auto twice = In(c.add);
    ASSERT_FALSE(twice.has_value()) << c.name;
    EXPECT_EQ(twice.error().Text(), "file exists") << c.name;
    ASSERT_TRUE(In(c.del).has_value()) << c.name;
    // Empty output shows that the delete matched exactly this route, although it was given no
    // gateway.
    EXPECT_EQ(Ip(c.show), "") << c.name;
  }
  // An IPv4 route that is not there has no text of its own: the system's message.
  auto gone = In([] { return TableDel("", "0.0.0.0/1", 0); });
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "No such process");
}

// OpenVPN killed before it could delete its routes: what it added and did not delete is removed
// afterwards, the server's route on the physical link among them; the routes that went with the
// tunnel device count as removed.
TEST_F(IPRouteSystem, RoutesLeftBehindAreRemovedOnce) {
  // The list is shared by the whole process, so anything an earlier test left in it is dropped
  // before the counting starts.
  ASSERT_TRUE(In([] { return RemoveAddedRoutes(); }).has_value());
  ASSERT_EQ(AddedRoutes(), 0u);
  // The physical link: one end of a veth pair.
  ASSERT_TRUE(testing::netns::AddLink(*ns_, "phys0").has_value());
  ASSERT_TRUE(testing::netns::AddAddress(*ns_, "phys0", "10.77.1.2/24").has_value());
  // Taken before ovpn0 gets its addresses and with all tables included, so the comparisons below
  // also notice local and broadcast routes left behind.
  const std::string before = Ip({"-4", "route", "show", "table", "all"});
  ASSERT_TRUE(In([] { return LinkSet("ovpn0", true, 1500); }).has_value());
  ASSERT_TRUE(In([] { return AddrAdd("ovpn0", "10.8.0.2/24", ""); }).has_value());
  ASSERT_TRUE(In([] { return AddrAdd6("ovpn0", "fd00:8::2/64", ""); }).has_value());
  const std::function<base::Result<void>()> steps[] = {
      [] { return TableAdd("", "192.0.2.50/32", "10.77.1.1", 0); },
      [] { return TableAdd("", "0.0.0.0/1", "10.8.0.1", 0); },
      [] { return TableAdd("", "128.0.0.0/1", "10.8.0.1", 0); },
      [] { return TableAdd6("ovpn0", "2001:db8::/32", "fd00:8::1", 10); },
      [] { return TableDel("", "128.0.0.0/1", 0); },
  };
  for (const auto& step : steps) ASSERT_TRUE(In(step).has_value());
  EXPECT_EQ(AddedRoutes(), 3u);
  EXPECT_NE(Ip({"-4", "route", "show", "192.0.2.50"}), "");

  auto gone = ns_->Exec({"ip", "link", "del", "ovpn0"});
  ASSERT_TRUE(gone.has_value()) << gone.error().Text();
  auto removed = In([] { return RemoveAddedRoutes(); });
  EXPECT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_EQ(AddedRoutes(), 0u);
  EXPECT_EQ(Ip({"-4", "route", "show", "table", "all"}), before);
  // With nothing remembered the call is a no-op that succeeds.
  EXPECT_TRUE(In([] { return RemoveAddedRoutes(); }).has_value());

  // A daemon killed while OpenVPN's routes were in place: the next one removes what the record
  // lists, then records its own.
  const std::string record = ::testing::TempDir() + "/iproute-record-" + std::to_string(::getpid());
  // Added with the ip program and not with TableAdd, so this process does not remember it and only
  // the record can lead to its removal.
  ASSERT_TRUE(ns_->Exec({"ip", "route", "add", "192.0.2.60", "via", "10.77.1.1"}));
  // The second line does not begin with a number, so the parser must skip it and still use the
  // first.
  std::ofstream(record) << "4 - 192.0.2.60 32 0\nnot a route\n";
  ASSERT_TRUE(In([&] { return KeepRecordIn(record); }).has_value());
  EXPECT_EQ(Ip({"-4", "route", "show", "table", "all"}), before);
  // The process has no routes of its own at this point, so the record is removed and not written
  // empty.
  EXPECT_FALSE(std::ifstream(record).good()) << "nothing left to record";
  ASSERT_TRUE(In([] { return TableAdd("", "192.0.2.61/32", "10.77.1.1", 0); }).has_value());
  std::stringstream recorded;
  recorded << std::ifstream(record).rdbuf();
  // Fixes the format that a later daemon reads: family, "-" for no device, address, prefix and
  // metric.
  EXPECT_EQ(recorded.str(), "4 - 192.0.2.61 32 0\n");
  ASSERT_TRUE(In([] { return RemoveAddedRoutes(); }).has_value());
  EXPECT_FALSE(std::ifstream(record).good());
  EXPECT_EQ(Ip({"-4", "route", "show", "table", "all"}), before);
  // Turns recording off again, because the path would otherwise stay set for the tests that follow
  // in this process.
  ASSERT_TRUE(KeepRecordIn(""));
}

TEST_F(IPRouteSystem, MissingDeviceAndMissingPrivilege) {
  struct Case {
    std::string name;
    std::function<base::Result<void>()> op;
  } missing[] = {
      {"link", [] { return LinkSet("nosuch0", true, 0); }},
      {"address", [] { return AddrAdd("nosuch0", "10.8.0.2/24", ""); }},
      {"address empty name", [] { return AddrAdd("", "10.8.0.2/24", ""); }},
      {"address too long a name", [] { return AddrAdd("ovpn0ovpn0ovpn0ovpn0", "10.8.0.2/24", ""); }},
      {"IPv6 address", [] { return AddrDel6("nosuch0", "fd00::2/64"); }},
      {"IPv6 route", [] { return TableAdd6("nosuch0", "2001:db8::/32", "fd00::1", 0); }},
      {"route", [] { return TableAdd("nosuch0", "10.9.0.0/16", "", 0); }},
  };
  // The cases fail at different places but must share one text: the 20-character name is refused
  // before any ioctl, while the other names are turned down by the kernel.
  for (const auto& c : missing) {
    auto r = In(c.op);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), "specified device does not exist") << c.name;
  }

  // Without CAP_NET_ADMIN (dropped from this thread only) the kernel refuses the change.
  auto denied = In([] {
    cap_t caps = cap_get_proc();
    cap_value_t admin = CAP_NET_ADMIN;
    // Only the effective set is changed, since that is the one the kernel consults when it checks
    // for a privilege.
    cap_set_flag(caps, CAP_EFFECTIVE, 1, &admin, CAP_CLEAR);
    int set = cap_set_proc(caps);
    cap_free(caps);
    // The type is spelled out because both returns of the lambda must have the same type for it to
    // be deduced.
    if (set != 0) return base::Result<void>(base::Fail(base::NewError("capset failed")));
    // Reading the flags needs no privilege, so with MTU 0 the refusal comes from the final step
    // that writes them.
    return LinkSet("ovpn0", true, 0);
  });
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Text(), "permission denied");
}

}  // namespace
}  // namespace openvpnsupport::iproute
