/*
 * Runs the kill switch against fakes of its firewall, store, system, resolver and netctl, and
 * checks which table it leaves, what that table holds, and what is logged or returned. Each test
 * sets up the state in a World first, then calls a hook such as OnDataUpdate or a gate such as
 * Activated, and then reads the fake firewall's Tables, Names or Ops. The World and the test share
 * one fake firewall, so the test sees exactly what the kill switch built. Failures are injected by
 * the name of the store or firewall operation. Where follow-up work runs in the background, the
 * kill switch is destroyed before the results are judged.
 */
#include "killswitch/killswitch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "killswitch/fakes_test.h"
#include "killswitch/lifecycle_test.h"

namespace killswitch {
namespace {

using lifecycle::kIPSec;
using lifecycle::kPlain;
using lifecycle::kServer;
using lifecycle::kUser;
using lifecycle::World;

std::shared_ptr<fakes::Firewall> NewFakeFirewall() { return std::make_shared<fakes::Firewall>(); }

// Lets the shared lifecycle scenarios run without a namespace: run calls the function directly on
// the calling thread, and observe turns the fake's tables into the same Observed form that the
// scenarios compare. The observer holds its own shared pointer, so the fake outlives the caller's
// reference.
lifecycle::Place FakePlace(const std::shared_ptr<fakes::Firewall>& fw) {
  return lifecycle::Place{
      .run = [](std::function<void()> fn) { fn(); },
      .observe =
          [fw] {
            lifecycle::Observed o;
            for (const auto& [name, t] : fw->Tables()) {
              o.tables.insert(name);
              // A table's raw address list may hold IPv6 and zero entries, as tests below show.
              // The scenarios compare what is left after firewall::UniqIPv4, not the raw list.
              for (const auto& a : firewall::UniqIPv4(t.addrs)) o.allowed.insert(a.String());
              o.drops_dns = t.drop_port == 53;
            }
            return o;
          },
  };
}

// Each scenario gets a new firewall and a new World, so that no table, setting or login of one
// scenario can decide the outcome of the next.
TEST(KillSwitchLifecycle, HooksLeaveTheTablesTheStateCallsFor) {
  for (const auto& s : lifecycle::Scenarios()) {
    auto fw = NewFakeFirewall();
    World w(fw);
    lifecycle::RunScenario(s, w, FakePlace(fw));
  }
}

// The order of the members matters: w is initialised from fw, so fw has to be declared first. The
// context is the background one and brings no deadline, so a deadline seen by the resolver was set
// by the kill switch itself.
struct Fixture {
  std::shared_ptr<fakes::Firewall> fw = NewFakeFirewall();
  World w{fw};
  base::Context ctx = base::Background();
};

// On a host without login records (a container) every check fails alike: the absence is logged
// once at error level, then at trace level; any other failure is logged at error level each time.
TEST(KillSwitchGates, MissingLoginRecordsAreLoggedOnceThenAtTrace) {
  struct Case {
    const char* name;
    int err;
    int errors;  // error lines about the login records after five checks
    int traces;
  };
  // Five checks with ENOENT give 1 error line and 4 trace lines, which add up to 5. Five checks
  // with EACCES give 5 error lines and no trace line, because only the missing file is treated as
  // a lasting condition of the host.
  const Case cases[] = {
      {"no login records", ENOENT, 1, 4},
      {"login records unreadable", EACCES, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.w.LogIn();
    f.w.store->AlwaysOn(kUser, true);
    f.w.system->interactive = base::Fail(base::ErrnoError(c.err, "open /var/run/utmp"));
    // Activated has to stay true on every round: a failed look at the login records counts as a
    // passed gate, so the kill switch is not switched off by it.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.w.ks->Activated(f.ctx));
    int errors = 0, traces = 0;
    for (const auto& r : f.w.logs.Records()) {
      if (r.severity == logging::Severity::kError && r.message.find("open /var/run/utmp") != std::string::npos) {
        ++errors;
      }
      if (r.severity == logging::Severity::kTrace && r.message == "no login records") ++traces;
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(traces, c.traces);
  }
}

// Puts the same state to both gates. Activated takes the user's own Always On or the
// organisation's, while Enforced takes the organisation's alone, so the first case answers true
// and false. Failures differ in direction: an unknown uptime, presence or portal visit leaves the
// gate passed, but unreadable users or organisation settings make it answer false.
TEST(KillSwitchGates, AnswerInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    bool activated;
    bool enforced;
    // Text expected in the log after Activated and before the log is cleared for Enforced; null
    // means that nothing is checked.
    const char* logged = nullptr;
  };
  const base::Error boom = base::NewError("boom");
  const Case cases[] = {
      {"own always-on, no organisation setting", [](World& w) { w.store->AlwaysOn(kUser, true); }, true, false},
      {"organisation forces", [](World& w) { w.store->ForceAlwaysOn(kUser, "true"); }, true, true},
      {"organisation value True is not forced", [](World& w) { w.store->ForceAlwaysOn(kUser, "True"); }, false, false},
      {"organisation value 1 is not forced", [](World& w) { w.store->ForceAlwaysOn(kUser, "1"); }, false, false},
      {"uptime under 300 s",
       [](World& w) {
         // The limit is inclusive on the passing side: 299 s is still too early and answers false,
         // and the next case shows that exactly 300 s passes.
         w.store->AlwaysOn(kUser, true);
         w.system->uptime = base::Duration(std::chrono::seconds(299));
       },
       false, false},
      {"uptime of exactly 300 s passes",
       [](World& w) {
         w.store->ForceAlwaysOn(kUser, "true");
         w.system->uptime = base::Duration(std::chrono::seconds(300));
       },
       true, true},
      {"uptime unknown passes",
       [boom](World& w) {
         w.store->ForceAlwaysOn(kUser, "true");
         w.system->uptime = base::Fail(boom);
       },
       true, true, "boom"},
      {"no interactive user on a desktop",
       [](World& w) {
         w.store->ForceAlwaysOn(kUser, "true");
         w.system->interactive = false;
       },
       false, false},
      {"a server without a user",
       [](World& w) {
         // The only difference from the case before is the server flag: without it a missing
         // interactive user switches both gates off, with it they stay on.
         w.store->ForceAlwaysOn(kUser, "true");
         w.system->interactive = false;
         w.system->server = true;
       },
       true, true, "running on server"},
      {"presence unknown passes",
       [boom](World& w) {
         w.store->AlwaysOn(kUser, true);
         // The interactive check has to answer false here, so that the answer hangs on the failing
         // server check. Not knowing whether the host is a server counts as passing.
         w.system->interactive = false;
         w.system->server = base::Fail(boom);
       },
       true, false, "boom"},
      {"a running portal visit",
       [](World& w) {
         w.store->ForceAlwaysOn(kUser, "true");
         // The visit starts at the present time of the World's own clock, so it is still running
         // when the gates look at it.
         w.store->visits = {core::PortalVisit{.ID = 1, .Start = w.clock.Now()}};
       },
       false, false, "Portal visit in progress -- Killswitch inactive"},
      {"portal visits unreadable count as none",
       [boom](World& w) {
         w.store->ForceAlwaysOn(kUser, "true");
         w.store->Fail("GetPortalVisits", boom);
       },
       true, true, "boom"},
      {"no user anywhere",
       [](World& w) {
         // Always On is still stored for kUser, but with no current and no stored user there is
         // nobody whose settings could be read.
         w.store->users.clear();
         w.store->AlwaysOn(kUser, true);
       },
       false, false},
      {"users unreadable",
       [boom](World& w) {
         w.store->AlwaysOn(kUser, true);
         // The gate can only answer yes or no and says false here. The hooks need more than that:
         // they have to tell this failure from a real "off" and keep the table, which
         // KillSwitchFailClosed checks.
         w.store->Fail("GetUsers", boom);
       },
       false, false, "boom"},
      {"settings unreadable: the organisation decides",
       [boom](World& w) {
         w.store->ForceAlwaysOn(kUser, "true");
         w.store->Fail("GetSettingsByUser", boom);
       },
       true, true},
      {"organisation settings unreadable",
       [boom](World& w) {
         w.store->ForceAlwaysOn(kUser, "true");
         w.store->Fail("GetOrgSettingsByUser", boom);
       },
       false, false, "boom"},
      {"of two users with equal last login the first stored counts",
       [](World& w) {
         // Both last logins are 100, so a later user replaces the choice only if the login is
         // strictly later: "a" is kept, and its organisation setting forces both gates on.
         w.store->users = {core::User{.Identifier = "a", .LastLogin = base::Time::FromUnix(100)},
                           core::User{.Identifier = "b", .LastLogin = base::Time::FromUnix(100)}};
         w.store->ForceAlwaysOn("a", "true");
       },
       true, true},
      {"the later login counts",
       [](World& w) {
         // Here 101 is later than 100, so "b" is chosen. The forced setting belongs to "a" and
         // must not count, which leaves both gates off.
         w.store->users = {core::User{.Identifier = "a", .LastLogin = base::Time::FromUnix(100)},
                           core::User{.Identifier = "b", .LastLogin = base::Time::FromUnix(101)}};
         w.store->ForceAlwaysOn("a", "true");
       },
       false, false},
      {"the current user comes before the stored ones",
       [](World& w) {
         w.state->SetUser(core::User{.Identifier = "b"});
         w.store->users = {core::User{.Identifier = "a"}};
         w.store->ForceAlwaysOn("b", "true");
       },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f.w);
    EXPECT_EQ(f.w.ks->Activated(f.ctx), c.activated);
    if (c.logged) {
      EXPECT_TRUE(f.w.logs.Contains(c.logged)) << f.w.logs.Text();
    }
    // Cleared so that the check after Enforced sees only the lines of Enforced: the server case
    // logs "running on server" in Activated, and Enforced must not repeat it.
    f.w.logs.Clear();
    EXPECT_EQ(f.w.ks->Enforced(f.ctx), c.enforced);
    EXPECT_FALSE(f.w.logs.Contains("running on server"));
  }
}

// Both gates stop at a running visit but log different endings: Activated says "Killswitch
// inactive", Enforced says "Killswitch not enforced". The table-driven test above looks only at
// the first.
TEST(KillSwitchGates, EnforcedNamesThePortalVisit) {
  Fixture f;
  f.w.store->ForceAlwaysOn(kUser, "true");
  f.w.store->visits = {core::PortalVisit{.ID = 1, .Start = f.w.clock.Now()}};
  EXPECT_FALSE(f.w.ks->Enforced(f.ctx));
  EXPECT_TRUE(f.w.logs.Contains("Portal visit in progress -- Killswitch not enforced"));
}

// The "connected" event waits for the data update after an Up: its look-ups of the backend
// hosts end within a few seconds in every state, never after the resolver's own timeouts.
TEST(KillSwitchRules, DataUpdateLookupsHaveTheirDeadline) {
  struct Case {
    const char* name;
    bool logged_in;
    // Without a value Connect is not called at all, and the state keeps the VPN status it began
    // with.
    std::optional<core::VPNStatus> vpn;
  };
  const Case cases[] = {
      {"logged out", false, std::nullopt},
      {"connecting", true, core::VPNStatus::kConnecting},
      {"connected", true, core::VPNStatus::kConnected},
      {"disconnected", true, core::VPNStatus::kDisconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.logged_in) f.w.LogIn();
    f.w.store->AlwaysOn(kUser, true);
    if (c.vpn) f.w.Connect(*c.vpn, core::kOpenVPNUDP);
    // Drops what the set-up may have asked, so that the look-ups checked below belong to this data
    // update alone.
    f.w.resolver->Clear();
    base::IgnoreError(f.w.ks->OnDataUpdate(f.ctx), "only the look-ups matter here");
    auto asked = f.w.resolver->Asked();
    // An empty list would let the loop below pass without having checked a single deadline.
    ASSERT_FALSE(asked.empty());
    for (const auto& a : asked) {
      // The time that was left when the host was asked. No value would mean a look-up without a
      // deadline, which could hold up the hook for as long as the resolver likes.
      ASSERT_TRUE(a.left) << a.host;
      EXPECT_LE(*a.left, std::chrono::seconds(3)) << a.host;
      EXPECT_GT(*a.left, std::chrono::seconds(0)) << a.host;
    }
  }
}

TEST(KillSwitchRules, PlainTableHoldsItsListsInOrder) {
  Fixture f;
  f.w.LogIn();
  f.w.store->AlwaysOn(kUser, true);
  f.w.Connect(core::VPNStatus::kConnected, core::kOpenVPNTCP);
  // One IPv4 address, one IPv6 address and one text that is neither. The first two end up last in
  // the table's list; the third is logged and left out, and the build still succeeds.
  f.w.store->tb = {{.Address = "9.9.9.9"}, {.Address = "2620:fe::fe"}, {.Address = "not an address"}};
  ASSERT_TRUE(f.w.ks->OnDataUpdate(f.ctx));

  auto t = f.fw->Tables().at(kPlain);
  // The order is part of the expectation. The server is at index 4, after the two loopback and the
  // two 10.6.12.x addresses, and other tests read it there as addrs[4]. The fixed resolvers, the
  // four backend hosts and the store's own entries follow it.
  EXPECT_EQ(fakes::Texts(t.addrs), (std::vector<std::string>{"127.0.0.1", "127.0.0.53", "10.6.12.1", "10.6.12.2",
                                                             kServer, "1.1.1.1", "1.0.0.1", "192.0.2.10", "192.0.2.11",
                                                             "192.0.2.12", "192.0.2.13", "9.9.9.9", "2620:fe::fe"}));
  EXPECT_EQ(t.ifaces, (std::vector<std::string>{"qvx0", "ovpn0"}));
  EXPECT_EQ(t.ports, (std::vector<uint16_t>{67, 68}));
  EXPECT_EQ(t.drop_port, 53);
  // A build names both tables as replaced, its own included, so whichever was in force goes away
  // with the same operation and no separate removal is needed.
  EXPECT_EQ(t.replaces, (std::vector<std::string>{kPlain, kIPSec}));
  EXPECT_TRUE(f.w.logs.Contains("ParseAddr(\"not an address\")"));
}

// Once the status says connected, the connected table (with its DNS drop) is in force before
// the backend hosts are looked up again: it goes in from the addresses the connecting update
// found. The look-ups rebuild it only when they change those addresses.
TEST(KillSwitchRules, ConnectedTableGoesInBeforeTheLookupsAndAgainOnlyOnAChange) {
  Fixture f;
  f.w.LogIn();
  f.w.store->AlwaysOn(kUser, true);
  f.w.Connect(core::VPNStatus::kConnecting, core::kOpenVPNUDP);
  ASSERT_TRUE(f.w.ks->OnDataUpdate(f.ctx));
  ASSERT_EQ(f.fw->Tables().at(kPlain).drop_port, 0);

  // Notes, at the moment of each look-up, which port the plain table in force drops, with 0
  // standing for no table as well. This shows the order of build and look-up, which the final
  // table cannot show.
  std::vector<uint16_t> drop_port_at_lookup;
  f.w.resolver->on_lookup = [&](std::string_view) {
    auto tables = f.fw->Tables();
    drop_port_at_lookup.push_back(tables.contains(kPlain) ? tables.at(kPlain).drop_port : 0);
  };
  f.w.Connect(core::VPNStatus::kConnected, core::kOpenVPNUDP);
  f.fw->ClearOps();
  ASSERT_TRUE(f.w.ks->OnDataUpdate(f.ctx));
  ASSERT_FALSE(drop_port_at_lookup.empty());
  for (uint16_t port : drop_port_at_lookup) EXPECT_EQ(port, 53);
  // One build only: the look-ups returned the addresses already in the table, so there was no
  // reason to build it a second time.
  EXPECT_EQ(f.fw->Ops(), (std::vector<std::string>{"NftBlock qv_killswitch"}));

  // The API host moved meanwhile: the table is built again with its new address.
  f.w.resolver->answers["api.test"] = std::vector<base::IPAddr>{fakes::A("192.0.2.21")};
  f.fw->ClearOps();
  ASSERT_TRUE(f.w.ks->OnDataUpdate(f.ctx));
  EXPECT_EQ(f.fw->Ops(), (std::vector<std::string>{"NftBlock qv_killswitch", "NftBlock qv_killswitch"}));
  auto addrs = fakes::Texts(f.fw->Tables().at(kPlain).addrs);
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "192.0.2.21"), addrs.end());
  // The new answer replaces the old one. If addresses were only added, a host that moved would
  // leave its former address open.
  EXPECT_EQ(std::find(addrs.begin(), addrs.end(), "192.0.2.11"), addrs.end());
}

// The tunnel's own addresses go to the firewall with every table: the WireGuard-based tunnel's
// fixed one always, the connection's local address while there is one.
TEST(KillSwitchRules, TablesNameTheTunnelsOwnAddresses) {
  struct Case {
    const char* name;
    std::optional<core::VPNStatus> vpn;
    core::VPNProtocol proto;
    std::string table;
    std::vector<std::string> tunnel;
  };
  const Case cases[] = {
      {"disconnected", std::nullopt, core::kOpenVPNUDP, kPlain, {"10.6.12.2"}},
      {"connected, OpenVPN", core::VPNStatus::kConnected, core::kOpenVPNUDP, kPlain, {"10.6.12.2", "10.7.0.2"}},
      {"connected, IKEv2", core::VPNStatus::kConnected, core::kIKEv2IPSec, kIPSec, {"10.6.12.2", "10.7.0.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.w.LogIn();
    f.w.store->AlwaysOn(kUser, true);
    if (c.vpn) f.w.Connect(*c.vpn, c.proto);
    ASSERT_TRUE(f.w.ks->OnDataUpdate(f.ctx));
    EXPECT_EQ(fakes::Texts(f.fw->Tables().at(c.table).tunnel), c.tunnel);
  }
  // The launch hook builds its table on a path of its own, here with nobody logged in and no
  // connection, so the fixed tunnel address has to be there as well and stand alone.
  Fixture f;
  f.w.store->AlwaysOn(kUser, true);
  ASSERT_TRUE(f.w.ks->AfterLaunch(f.ctx));
  EXPECT_EQ(fakes::Texts(f.fw->Tables().at(kPlain).tunnel), (std::vector<std::string>{"10.6.12.2"}));
}

// The carrier is left at the fake's default, which leads to the IKEv2 table even while connecting.
// The table keeps two lists: addrs, as in the plain table, and local, which is the tunnel's local
// address followed by the whole of addrs.
TEST(KillSwitchRules, IPSecTableHoldsTheLocalAddressFirstAndTheMarks) {
  Fixture f;
  f.w.LogIn();
  f.w.store->ForceAlwaysOn(kUser, "true");
  f.w.Connect(core::VPNStatus::kConnecting, core::kIKEv2IPSec);
  ASSERT_TRUE(f.w.ks->OnDataUpdate(f.ctx));

  auto t = f.fw->Tables().at(kIPSec);
  // Stops the test before front() and begin() + 1 are used on a list too short for them.
  ASSERT_GE(t.local.size(), 2u);
  EXPECT_EQ(t.local.front().String(), "10.7.0.2");
  EXPECT_EQ(std::vector<base::IPAddr>(t.local.begin() + 1, t.local.end()), t.addrs);
  EXPECT_EQ(t.addrs[4].String(), kServer);
  EXPECT_EQ(t.drop_port, 0);
  // The marks in the table's rules and the marks handed to netctl must be the same pair, 546 first
  // and 273 second. If one side changed alone, the rules would look for a mark that the packets do
  // not carry.
  EXPECT_EQ(t.in_mark, 546u);
  EXPECT_EQ(t.out_mark, 273u);
  EXPECT_EQ(f.w.netctl->reqid, netctl::kOwnReqid);
  EXPECT_EQ(f.w.netctl->first, 546u);
  EXPECT_EQ(f.w.netctl->second, 273u);
  EXPECT_EQ(t.replaces, (std::vector<std::string>{kPlain, kIPSec}));
}

// Which table an IKEv2 connection gets, by what carries it when the table is built: nothing yet
// while charon negotiates, the kernel's xfrm states (kernel ESP), or charon's own TUN device
// (userspace ESP); by a data update of the executor or by Always On switched on while connected.
TEST(KillSwitchIKEv2, TableFollowsWhatCarriesTheConnection) {
  const base::Error boom = base::NewError("netlink refused");
  using Carrier = base::Result<netctl::IPsecCarrier>;
  const Carrier nothing = netctl::IPsecCarrier{};
  const Carrier kernel = netctl::IPsecCarrier{.kernel_states = true, .device = {}};
  const Carrier userspace = netctl::IPsecCarrier{.kernel_states = false, .device = "ipsec0"};
  enum class Hook { kDataUpdate, kAlwaysOnSwitchedOn };
  struct Case {
    const char* name;
    core::VPNStatus vpn;
    core::VPNProtocol proto;
    Carrier carrier;
    // An empty value is success. ErrUnexpectedConfiguration is tolerated and the IKEv2 table still
    // goes in; another error makes the hook fail, as FailuresAndTheirTexts shows.
    base::Result<void> marks;  // what setting the output marks answers
    Hook hook;
    std::string table;                // the one table left
    std::vector<std::string> ifaces;  // of the plain table
    // Follows the status and not the carrier: 0 in the connecting cases and 53 in the connected
    // ones, in either table.
    uint16_t drop_port;
    bool marks_set;  // output marks were asked for
  };
  // The device of userspace ESP is appended to the two fixed interface names; it does not take
  // their place.
  const std::vector<std::string> plain = {"qvx0", "ovpn0"};
  const std::vector<std::string> with_device = {"qvx0", "ovpn0", "ipsec0"};
  const Case cases[] = {
      {"connecting, charon negotiating: plain table with the server",
       core::VPNStatus::kConnecting,
       core::kIKEv2IPSec,
       nothing,
       {},
       Hook::kDataUpdate,
       kPlain,
       plain,
       0,
       false},
      {"connected before anything carries it: plain table, nothing of the tunnel out",
       core::VPNStatus::kConnected,
       core::kIKEv2IPSec,
       nothing,
       {},
       Hook::kDataUpdate,
       kPlain,
       plain,
       53,
       false},
      {"connected, kernel ESP: IKEv2 table",
       core::VPNStatus::kConnected,
       core::kIKEv2IPSec,
       kernel,
       {},
       Hook::kDataUpdate,
       kIPSec,
       {},
       53,
       true},
      {"connected, kernel ESP without NAT, no state to mark: IKEv2 table all the same",
       core::VPNStatus::kConnected,
       core::kIKEv2IPSec,
       kernel,
       base::Fail(netctl::ErrUnexpectedConfiguration),
       Hook::kDataUpdate,
       kIPSec,
       {},
       53,
       true},
      {"connecting, userspace ESP: plain table through charon's device",
       core::VPNStatus::kConnecting,
       core::kIKEv2IPSec,
       userspace,
       {},
       Hook::kDataUpdate,
       kPlain,
       with_device,
       0,
       false},
      {"connected, userspace ESP: plain table through charon's device",
       core::VPNStatus::kConnected,
       core::kIKEv2IPSec,
       userspace,
       {},
       Hook::kDataUpdate,
       kPlain,
       with_device,
       53,
       false},
      {"connected, the carrier unreadable: plain table, nothing of the tunnel out",
       core::VPNStatus::kConnected,
       core::kIKEv2IPSec,
       base::Fail(boom),
       {},
       Hook::kDataUpdate,
       kPlain,
       plain,
       53,
       false},
      {"Always On switched on while connected, kernel ESP: IKEv2 table at once",
       core::VPNStatus::kConnected,
       core::kIKEv2IPSec,
       kernel,
       {},
       Hook::kAlwaysOnSwitchedOn,
       kIPSec,
       {},
       53,
       true},
      {"Always On switched on while connected, userspace ESP: plain table through charon's device at once",
       core::VPNStatus::kConnected,
       core::kIKEv2IPSec,
       userspace,
       {},
       Hook::kAlwaysOnSwitchedOn,
       kPlain,
       with_device,
       53,
       false},
      {"OpenVPN: no IPsec carrier asked",
       core::VPNStatus::kConnected,
       core::kOpenVPNUDP,
       userspace,
       {},
       Hook::kDataUpdate,
       kPlain,
       plain,
       53,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.w.LogIn();
    f.w.Connect(c.vpn, c.proto);
    f.w.netctl->carrier = c.carrier;
    f.w.netctl->result = c.marks;
    if (c.hook == Hook::kDataUpdate) {
      f.w.store->AlwaysOn(kUser, true);
      ASSERT_TRUE(f.w.ks->OnDataUpdate(f.ctx));
    } else {
      // First an update with Always On off, which must leave no table although the connection is
      // up. The settings change that follows is then the only thing that can have built one.
      ASSERT_TRUE(f.w.ks->OnDataUpdate(f.ctx));
      ASSERT_EQ(f.fw->Names(), std::set<std::string>{});
      f.w.store->AlwaysOn(kUser, true);
      auto r = f.w.ks->AfterSettingsChange(f.ctx);
      ASSERT_TRUE(r) << r.error().Text();
    }
    ASSERT_EQ(f.fw->Names(), std::set<std::string>{c.table});
    const auto t = f.fw->Tables().at(c.table);
    EXPECT_EQ(t.ifaces, c.ifaces);
    EXPECT_EQ(t.drop_port, c.drop_port);
    // The server stays reachable whatever the table: IKE, and ESP in UDP, go to it.
    auto allowed = fakes::Texts(t.addrs);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), kServer), allowed.end());
    // The tunnel's own address leaves only through the tunnel, in every table.
    EXPECT_EQ(fakes::Texts(t.tunnel), (std::vector<std::string>{"10.6.12.2", "10.7.0.2"}));
    EXPECT_EQ(f.w.netctl->calls > 0, c.marks_set);
    // The question about the carrier must name the project's own request id and routing table, so
    // that another program's IPsec states or routes are not taken for this tunnel. For OpenVPN the
    // fake still holds 0, which shows that the question was not asked, even though a userspace
    // device was on offer.
    if (c.proto == core::kIKEv2IPSec) {
      EXPECT_EQ(f.w.netctl->carrier_reqid, netctl::kOwnReqid);
      EXPECT_EQ(f.w.netctl->carrier_table, netctl::kOwnRoutingTable);
    } else {
      EXPECT_EQ(f.w.netctl->carrier_table, 0u);
    }
  }
}

// A connection through its phases: the table follows it, with one table in force at every step.
TEST(KillSwitchIKEv2, OneTableAtEveryStepOfAConnection) {
  struct Step {
    const char* name;
    core::VPNStatus vpn;
    netctl::IPsecCarrier carrier;
    std::string table;
  };
  const netctl::IPsecCarrier nothing{};
  for (const netctl::IPsecCarrier& up : {netctl::IPsecCarrier{.kernel_states = true, .device = {}},
                                         netctl::IPsecCarrier{.kernel_states = false, .device = "ipsec1"}}) {
    SCOPED_TRACE(up.kernel_states ? "kernel ESP" : "userspace ESP");
    const std::string up_table = up.kernel_states ? kIPSec : kPlain;
    const Step steps[] = {
        {"connecting", core::VPNStatus::kConnecting, nothing, kPlain},
        {"connected", core::VPNStatus::kConnected, up, up_table},
        {"connected, data update", core::VPNStatus::kConnected, up, up_table},
        {"reconnecting, charon gone", core::VPNStatus::kConnecting, nothing, kPlain},
        {"connected again", core::VPNStatus::kConnected, up, up_table},
    };
    Fixture f;
    f.w.LogIn();
    f.w.store->AlwaysOn(kUser, true);
    // Puts the plain table in force before the first step, so that the first step too has a table
    // to replace and no gap goes unnoticed.
    ASSERT_TRUE(f.w.ks->AfterLaunch(f.ctx));
    for (const auto& s : steps) {
      SCOPED_TRACE(s.name);
      f.w.Connect(s.vpn, core::kIKEv2IPSec);
      f.w.netctl->carrier = s.carrier;
      f.fw->ClearOps();
      ASSERT_TRUE(f.w.ks->OnDataUpdate(f.ctx));
      EXPECT_EQ(f.fw->Names(), std::set<std::string>{s.table});
      // Each build replaces whatever was in force in its own transaction; nothing is removed on its own.
      for (const auto& op : f.fw->Ops()) EXPECT_EQ(op.rfind("NftBlock", 0), 0u) << op;
    }
  }
}

// Starts with both tables present, a state a normal run does not leave, and expects a single
// operation to end with the plain one alone. A removal before the build would show up as a further
// entry in Ops and would mean a moment without any table.
TEST(KillSwitchRules, RebuildIsOneBuildWithoutSeparateRemoval) {
  Fixture f;
  f.w.LogIn();
  f.w.store->AlwaysOn(kUser, true);
  f.fw->Put(kPlain, {});
  f.fw->Put(kIPSec, {.ipsec = true});
  ASSERT_TRUE(f.w.ks->AfterSettingsChange(f.ctx));
  EXPECT_EQ(f.fw->Ops(), (std::vector<std::string>{"NftBlock qv_killswitch"}));
  EXPECT_EQ(f.fw->Names(), (std::set<std::string>{kPlain}));
}

// Checks the exact error text of each hook and that a failed step leaves the old table in place.
// Without in_force the decision is "off" and the hook fails while removing; with it the hook fails
// while collecting addresses or building. The launch hook puts a prefix such as "unblock: " before
// the cause, while the exit hook returns the cause bare.
TEST(KillSwitchRules, FailuresAndTheirTexts) {
  const base::Error boom = base::NewError("boom");
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::function<base::Result<void>(Fixture&)> call;
    // Empty means that the hook is expected to succeed.
    std::string text;
    std::set<std::string> tables_after;  // the scenario starts with the plain table in force
  };
  auto launch = [](Fixture& f) { return f.w.ks->AfterLaunch(f.ctx); };
  auto update = [](Fixture& f) { return f.w.ks->OnDataUpdate(f.ctx); };
  auto settings = [](Fixture& f) { return f.w.ks->AfterSettingsChange(f.ctx); };
  auto exit = [](Fixture& f) { return f.w.ks->BeforeExit(f.ctx); };
  auto in_force = [](Fixture& f) { f.w.store->AlwaysOn(kUser, true); };
  const Case cases[] = {
      {"launch, not in force, listing fails",
       [boom](Fixture& f) { f.fw->Fail("NftHasTable", boom); },
       launch,
       "unblock: boom",
       {kPlain}},
      {"launch, not in force, removal fails",
       [boom](Fixture& f) { f.fw->Fail("NftUnblockIntf", boom); },
       launch,
       "unblock: boom",
       {kPlain}},
      {"launch, gateways unreadable",
       [&](Fixture& f) {
         in_force(f);
         f.w.store->Fail("GetGateways", boom);
       },
       launch,
       "get gateways: boom",
       {kPlain}},
      {"launch, a stored server address does not parse",
       [&](Fixture& f) {
         in_force(f);
         f.w.store->gateways.push_back(core::Gateway{.Servers = {{.Address = "gw.example"}}});
       },
       launch,
       "parse addr: ParseAddr(\"gw.example\"): unexpected character in IPv4 address",
       {kPlain}},
      {"launch, the build fails: the old table stays",
       [&](Fixture& f) {
         in_force(f);
         f.fw->Fail("NftBlock", boom);
       },
       launch,
       "block default: boom",
       {kPlain}},
      {"a peer address that does not parse touches no table",
       [&](Fixture& f) {
         in_force(f);
         f.w.LogIn();
         f.w.state->SetPeerInfo(core::PeerInfo{.Address = "server.example"});
       },
       settings,
       "ParseAddr(\"server.example\"): unexpected character in IPv4 address",
       {kPlain}},
      {"IKEv2 states whose output marks the kernel refuses: the error comes back, the old table stays",
       [&](Fixture& f) {
         in_force(f);
         f.w.LogIn();
         f.w.Connect(core::VPNStatus::kConnected, core::kIKEv2IPSec);
         // Unlike ErrUnexpectedConfiguration, this error is not tolerated: an IKEv2 table whose
         // marks could not be set on the states must not replace the one in force.
         f.w.netctl->result = base::Fail(boom);
       },
       update,
       "boom",
       {kPlain}},
      {"exit, not in force, removal fails",
       [boom](Fixture& f) { f.fw->Fail("NftUnblockIntf", boom); },
       exit,
       "boom",
       {kPlain}},
      {"exit never fails on the portal visit",
       [&](Fixture& f) {
         in_force(f);
         // The last argument picks the read that fails, here the first one. The follow-up test
         // below passes 2 to let the first read succeed.
         f.w.store->Fail("GetPortalVisits", boom, 1);
       },
       exit,
       "",
       {kPlain}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fw->Put(kPlain, {});
    c.setup(f);
    f.fw->ClearOps();
    auto r = c.call(f);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.text);
    }
    EXPECT_EQ(f.fw->Names(), c.tables_after);
  }
}

// A store that cannot be read (a locked database) leaves the decision open: every hook keeps the
// table in force and says why, where a successful read that says "off" would have removed it.
TEST(KillSwitchFailClosed, UnreadableSettingsKeepTheTableInForce) {
  // Goes through three reads and seven hooks, 21 combinations. Each must return the store's error,
  // log it, and touch no table.
  const base::Error locked = base::NewError("database is locked");
  struct Hook {
    const char* name;
    std::function<void(World&)> state;
    std::function<base::Result<void>(Fixture&)> call;
  };
  const Hook hooks[] = {
      {"launch", [](World&) {}, [](Fixture& f) { return f.w.ks->AfterLaunch(f.ctx); }},
      {"data update, logged out", [](World&) {}, [](Fixture& f) { return f.w.ks->OnDataUpdate(f.ctx); }},
      {"data update, logged in", [](World& w) { w.LogIn(); }, [](Fixture& f) { return f.w.ks->OnDataUpdate(f.ctx); }},
      {"data update, connected",
       [](World& w) {
         w.LogIn();
         w.Connect(core::VPNStatus::kConnected, core::kOpenVPNUDP);
       },
       [](Fixture& f) { return f.w.ks->OnDataUpdate(f.ctx); }},
      {"settings change", [](World&) {}, [](Fixture& f) { return f.w.ks->AfterSettingsChange(f.ctx); }},
      {"login", [](World& w) { w.LogIn(); }, [](Fixture& f) { return f.w.ks->AfterSuccessfulLogin(f.ctx); }},
      {"exit", [](World&) {}, [](Fixture& f) { return f.w.ks->BeforeExit(f.ctx); }},
  };
  // Each read fails where it alone could have kept the kill switch in force.
  for (const char* op : {"GetUsers", "GetSettingsByUser", "GetOrgSettingsByUser"}) {
    for (const auto& h : hooks) {
      SCOPED_TRACE(std::string(op) + ", " + h.name);
      Fixture f;
      // The failing read must be the one that would have said "on": the organisation's value for
      // GetOrgSettingsByUser, and the user's own Always On for the other two.
      if (std::string_view(op) == "GetOrgSettingsByUser") {
        f.w.store->ForceAlwaysOn(kUser, "true");
      } else {
        f.w.store->AlwaysOn(kUser, true);
      }
      f.fw->Put(kPlain, {});
      h.state(f.w);
      // The stored users are consulted only when the state has no current user, so the login made
      // by h.state is taken back; otherwise GetUsers would not be reached and nothing would fail.
      if (std::string_view(op) == "GetUsers") f.w.state->SetUser(core::User{});
      f.w.store->Fail(op, locked);
      f.fw->ClearOps();
      auto r = h.call(f);
      ASSERT_FALSE(r);
      // Compares the error itself and not its text, so a hook may wrap the cause but must not
      // replace it.
      EXPECT_TRUE(base::Is(r.error(), locked)) << r.error().Text();
      EXPECT_EQ(f.fw->Names(), std::set<std::string>{kPlain});
      // The name check alone would also pass if the table had been removed and built again; an
      // empty list of operations rules that out.
      EXPECT_EQ(f.fw->Ops(), std::vector<std::string>{});
      EXPECT_TRUE(f.w.logs.Contains("database is locked")) << f.w.logs.Text();
    }
  }
}

// While connecting, a server address that does not parse is logged and the table is still built.
// The settings-change case in FailuresAndTheirTexts is stricter: there the same kind of failure
// comes back as an error before any table is touched.
TEST(KillSwitchRules, PeerAddressFailureInTheConnectionBranchIsOnlyLogged) {
  Fixture f;
  f.w.LogIn();
  f.w.store->AlwaysOn(kUser, true);
  f.w.state->SetVPNStatus(core::VPNStatus::kConnecting);
  f.w.state->SetPeerInfo(core::PeerInfo{.Address = "", .Protocol = core::kTarnWisp});
  ASSERT_TRUE(f.w.ks->OnDataUpdate(f.ctx));
  EXPECT_TRUE(f.w.logs.Contains("ParseAddr(\"\")"));
  auto t = f.fw->Tables().at(kPlain);
  EXPECT_EQ(t.addrs[4], base::IPAddr());  // the zero address, which the firewall leaves out
}

// A connected kTarnWisp tunnel adds nothing to the interface list, which stays at the two fixed
// names. Only the device found for IKEv2 with userspace ESP is appended.
TEST(KillSwitchRules, WireGuardInterfaceOfAnotherNameGetsNoInterfaceRule) {
  Fixture f;
  f.w.LogIn();
  f.w.store->AlwaysOn(kUser, true);
  f.w.Connect(core::VPNStatus::kConnected, core::kTarnWisp);
  ASSERT_TRUE(f.w.ks->OnDataUpdate(f.ctx));
  EXPECT_EQ(f.fw->Tables().at(kPlain).ifaces, (std::vector<std::string>{"qvx0", "ovpn0"}));
}

TEST(KillSwitchLaunch, LogsAndLooksUpWithinTenSeconds) {
  Fixture f;
  f.w.store->AlwaysOn(kUser, true);
  ASSERT_TRUE(f.w.ks->AfterLaunch(f.ctx));
  auto lines = f.w.logs.Lines();
  std::string all = f.w.logs.Text();
  EXPECT_NE(all.find("after launch"), std::string::npos);
  EXPECT_NE(all.find("after launch processed"), std::string::npos);
  // The log line has six places, of which four hosts fill one each and two print as empty
  // brackets. The four filled ones match the four look-ups counted below.
  EXPECT_NE(all.find("qvIPs={[192.0.2.10] [192.0.2.11] [] [192.0.2.12] [192.0.2.13] []}"), std::string::npos) << all;
  auto asked = f.w.resolver->Asked();
  ASSERT_EQ(asked.size(), 4u);
  for (const auto& a : asked) {
    ASSERT_TRUE(a.left.has_value()) << a.host;
    EXPECT_LE(*a.left, std::chrono::seconds(10));
    // More than 5 s left tells the launch limit of 10 s apart from the 3 s limit of a data update,
    // so a mix-up of the two would fail here.
    EXPECT_GT(*a.left, std::chrono::seconds(5));
  }
}

// What counts is the change to "true", not the value itself. "true", "true" gives 1 emission,
// since the second update sees no change; "true", "false", "true" gives 2; and a value already
// seen at launch gives 0. Auto-connect already on, or the user's own Always On, also gives 0.
TEST(KillSwitchOrganisation, ForcingAlwaysOnTurnsAutoConnectOnOnce) {
  struct Case {
    const char* name;
    std::string value_at_launch;  // empty: no launch
    bool own_always_on;
    core::AutoConnect auto_connect;
    std::vector<std::string> values;  // organisation value before each data update
    size_t emissions;
  };
  const Case cases[] = {
      {"switch to true with auto-connect off", "", false, core::AutoConnect::kDisabled, {"true", "true"}, 1},
      {"true already at launch", "true", false, core::AutoConnect::kDisabled, {"true", "true"}, 0},
      {"auto-connect already on", "", false, core::AutoConnect::kUntrustedWifi, {"true"}, 0},
      {"own always-on already on", "", true, core::AutoConnect::kDisabled, {"true"}, 0},
      {"true, false, true again", "", false, core::AutoConnect::kDisabled, {"true", "false", "true"}, 2},
      {"value other than true", "", false, core::AutoConnect::kDisabled, {"yes"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.w.store->AlwaysOn(kUser, c.own_always_on);
    f.w.store->settings[kUser].AutoConnectSetting.Value = c.auto_connect;
    if (!c.value_at_launch.empty()) {
      f.w.store->ForceAlwaysOn(kUser, c.value_at_launch);
      ASSERT_TRUE(f.w.ks->AfterLaunch(f.ctx));
    }
    f.w.LogIn();
    for (const auto& v : c.values) {
      f.w.store->ForceAlwaysOn(kUser, v);
      // Auto-connect is reset between updates so each switch to true can store it again.
      f.w.store->settings[kUser].AutoConnectSetting.Value = c.auto_connect;
      ASSERT_TRUE(f.w.ks->OnDataUpdate(f.ctx));
    }
    // Waits for the expected number first, then destroys the kill switch and reads the list again.
    // The second reading is the one that is compared, so an emission too many is caught as well as
    // one too few.
    auto emitted = f.w.events->WaitFor(c.emissions);
    f.w.ks.reset();  // waits for emissions still under way
    emitted = f.w.events->Emitted();
    EXPECT_EQ(emitted, std::vector<event::Type>(c.emissions, "restart_connectivity"));
    EXPECT_EQ(f.w.store->stored_settings.size(), c.emissions);
    for (const auto& [user, s] : f.w.store->stored_settings) {
      EXPECT_EQ(user, kUser);
      EXPECT_EQ(std::get<core::AutoConnectSetting>(s).Value, core::AutoConnect::kOnLaunch);
    }
  }
}

// The follow-up reads the settings again after the rebuild, and a failure there is returned by the
// hook. A failure to store the new auto-connect value is only logged: the hook still succeeds, but
// no restart is asked for.
TEST(KillSwitchOrganisation, StoreFailuresOfTheFollowUp) {
  const base::Error boom = base::NewError("boom");
  for (const char* op : {"GetSettingsByUser", "GetOrgSettingsByUser"}) {
    SCOPED_TRACE(op);
    Fixture f;
    f.w.LogIn();
    f.w.store->ForceAlwaysOn(kUser, "true");
    // The rebuild's gates read first; the follow-up's read, the second, fails.
    f.w.store->Fail(op, boom, 2);
    auto r = f.w.ks->OnDataUpdate(f.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "boom");
  }
  Fixture f;
  f.w.LogIn();
  f.w.store->ForceAlwaysOn(kUser, "true");
  f.w.store->Fail("StoreUserSetting", boom);
  ASSERT_TRUE(f.w.ks->OnDataUpdate(f.ctx));
  // Waits for the follow-up to end; without this the empty list could only mean that the emission
  // had not happened yet.
  f.w.ks.reset();
  EXPECT_TRUE(f.w.events->Emitted().empty());
  EXPECT_TRUE(f.w.logs.Contains("boom"));
}

// Every rebuild, whoever starts it, runs from its decision to its last table operation before
// the next one begins: the journal never shows another thread inside a rebuild.
TEST(KillSwitchConcurrency, RebuildsNeverInterleave) {
  Fixture f;
  fakes::Journal journal;
  // Both fakes write into one journal, so the opening of a rebuild and its table operations stand
  // in one common order, each with the thread that made it.
  f.fw->journal = &journal;
  f.w.system->journal = &journal;
  f.w.LogIn();
  f.w.store->AlwaysOn(kUser, true);
  f.fw->Put(kPlain, {});

  constexpr int kRounds = 200;
  auto hammer = [&](std::function<base::Result<void>()> call) {
    // The thread takes a copy of call, because hammer's parameter is gone as soon as hammer
    // returns, while the thread is still running.
    return std::thread([call] {
      for (int i = 0; i < kRounds; ++i) base::IgnoreError(call(), "the race is the test, not the outcome");
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(hammer([&] { return f.w.ks->OnDataUpdate(f.ctx); }));
  threads.push_back(hammer([&] { return f.w.ks->AfterSettingsChange(f.ctx); }));
  threads.push_back(hammer([&] {
    // Flips the kill switch, so rebuilds alternate between removing and building.
    static thread_local bool on = false;
    // Only this thread runs the lambda, so the first round stores true, the second false, and so
    // on, while the other two threads rebuild from whatever is stored at that moment.
    on = !on;
    f.w.store->AlwaysOn(kUser, on);
    return f.w.ks->AfterSuccessfulLogin(f.ctx);
  }));
  // All threads have to be done before the journal's entries are read directly below.
  for (auto& t : threads) t.join();

  // A rebuild opens with its gates; until the next opening, every entry is the same thread's.
  std::thread::id owner;
  size_t interleaved = 0;
  for (const auto& [tid, what] : journal.entries) {
    if (what == "gates") {
      // Example: A gates, A builds, B gates, A builds. The third entry makes B the owner, so the
      // fourth, made by A, is counted as 1. An entry before the first opening is counted too,
      // since owner then names no thread.
      owner = tid;
    } else if (tid != owner) {
      ++interleaved;
    }
  }
  EXPECT_EQ(interleaved, 0u);
  EXPECT_LE(f.fw->Names().size(), 1u);
}

}  // namespace
}  // namespace killswitch
