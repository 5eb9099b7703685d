/*
 * Runs Netctl's xfrm calls against the running kernel, each test in a network namespace of its
 * own. States, policies, devices and routes are set up with ip(8), the call under test goes
 * through RunIn, and marks and removals are read back from what ip prints. RunIn wraps the call's
 * own result in another, so r tells whether the run worked and *r what the call returned. Where
 * the kernel has no ESP, the tests skip the parts that need ESP states.
 */
#include <gtest/gtest.h>

#include <regex>

#include "netctl/netctl.h"
#include "testing/netns/netns.h"

namespace netctl {
namespace {

using testing::netns::Netns;

// The key lengths have to suit the algorithms named in AddEspInUdp: 16 bytes for AES-128 and 20
// bytes for HMAC-SHA1.
constexpr const char* kEncKey = "0x00112233445566778899aabbccddeeff";
constexpr const char* kAuthKey = "0x00112233445566778899aabbccddeeff00112233";

constexpr uint32_t kReqid = 7;

// Adds an ESP state of the reqid encapsulated in UDP between the ports; false when this kernel has
// no ESP.
base::Result<bool> AddEspInUdp(const Netns& ns, const char* src, const char* dst, const char* spi, int sport, int dport,
                               uint32_t reqid = kReqid) {
  // ExecCommand hands back the exit status and error text, which are needed to tell a kernel
  // without ESP from other failures of ip.
  auto r = ns.ExecCommand({"ip",
                           "xfrm",
                           "state",
                           "add",
                           "src",
                           src,
                           "dst",
                           dst,
                           "proto",
                           "esp",
                           "spi",
                           spi,
                           "mode",
                           "tunnel",
                           "reqid",
                           std::to_string(reqid),
                           "enc",
                           "cbc(aes)",
                           kEncKey,
                           "auth",
                           "hmac(sha1)",
                           kAuthKey,
                           "encap",
                           "espinudp",
                           std::to_string(sport),
                           std::to_string(dport),
                           "0.0.0.0"});
  if (!r) return base::Fail(r.error());
  if (r->status == 0) return true;
  // A missing ESP type is an answer and not an error, so callers can skip on false and still fail
  // on anything else.
  if (r->err.find("Requested type not found") != std::string::npos) return false;
  return base::Fail(base::Errorf("ip xfrm state add: {}", r->err));
}

// The output mark of the state with the SPI, as ip(8) shows it; 0 when it has none.
uint32_t OutputMark(const Netns& ns, const std::string& spi_hex8) {
  auto out = ns.Exec({"ip", "xfrm", "state"});
  // A value no test sets as a mark. Returning 0 here would make an unreadable or missing state
  // look like one without an output mark.
  if (!out) return 0xdeadbeef;
  // ip prints the SPI with eight hex digits, so 0x100 has to be looked up as 00000100.
  auto at = out->find("spi 0x" + spi_hex8);
  if (at == std::string::npos) return 0xdeadbeef;
  // The block ends where the next state begins. Without this limit, a state without a mark would
  // be given the mark of a later one.
  auto end = out->find("\nsrc ", at);
  std::string block = out->substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::smatch m;
  if (!std::regex_search(block, m, std::regex("output-mark 0x([0-9a-f]+)"))) return 0;
  // The mark is printed in hex: 0x111 reads as 273 and 0x222 as 546.
  return static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
}

TEST(Xfrm, NoStatesIsAnUnexpectedConfiguration) {
  auto ns = Netns::Create("xfrm");
  ASSERT_TRUE(ns);
  // The call opens its netlink socket while running inside the namespace, and a netlink socket
  // belongs to the namespace it is created in. The host's own states are therefore out of reach.
  auto r = ns->RunIn([] { return Netctl().SetXfrmOutputMarks(kReqid, 546, 273); });
  ASSERT_TRUE(r);
  // The listing is empty, so neither direction is found. That is an error of the call and not of
  // RunIn, hence the check on *r.
  ASSERT_FALSE(*r);
  EXPECT_TRUE(base::Is(r->error(), ErrUnexpectedConfiguration));
}

TEST(Xfrm, StatesGetOutputMarksByTheirPorts) {
  auto ns = Netns::Create("xfrm");
  ASSERT_TRUE(ns);
  auto added = AddEspInUdp(*ns, "192.0.2.1", "192.0.2.2", "0x100", 40000, 4500);
  ASSERT_TRUE(added) << added.error().Text();
  // The first state doubles as a probe for ESP; the later ones in this test are required to
  // succeed.
  if (!*added) GTEST_SKIP() << "this kernel has no ESP";

  // Only the outbound direction so far: marked, but the call reports the half configuration.
  auto r = ns->RunIn([] { return Netctl().SetXfrmOutputMarks(kReqid, 546, 273); });
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(base::Is(r->error(), ErrUnexpectedConfiguration));
  // The mark stays although the call failed, because SetOutputMarks reports the missing direction
  // only after its walk.
  EXPECT_EQ(OutputMark(*ns, "00000100"), 273u);

  // This state supplies the source direction that was missing. The next one has an IKE port at
  // both ends, so it is marked twice and keeps the first mark.
  ASSERT_TRUE(*AddEspInUdp(*ns, "192.0.2.2", "192.0.2.1", "0x200", 4500, 40000));
  ASSERT_TRUE(*AddEspInUdp(*ns, "192.0.2.1", "192.0.2.3", "0x300", 4500, 4500));
  // Another connection's (the host's own charon's): left as it is.
  ASSERT_TRUE(*AddEspInUdp(*ns, "192.0.2.1", "192.0.2.5", "0x500", 4500, 4500, 1));
  // Neither encapsulated nor given a reqid, so it fails the reqid check before its attributes are
  // looked at.
  ASSERT_TRUE(
      ns->Exec({"ip",  "xfrm",  "state", "add",    "src", "192.0.2.1", "dst",   "192.0.2.4", "proto",      "esp",
                "spi", "0x400", "mode",  "tunnel", "enc", "cbc(aes)",  kEncKey, "auth",      "hmac(sha1)", kAuthKey}));
  // The state 0x100 already has an output mark from the first call, so this run also replaces an
  // existing one.
  r = ns->RunIn([] { return Netctl().SetXfrmOutputMarks(kReqid, 546, 273); });
  ASSERT_TRUE(r && *r) << r->error().Text();
  struct Want {
    const char* spi;
    uint32_t mark;
  };
  // The first mark is 546 and the second 273. 0x100 has the IKE port as destination and gets 273,
  // 0x200 has it as source and gets 546, and 0x300 gets 273 and then 546. The last two belong to
  // other owners and stay at 0.
  for (const Want w : {Want{"00000100", 273}, Want{"00000200", 546}, Want{"00000300", 546}, Want{"00000400", 0},
                       Want{"00000500", 0}}) {
    EXPECT_EQ(OutputMark(*ns, w.spi), w.mark) << w.spi;
  }
}

// What carries the connection: its xfrm states when the kernel holds any, else the TUN device that
// the IPv4 routes of its routing table lead into; not a device of another kind, nor a route
// without a device, nor another connection's states, nor routes of another table.
TEST(Xfrm, CarrierIsTheKernelsStatesElseTheTunDeviceOfTheTable) {
  constexpr uint32_t kTable = 2220;
  const std::string table = std::to_string(kTable);
  auto ns = Netns::Create("xfrmc");
  ASSERT_TRUE(ns);
  auto carrier = [&] {
    auto r = ns->RunIn([&] { return Netctl().FindIPsecCarrier(kReqid, kTable); });
    EXPECT_TRUE(r && *r) << (r ? r->error().Text() : r.error().Text());
    // On failure the helper returns a carrier that equals none of the expected ones, so the
    // comparison fails too instead of dereferencing an error.
    return r && *r ? **r : IPsecCarrier{.kernel_states = true, .device = "unread"};
  };
  // With no states and no routes the call succeeds with an empty carrier.
  EXPECT_EQ(carrier(), IPsecCarrier{});

  ASSERT_TRUE(testing::netns::AddLink(*ns, "d0"));
  ASSERT_TRUE(testing::netns::AddAddress(*ns, "d0", "192.0.2.1/24"));
  ASSERT_TRUE(ns->Exec({"ip", "tuntap", "add", "dev", "ipsec3", "mode", "tun"}));
  // The device has to be up before the routes below are added, since the kernel refuses a route
  // through a device that is down.
  ASSERT_TRUE(ns->Exec({"ip", "link", "set", "ipsec3", "up"}));
  ASSERT_TRUE(ns->Exec({"ip", "tuntap", "add", "dev", "other9", "mode", "tun"}));
  ASSERT_TRUE(ns->Exec({"ip", "link", "set", "other9", "up"}));
  // A throw route ends the lookup in this table and names no device, so the search has to cope
  // with a route that has none.
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", "throw", "192.0.2.2/32", "table", table}));
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", "198.18.0.0/15", "dev", "d0", "table", table}));
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", "203.0.113.0/24", "dev", "other9", "table", "2221"}));
  EXPECT_EQ(carrier(), IPsecCarrier{}) << "a throw route, a veth, a TUN device of another table";

  // The two halves together cover all of IPv4 without a default route. Both lead into the same
  // device, which is to be reported once.
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", "0.0.0.0/1", "dev", "ipsec3", "table", table}));
  ASSERT_TRUE(ns->Exec({"ip", "route", "add", "128.0.0.0/1", "dev", "ipsec3", "table", table}));
  EXPECT_EQ(carrier(), (IPsecCarrier{.kernel_states = false, .device = "ipsec3"}));

  // A state of reqid 8 is in the kernel, but the one asked for is 7, so the table still decides.
  auto added = AddEspInUdp(*ns, "192.0.2.1", "192.0.2.2", "0x100", 40000, 4500, kReqid + 1);
  ASSERT_TRUE(added) << added.error().Text();
  if (!*added) GTEST_SKIP() << "this kernel has no ESP";
  EXPECT_EQ(carrier(), (IPsecCarrier{.kernel_states = false, .device = "ipsec3"})) << "another connection's state";
  // The same addresses can be used again because the SPI differs.
  ASSERT_TRUE(*AddEspInUdp(*ns, "192.0.2.1", "192.0.2.2", "0x200", 40000, 4500));
  // The TUN routes are still in place, but a matching state ends the search before the table is
  // read, so the device stays empty.
  EXPECT_EQ(carrier(), (IPsecCarrier{.kernel_states = true, .device = ""}));
}

TEST(Xfrm, ClearIPsecRemovesTheStatesAndPoliciesOfItsReqidOnly) {
  // Above the signed 32-bit range, so the value has to survive unsigned on its way through ip and
  // the kernel.
  constexpr uint32_t kOwn = 2220220220;
  auto ns = Netns::Create("xfrm");
  ASSERT_TRUE(ns);
  struct Policy {
    std::vector<std::string> args;
    const char* selector;
    bool own;
  };
  // The connection's policies both ways (one with a mark), and what another charon or an
  // administrator of the host installed: another reqid, no reqid, no template at all.
  const std::string own = std::to_string(kOwn);
  // The connection's own entries leave the selector empty, since their removal is checked by reqid
  // and address below. The marked one can be deleted only if the request repeats its mark.
  const Policy policies[] = {
      {{"src", "10.6.1.5/32", "dst", "0.0.0.0/0", "dir", "out", "tmpl", "src", "192.0.2.1", "dst", "192.0.2.2", "proto",
        "esp", "reqid", own, "mode", "tunnel"},
       "",
       true},
      {{"src", "0.0.0.0/0", "dst", "10.6.1.5/32", "dir", "in", "mark", "7", "tmpl", "src", "192.0.2.2", "dst",
        "192.0.2.1", "proto", "esp", "reqid", own, "mode", "tunnel"},
       "",
       true},
      {{"src", "192.0.2.0/24", "dst", "198.51.100.0/24", "dir", "out", "tmpl", "proto", "esp", "reqid", "1", "mode",
        "transport"},
       "198.51.100.0/24",
       false},
      {{"src", "203.0.113.0/24", "dst", "198.18.0.0/15", "dir", "out", "tmpl", "proto", "esp", "mode", "transport"},
       "198.18.0.0/15",
       false},
      {{"src", "2001:db8:1::/48", "dst", "2001:db8:2::/48", "dir", "out", "action", "block"}, "2001:db8:2::/48", false},
  };
  for (const auto& p : policies) {
    std::vector<std::string> argv{"ip", "xfrm", "policy", "add"};
    argv.insert(argv.end(), p.args.begin(), p.args.end());
    auto r = ns->Exec(argv);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Has reqid 7, so it must survive. Its result also tells whether the kernel has ESP; the policy
  // checks run either way.
  auto esp = AddEspInUdp(*ns, "192.0.2.1", "192.0.2.9", "0x100", 4500, 4500);
  ASSERT_TRUE(esp);
  if (*esp) {
    // The two states differ in SPI and reqid alone, so the reqid must be what decides which of
    // them is removed.
    for (const auto& [spi, reqid] : {std::pair{"0x200", own}, std::pair{"0x300", std::string("1")}}) {
      ASSERT_TRUE(ns->Exec({"ip",    "xfrm",     "state", "add",  "src",        "192.0.2.1", "dst",  "192.0.2.2",
                            "proto", "esp",      "spi",   spi,    "reqid",      reqid,       "mode", "tunnel",
                            "enc",   "cbc(aes)", kEncKey, "auth", "hmac(sha1)", kAuthKey}));
    }
  }

  for (int round = 0; round < 2; ++round) {  // the second round finds nothing and still succeeds
    // ClearIPsec succeeds even when single deletions fail, so the proof of removal is in the
    // listings read afterwards.
    auto r = ns->RunIn([] { return Netctl(logging::Nop()).ClearIPsec(kOwn); });
    ASSERT_TRUE(r && *r) << r->error().Text();
    auto listed = ns->Exec({"ip", "xfrm", "policy"});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->find("reqid " + own), std::string::npos) << *listed;
    // Both of the connection's policies contain this address, one as source and one as
    // destination, so the check covers both directions.
    EXPECT_EQ(listed->find("10.6.1.5/32"), std::string::npos) << *listed;
    for (const auto& p : policies) {
      if (!p.own) {
        EXPECT_NE(listed->find(p.selector), std::string::npos) << p.selector << "\n" << *listed;
      }
    }
    auto states = ns->Exec({"ip", "xfrm", "state"});
    ASSERT_TRUE(states);
    if (*esp) {
      // 0x200 has the cleared reqid and must be gone, while 0x100 with reqid 7 and 0x300 with
      // reqid 1 remain after both rounds.
      EXPECT_EQ(states->find("spi 0x00000200"), std::string::npos) << *states;
      EXPECT_NE(states->find("spi 0x00000100"), std::string::npos) << *states;
      EXPECT_NE(states->find("spi 0x00000300"), std::string::npos) << *states;
    }
  }
}

}  // namespace
}  // namespace netctl
