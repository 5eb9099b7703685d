// The kill switch's lifecycle as a table of scenarios: the conditions, the tables in the kernel
// before a hook runs, and the tables it leaves. The unit tests run them over a fake firewall and
// the system tests over the kernel's nftables inside a namespace.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/data/state.h"
#include "killswitch/fakes_test.h"
#include "killswitch/killswitch.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/logcapture/capture.h"

namespace killswitch::lifecycle {

// RunScenario compares table names as plain strings, so kPlain and kIPSec must equal the names the
// kill switch gives its tables, or each row that expects a table fails.
inline const std::string kPlain = "qv_killswitch";
inline const std::string kIPSec = "qv_killswitch_ipsec";
// Stored users, LogIn and both always-on settings share this identifier. That lets the logged-out
// rows find a setting through the stored user alone.
inline const std::string kUser = "u1";
// Both a stored server of g1 and the peer address Connect reports, so a row can expect it as one
// of the stored servers or as the current peer.
inline const std::string kServer = "203.0.113.10";

// Everything around one kill switch, with the conditions the scenarios share: a host up for an
// hour with a user at the desk, one stored user, two gateways with three servers, and a backend
// whose four hosts resolve.
struct World {
  // Declared before store, which is constructed from it. Deps also hands out its address, so a
  // World must stay where it is for as long as ks lives.
  fakeclock::FakeClock clock;
  std::shared_ptr<core::data::State> state = std::make_shared<core::data::State>();
  std::shared_ptr<fakes::Store> store = std::make_shared<fakes::Store>(clock);
  std::shared_ptr<fakes::System> system = std::make_shared<fakes::System>();
  std::shared_ptr<fakes::Netctl> netctl = std::make_shared<fakes::Netctl>();
  std::shared_ptr<fakes::Resolver> resolver = std::make_shared<fakes::Resolver>();
  std::shared_ptr<fakes::Events> events = std::make_shared<fakes::Events>();
  ::testing::logcapture::Capture logs;
  std::shared_ptr<firewall::Interface> fw;
  // Declared last and therefore destroyed first, while the clock it was given a pointer to still
  // exists. RunScenario resets it earlier, after which this World can't run another hook.
  std::unique_ptr<KillSwitch> ks;

  explicit World(std::shared_ptr<firewall::Interface> firewall) : fw(std::move(firewall)) {
    store->users = {core::User{.Identifier = kUser, .LastLogin = base::Time::FromUnix(1690000000)}};
    // Three servers over two gateways: the IKEv2 launch row expects all three addresses, so a walk
    // that stopped at the first gateway or at a gateway's first server would fail it.
    store->gateways = {
        core::Gateway{.Identifier = "g1", .Servers = {{.Address = kServer}, {.Address = "203.0.113.11"}}},
        core::Gateway{.Identifier = "g2", .Servers = {{.Address = "198.51.100.7"}}},
    };
    resolver->answers = {
        {"auth.test", std::vector<base::IPAddr>{fakes::A("192.0.2.10")}},
        {"api.test", std::vector<base::IPAddr>{fakes::A("192.0.2.11")}},
        {"mqtt.test", std::vector<base::IPAddr>{fakes::A("192.0.2.12")}},
        {"metrics.test", std::vector<base::IPAddr>{fakes::A("192.0.2.13")}},
    };
    state->SetMQTTDetails(core::MQTTDetails{.Endpoint = "ssl://mqtt.test:8883/mqtt"});
    ks = std::make_unique<KillSwitch>(Deps());
  }

  // One store object serves as settings, organisation settings, gateways, portal visits, tb_store
  // and users, so what a scenario writes to it is visible through each of those dependencies.
  Dependencies Deps() {
    return Dependencies{
        .state = state,
        .events = events,
        .fw = fw,
        .netctl = netctl,
        .settings = store,
        .org_settings = store,
        .gateways = store,
        .portal_visits = store,
        .tb_store = store,
        .users = store,
        .system = system,
        .logger = logs.Logger(),
        .clock = &clock,
        .resolver = resolver,
        .urls = BackendURLs{.BaseAuthURL = "https://auth.test",
                            .BaseAPIURL = "https://api.test:8443",
                            .AnalyticsURL = "https://metrics.test/v1/events"},
    };
  }

  void LogIn() {
    state->SetUser(core::User{.Identifier = kUser});
    state->SetLoginStatus(core::LoginStatus::kLoggedIn);
  }
  // The status needn't be a connected one. The IKEv2 launch row passes kDisconnected with a
  // protocol, which leaves a peer from an earlier connection in the state.
  void Connect(core::VPNStatus status, const core::VPNProtocol& proto) {
    state->SetVPNStatus(status);
    state->SetPeerInfo(core::PeerInfo{.Address = kServer, .Protocol = proto, .LocalAddress = fakes::A("10.7.0.2")});
  }
};

// kOff writes no setting at all, so its rows rest on what the store answers by default. The other
// two write a setting for kUser through different store calls.
enum class Force { kOff, kOwnSetting, kOrganisation };
enum class Hook {
  kAfterLaunch,
  kOnDataUpdate,
  kAfterSettingsChange,
  kAfterSuccessfulLogin,
  kPortalVisitStart,
  kPortalVisitEnd,
  kBeforeExit,
};

struct Scenario {
  const char* name;
  Force force;
  bool logged_in;
  core::VPNStatus vpn;
  core::VPNProtocol proto;  // empty: no peer
  bool visit_running;
  // Only kPlain and kIPSec are acted on here; RunScenario ignores another name without failing.
  std::set<std::string> before;
  Hook hook;
  // Compared as a whole set: a leftover table fails the row just as a missing one does, and an
  // empty set means that no table may remain.
  std::set<std::string> after;
  // Checked only when exactly one table is left, so rows that end without tables can leave the
  // default. The exit row with IKEv2 connected expects false where the data update with the same
  // connection expects true: the table put in place beforehand has to survive as it was.
  bool drops_dns = false;              // of the table left
  // A subset check: further addresses in the table pass, and an empty list checks nothing.
  std::vector<std::string> allowed{};  // among the addresses the table left lets through
};

using core::VPNStatus;
inline const core::VPNProtocol kNone{""};

// The first four are the resolver's answers set up in World. Rows with a rebuilt table expect the
// whole list, whether or not a server is allowed as well.
inline const std::vector<std::string> kBackend = {"192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.13", "1.1.1.1",
                                                  "1.0.0.1",    "127.0.0.1",  "127.0.0.53", "10.6.12.1",  "10.6.12.2"};

// Takes its argument by value and appends to that copy, so kBackend stays unchanged.
// With({kServer}) gives 11 addresses, the server followed by the ten of kBackend.
inline std::vector<std::string> With(std::vector<std::string> more) {
  more.insert(more.end(), kBackend.begin(), kBackend.end());
  return more;
}

inline const std::vector<Scenario>& Scenarios() {
  // Built on the first call and kept until the program ends, so references to its rows, and the
  // name pointers in them, stay valid for parameterised tests.
  static const std::vector<Scenario> all = {
      {"launch, not in force: stale tables go",
       Force::kOff,
       true,
       VPNStatus::kNotConnected,
       kNone,
       false,
       {kPlain, kIPSec},
       Hook::kAfterLaunch,
       {}},
      {"launch, own always-on, IKEv2 used last: plain table with every stored server",
       Force::kOwnSetting,
       true,
       VPNStatus::kDisconnected,
       core::kIKEv2IPSec,
       false,
       {kIPSec},
       Hook::kAfterLaunch,
       {kPlain},
       false,
       With({kServer, "203.0.113.11", "198.51.100.7"})},
      {"launch, organisation forces, logged out: the last stored user counts",
       Force::kOrganisation,
       false,
       VPNStatus::kNotConnected,
       kNone,
       false,
       {},
       Hook::kAfterLaunch,
       {kPlain},
       false,
       With({"198.51.100.7"})},
      {"data update, connected over openvpn_udp: DNS dropped, server allowed",
       Force::kOwnSetting,
       true,
       VPNStatus::kConnected,
       core::kOpenVPNUDP,
       false,
       {kPlain},
       Hook::kOnDataUpdate,
       {kPlain},
       true,
       With({kServer})},
      {"data update, connecting over tarnwisp: nothing dropped",
       Force::kOrganisation,
       true,
       VPNStatus::kConnecting,
       core::kTarnWisp,
       false,
       {},
       Hook::kOnDataUpdate,
       {kPlain},
       false,
       With({kServer})},
      {"data update, connected over IKEv2: the IKEv2 table replaces the plain one",
       Force::kOwnSetting,
       true,
       VPNStatus::kConnected,
       core::kIKEv2IPSec,
       false,
       {kPlain},
       Hook::kOnDataUpdate,
       {kIPSec},
       true,
       With({kServer})},
      {"data update, not in force: tables removed",
       Force::kOff,
       true,
       VPNStatus::kConnected,
       core::kOpenVPNUDP,
       false,
       {kPlain},
       Hook::kOnDataUpdate,
       {}},
      {"data update, logged out: the last user's always-on holds",
       Force::kOwnSetting,
       false,
       VPNStatus::kNotConnected,
       kNone,
       false,
       {},
       Hook::kOnDataUpdate,
       {kPlain},
       false,
       kBackend},
      {"settings change, always-on on, no connection",
       Force::kOwnSetting,
       true,
       VPNStatus::kNotConnected,
       kNone,
       false,
       {},
       Hook::kAfterSettingsChange,
       {kPlain},
       false,
       kBackend},
      {"settings change, always-on off",
       Force::kOff,
       true,
       VPNStatus::kNotConnected,
       kNone,
       false,
       {kPlain, kIPSec},
       Hook::kAfterSettingsChange,
       {}},
      {"login, forced, IKEv2 connected: IKEv2 table",
       Force::kOrganisation,
       true,
       VPNStatus::kConnected,
       core::kIKEv2IPSec,
       false,
       {},
       Hook::kAfterSuccessfulLogin,
       {kIPSec},
       true,
       With({kServer})},
      {"login, forced, during a portal visit: the visit is gone, the table back",
       Force::kOrganisation,
       true,
       VPNStatus::kNotConnected,
       kNone,
       true,
       {},
       Hook::kAfterSuccessfulLogin,
       {kPlain},
       false,
       kBackend},
      {"portal visit start lifts the kill switch",
       Force::kOwnSetting,
       true,
       VPNStatus::kNotConnected,
       kNone,
       false,
       {kPlain},
       Hook::kPortalVisitStart,
       {}},
      {"portal visit end brings the plain table back",
       Force::kOwnSetting,
       true,
       VPNStatus::kNotConnected,
       kNone,
       true,
       {},
       Hook::kPortalVisitEnd,
       {kPlain},
       false,
       kBackend},
      {"portal visit end, IKEv2 connected: IKEv2 table",
       Force::kOrganisation,
       true,
       VPNStatus::kConnected,
       core::kIKEv2IPSec,
       true,
       {},
       Hook::kPortalVisitEnd,
       {kIPSec},
       true,
       With({kServer})},
      {"exit in force keeps the plain table",
       Force::kOwnSetting,
       true,
       VPNStatus::kNotConnected,
       kNone,
       false,
       {kPlain},
       Hook::kBeforeExit,
       {kPlain}},
      {"exit in force keeps the IKEv2 table",
       Force::kOrganisation,
       true,
       VPNStatus::kConnected,
       core::kIKEv2IPSec,
       false,
       {kIPSec},
       Hook::kBeforeExit,
       {kIPSec}},
      {"exit not in force removes the tables",
       Force::kOff,
       true,
       VPNStatus::kNotConnected,
       kNone,
       false,
       {kPlain, kIPSec},
       Hook::kBeforeExit,
       {}},
      {"exit during a portal visit ends it; the rebuilt table stays",
       Force::kOwnSetting,
       true,
       VPNStatus::kNotConnected,
       kNone,
       true,
       {},
       Hook::kBeforeExit,
       {kPlain},
       false,
       kBackend},
  };
  return all;
}

// What a firewall holds after a scenario.
struct Observed {
  std::set<std::string> tables;
  // One field serves both kinds of table, so it is only unambiguous while a single table exists.
  std::set<std::string> allowed;  // addresses of the plain table's set or the IKEv2 remote set
  bool drops_dns = false;
};

// How a scenario reaches its firewall: Run executes a call where the firewall lives (a namespace
// for the kernel's), Observe reads what it holds.
struct Place {
  // Must have finished the call by the time it returns: RunScenario passes a lambda that captures
  // locals by reference, and destroys the kill switch right afterwards.
  std::function<void(std::function<void()>)> run;
  // Called outside run, so it has to reach the firewall's namespace by itself.
  std::function<Observed()> observe;
};

inline base::Result<void> RunHook(KillSwitch& ks, Hook hook, const base::Context& ctx) {
  switch (hook) {
    case Hook::kAfterLaunch: return ks.AfterLaunch(ctx);
    case Hook::kOnDataUpdate: return ks.OnDataUpdate(ctx);
    case Hook::kAfterSettingsChange: return ks.AfterSettingsChange(ctx);
    case Hook::kAfterSuccessfulLogin: return ks.AfterSuccessfulLogin(ctx);
    // Succeeds only if no visit is running and no backoff is left. RunScenario stores no visit for
    // this row, and the backoff for zero visits is 0 seconds.
    case Hook::kPortalVisitStart: return ks.PortalVisitStart(ctx);
    case Hook::kPortalVisitEnd: return ks.PortalVisitEnd(ctx);
    case Hook::kBeforeExit: return ks.BeforeExit(ctx);
  }
  // Reached only for a value outside the enum, and then counts as success. A new hook needs its
  // own case above, or its rows would run nothing.
  return {};
}

// Sets the scenario up in w, puts its tables in place through the firewall, runs the hook and
// checks what is left, after the kill switch itself is gone.
inline void RunScenario(const Scenario& s, World& w, const Place& place) {
  SCOPED_TRACE(s.name);
  if (s.logged_in) w.LogIn();
  // Written for kUser even when nobody is logged in, which is what the logged-out rows depend on.
  if (s.force == Force::kOwnSetting) w.store->AlwaysOn(kUser, true);
  if (s.force == Force::kOrganisation) w.store->ForceAlwaysOn(kUser, "true");
  // Needed for rows without a protocol, which skip Connect and so get a status but no peer.
  w.state->SetVPNStatus(s.vpn);
  if (!s.proto.empty()) w.Connect(s.vpn, s.proto);
  if (s.visit_running) {
    // End stays zero, which is what marks a visit as running. The start is taken from the clock
    // the kill switch also uses, so the visit is 30 seconds old whatever the real time is.
    w.store->visits = {core::PortalVisit{.ID = 1, .Start = w.clock.Now().Add(-std::chrono::seconds(30))}};
  }

  // Seeding and hook share one run so that both act on the same firewall. A failed ASSERT leaves
  // only this lambda: the hook is skipped, but the checks below still run.
  place.run([&] {
    const std::vector<std::string> none;
    const std::vector<uint16_t> ports = {67, 68};
    const std::vector<base::IPAddr> addrs = {fakes::A("127.0.0.1")};
    if (s.before.contains(kPlain)) {
      ASSERT_TRUE(w.fw->NftBlock(kPlain, none, addrs, addrs, ports, 0, *logging::Nop(), none));
    }
    if (s.before.contains(kIPSec)) {
      ASSERT_TRUE(w.fw->NftBlockIpSecIntf(kIPSec, addrs, addrs, addrs, ports, 0, 546, 273, *logging::Nop(), none));
    }
    auto r = RunHook(*w.ks, s.hook, base::Background());
    EXPECT_TRUE(r) << r.error().Text();
  });
  // Comes before observing so that a destructor that removed tables would be caught; the exit rows
  // need them to outlast the object.
  w.ks.reset();

  Observed o = place.observe();
  EXPECT_EQ(o.tables, s.after);
  // No row expects two tables, so if two are left the comparison above has already failed.
  if (o.tables.size() == 1) {
    EXPECT_EQ(o.drops_dns, s.drops_dns);
    for (const auto& a : s.allowed) EXPECT_TRUE(o.allowed.contains(a)) << a << " not allowed";
  }
  if (s.visit_running) {
    // Each stored visit needs an end time, whether the hook was a login, a visit end or an exit.
    // An empty store passes as well.
    for (const auto& v : w.store->Visits()) EXPECT_FALSE(v.End.IsZero()) << "visit still running";
  }
}

}  // namespace killswitch::lifecycle
