/*
 * Exercises the local store against a real database file that is created anew for each test. A
 * test calls the store's methods, then checks the outcome twice where it matters: through the
 * store's own getters, and through raw SQL on the same file, which shows the exact text in the
 * columns. The fixture gives the store a fake clock, so stored times change only when a test
 * advances it and can be compared as fixed strings. Most tests follow one pattern: show what an
 * empty table returns, store, store again to see what is replaced, then read back.
 */
#include "store/store.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/secret.h"
#include "core/errors.h"
#include "testing/storefiles/store_files.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/heapwatch/heapwatch.h"
#include "testing/logcapture/capture.h"

namespace store {
namespace {

namespace testing = ::testing::storefiles;

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

// In UTC this instant falls at 22:13:20, which is the time part of the literal strings the raw
// queries expect. An hour later reads 23:13:20, and a day later has the same time on the next
// date.
const base::Time kT0 = base::Time::FromUnix(1700000000);

// Member order matters here. path_ is built from dir_, so dir_ must be declared first, and members
// are destroyed in reverse, so db_ goes away before the logs, the clock and the directory it was
// opened with.
class StoreTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE stops the setup when the store can't be opened, and gtest then skips the test
  // body, so no test runs with a null db_.
  void SetUp() override {
    auto local = NewLocalStorage(path_, logs_.Logger(), clock_);
    ASSERT_TRUE(local) << local.error().Text();
    db_ = std::move(*local);
  }

  // Reads the file without going through the store, so it sees the column text before any
  // conversion. A SQL NULL comes back as the text NULL, which is how the posture test tells it
  // from an empty string.
  Rows Raw(const std::string& sql) { return testing::Query(path_, std::nullopt, sql); }
  // Writes rows the store itself would not produce, such as two profiles for one user. A failed
  // ASSERT here only leaves this helper; the calling test is marked as failed but keeps running.
  void Exec(const std::string& sql) {
    auto conn = Connection::Open(path_, std::nullopt);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Exec(sql)) << sql;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("skyfarrow.db");
  fakeclock::FakeClock clock_{kT0};
  ::testing::logcapture::Capture logs_;
  // Owned by the fixture and open during the whole test, while Raw and Exec reach the same file by
  // path.
  std::unique_ptr<Local> db_;
  base::Context ctx_ = base::Background();
};

// The error of a result, or the absent error.
template <typename T>
base::Error ErrorOf(const base::Result<T>& r) {
  // Turning success into the absent error lets results of different types share one table, where a
  // call that wrongly succeeds fails the base::Is check instead of stopping the test.
  return r ? base::Error() : r.error();
}

// The context is already done when it is returned, so a call that looks at it stops at once, with
// no timing involved.
base::Context Cancelled() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  return ctx;
}

// Sessions

TEST_F(StoreTest, SessionIsReplacedWholeAndMissingSessionIsNoAuthToken) {
  // A missing session is reported as an error, while deleting one that does not exist succeeds.
  auto none = db_->GetSession(ctx_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), core::ErrNoAuthToken));
  ASSERT_TRUE(db_->DeleteSession(ctx_));

  // The five-hour negative offset makes the stored form differ from the given one. The instant is
  // kept, but the column holds UTC (23:13:20) and the value read back has offset 0.
  const base::Time local_time = kT0.Add(1h).In(-5 * 3600);
  ASSERT_TRUE(db_->StoreSession(ctx_, {.Token = "t1", .RenewToken = "r1", .ExpiresAt = kT0}));
  // Sets fields that the first store left out. The raw query below has no WHERE clause and still
  // returns a single row, so the second store replaced the first and did not add to it.
  ASSERT_TRUE(db_->StoreSession(ctx_, {.Token = "t2",
                                       .RenewToken = "r2",
                                       .Organization = "org",
                                       .ExpiresAt = local_time,
                                       .RenewExpiresAt = kT0.Add(2h)}));
  auto got = db_->GetSession(ctx_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Token, "t2");
  EXPECT_EQ(got->RenewToken, "r2");
  EXPECT_EQ(got->Organization, "org");
  EXPECT_TRUE(got->ExpiresAt.Equal(local_time));
  EXPECT_EQ(got->ExpiresAt.Offset(), 0);
  EXPECT_EQ(Raw("SELECT token, expires_at, created_at, updated_at FROM sessions"),
            (Rows{{"t2", "2023-11-14 23:13:20+00:00", "2023-11-14 22:13:20+00:00", "2023-11-14 22:13:20+00:00"}}));

  ASSERT_TRUE(db_->DeleteSession(ctx_));
  EXPECT_FALSE(db_->GetSession(ctx_));
}

TEST_F(StoreTest, OperationsThatHonourTheContextStopWhenItIsDone) {
  const base::Context done = Cancelled();
  // Not const, because UpdatePortalVisit may change the visit it is given. No row with this id
  // exists, and on a live context the update would insert one, so the zero count below also proves
  // that the cancelled update wrote nothing.
  core::PortalVisit visit{.ID = 1, .Start = kT0};
  // Braced initialisers are evaluated left to right, so these calls have all run, in this order,
  // before the first result is checked.
  const std::vector<std::pair<const char*, base::Error>> calls = {
      {"GetSession", ErrorOf(db_->GetSession(done))},
      {"GetAppVersionSummary", ErrorOf(db_->GetAppVersionSummary(done))},
      {"StoreAppVersionSummary", ErrorOf(db_->StoreAppVersionSummary(done, {}))},
      {"CreatePortalVisit", ErrorOf(db_->CreatePortalVisit(done))},
      {"GetPortalVisits", ErrorOf(db_->GetPortalVisits(done))},
      {"UpdatePortalVisit", ErrorOf(db_->UpdatePortalVisit(done, visit))},
      {"DeletePortalVisits", ErrorOf(db_->DeletePortalVisits(done))},
  };
  for (const auto& [name, err] : calls) EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << name;
  EXPECT_EQ(Raw("SELECT count(*) FROM portal_visits"), (Rows{{"0"}}));
  EXPECT_EQ(Raw("SELECT count(*) FROM app_version_summaries"), (Rows{{"0"}}));
  // The others ignore it.
  EXPECT_TRUE(db_->StoreSession(done, {.Token = "t"}));
}

// Users

TEST_F(StoreTest, StoreUserKeepsAcceptedFlagsAndStampsTheLastLogin) {
  struct Case {
    bool stored, given, want;
  };
  const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  int n = 0;
  for (const Case& c : cases) {
    // A fresh identifier per case keeps an earlier case's flags from leaking into the next.
    const std::string id = "user" + std::to_string(n++);
    ASSERT_TRUE(
        db_->StoreUser(ctx_, {.Identifier = id, .TermsOfServiceAccepted = c.stored, .AltTFAMethodShown = c.stored}));
    // Separates the two stores in time, so that LastLogin must come from the second one. In the
    // first case it is kT0 plus one minute, far from the kT0 plus 24 hours passed in.
    clock_.Advance(1min);
    ASSERT_TRUE(db_->StoreUser(ctx_, {.Identifier = id,
                                      .Name = "N",
                                      .Email = "e@x",
                                      .IsProvisioned = true,
                                      .TermsOfServiceAccepted = c.given,
                                      .AltTFAMethodShown = c.given,
                                      .ExpiresAt = kT0.Add(1h),
                                      .LastLogin = kT0.Add(24h)}));
    auto u = db_->GetUserByID(ctx_, id);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->TermsOfServiceAccepted, c.want) << c.stored << c.given;
    EXPECT_EQ(u->AltTFAMethodShown, c.want) << c.stored << c.given;
    EXPECT_EQ(u->Name, "N");
    EXPECT_TRUE(u->IsProvisioned);
    EXPECT_TRUE(u->ExpiresAt.Equal(kT0.Add(1h)));
    EXPECT_TRUE(u->LastLogin.Equal(clock_.Now())) << "the given LastLogin is not used";
  }
  // Each of the four identifiers was stored twice, so eight stores must leave four rows.
  auto all = db_->GetUsers(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), std::size(cases)) << "one row per identifier";
}

TEST_F(StoreTest, UserLookupsAndZeroExpiry) {
  // An empty table is a success with an empty list, whereas looking up one user fails with
  // different errors for an empty id and for an unknown one.
  auto empty = db_->GetUsers(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto unset = db_->GetUserByID(ctx_, "");
  ASSERT_FALSE(unset);
  EXPECT_TRUE(base::Is(unset.error(), ErrUserIDNotSet));
  auto missing = db_->GetUserByID(ctx_, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrRecordNotFound));
  EXPECT_EQ(missing.error().Text(), "record not found");

  // A new row with no expiry takes the column default; a saved one writes the zero time.
  ASSERT_TRUE(db_->StoreUser(ctx_, {.Identifier = "u"}));
  // The two texts differ only in the +00:00 suffix: the column default has none, and the time
  // written by the store has it. Reading must accept both forms as the zero time.
  EXPECT_EQ(Raw("SELECT expires_at FROM users"), (Rows{{"0001-01-01 00:00:00"}}));
  ASSERT_TRUE(db_->StoreUser(ctx_, {.Identifier = "u"}));
  EXPECT_EQ(Raw("SELECT expires_at FROM users"), (Rows{{"0001-01-01 00:00:00+00:00"}}));
  auto u = db_->GetUserByID(ctx_, "u");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->ExpiresAt.IsZero());

  // An empty identifier is not refused by StoreUser.
  EXPECT_TRUE(db_->StoreUser(ctx_, {.Name = "anonymous"}));
}

// Settings

TEST_F(StoreTest, StoreUserSettingWritesOneRowPerKey) {
  struct Case {
    core::UserSetting first, second;
    const char* key;
    const char* want_text;
  };
  const Case cases[] = {
      {core::VPNProtocolSetting{core::kOpenVPNUDP}, core::VPNProtocolSetting{core::kTarnWisp}, "vpn_protocol",
       "tarnwisp"},
      {core::AutoConnectSetting{core::AutoConnect::kOnLaunch},
       core::AutoConnectSetting{core::AutoConnect::kUntrustedWifi}, "auto_connect", "2"},
      {core::AlwaysConnectToSetting{"gw-1"}, core::AlwaysConnectToSetting{"gw-2"}, "always_connect_to", "gw-2"},
      {core::VizidoRorovSetting{false}, core::VizidoRorovSetting{true}, "threat_block", "true"},
      {core::AlwaysOnSetting{true}, core::AlwaysOnSetting{false}, "always_on", "false"},
      {core::SmartAccessSetting{"laptop"}, core::SmartAccessSetting{"desk"}, "smart_access", "desk"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->StoreUserSetting(ctx_, "u", c.first)) << c.key;
    ASSERT_TRUE(db_->StoreUserSetting(ctx_, "u", c.second)) << c.key;
    EXPECT_EQ(Raw(fmt::format("SELECT value FROM user_settings WHERE setting = '{}'", c.key)), (Rows{{c.want_text}}));
  }
  // The six separate rows come back folded into one settings object.
  auto s = db_->GetSettingsByUser(ctx_, "u");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UserID, "u");
  EXPECT_EQ(s->VPNProtocolSetting.Value, core::kTarnWisp);
  EXPECT_EQ(s->AutoConnectSetting.Value, core::AutoConnect::kUntrustedWifi);
  EXPECT_EQ(s->AlwaysConnectToSetting.Value, "gw-2");
  EXPECT_TRUE(s->VizidoRorovSetting.Value);
  EXPECT_FALSE(s->AlwaysOnSetting.Value);
  EXPECT_EQ(s->SmartAccessSetting.Value, "desk");
}

TEST_F(StoreTest, StoreUserSettingRefusals) {
  // Trusted networks are a list with their own store, delete and get methods, so this kind of
  // setting has no text form here and is refused at run time although it compiles.
  auto trusted = db_->StoreUserSetting(ctx_, "u", core::TrustedNetworksSetting{{core::SSID("home")}});
  ASSERT_FALSE(trusted);
  EXPECT_EQ(trusted.error().Text(), "unimplemented setting given");
  auto unset = db_->StoreUserSetting(ctx_, "", core::AlwaysOnSetting{true});
  ASSERT_FALSE(unset);
  EXPECT_TRUE(base::Is(unset.error(), ErrUserIDNotSet));
  EXPECT_EQ(Raw("SELECT count(*) FROM user_settings"), (Rows{{"0"}}));

  // A user without settings is not an error. The result is a default object whose UserID is blank,
  // and that blank is how a caller can tell that nothing was stored. An empty user id, by
  // contrast, is refused.
  auto none = db_->GetSettingsByUser(ctx_, "u");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->UserID, "");
  EXPECT_FALSE(db_->GetSettingsByUser(ctx_, ""));
}

// Unreadable text never fails the whole read; the field falls back to 0 or false. Numbers may
// carry a sign, so +1 gives 1 and -1 gives -1, but a leading space makes the text malformed and
// gives 0. Toggles accept only certain spellings: True and TRUE count as true, while tRUE and yes
// do not.
TEST_F(StoreTest, StoredSettingTextsReadBackByTheirRules) {
  struct Case {
    const char* key;
    const char* text;
    int64_t auto_connect;
    bool toggle;
  };
  const Case cases[] = {
      {"auto_connect", "x", 0, false},   {"auto_connect", "2", 2, false},   {"auto_connect", "+1", 1, false},
      {"auto_connect", "-1", -1, false}, {"auto_connect", " 1", 0, false},  {"auto_connect", "", 0, false},
      {"threat_block", "yes", 0, false}, {"threat_block", "T", 0, true},    {"threat_block", "1", 0, true},
      {"threat_block", "True", 0, true}, {"threat_block", "TRUE", 0, true}, {"threat_block", "tRUE", 0, false},
      {"always_on", "t", 0, true},       {"always_on", "0", 0, false},
  };
  for (const Case& c : cases) {
    // Clears the previous case's row, which would otherwise set a field that this case expects to
    // be at its default.
    Exec("DELETE FROM user_settings");
    Exec(fmt::format("INSERT INTO user_settings (user_id, setting, value) VALUES ('u', '{}', '{}')", c.key, c.text));
    auto s = db_->GetSettingsByUser(ctx_, "u");
    ASSERT_TRUE(s);
    EXPECT_EQ(static_cast<int64_t>(s->AutoConnectSetting.Value), c.auto_connect) << c.key << "=" << c.text;
    // Only the always_on cases look at that toggle. The others, auto_connect included, look at the
    // threat_block one, which stays false unless its own key was written.
    const bool toggle = std::string_view(c.key) == "always_on" ? s->AlwaysOnSetting.Value : s->VizidoRorovSetting.Value;
    EXPECT_EQ(toggle, c.toggle) << c.key << "=" << c.text;
  }
}

// Rows of one user need not be adjacent. The inserts run b, a, b, b, and the result is b then a,
// each once. Within b the value g1 is overwritten by g2, and the unknown key is skipped without an
// error, so a file holding keys this code does not know can still be read.
TEST_F(StoreTest, SettingsFoldPerUserInOrderOfFirstRow) {
  Exec(
      "INSERT INTO user_settings (user_id, setting, value) VALUES ('b', 'always_connect_to', 'g1'),"
      " ('a', 'always_on', 'true'), ('b', 'unknown_key', 'zzz'), ('b', 'always_connect_to', 'g2')");
  auto all = db_->GetSettings(ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].UserID, "b");
  EXPECT_EQ((*all)[0].AlwaysConnectToSetting.Value, "g2") << "a later row of the same key wins";
  EXPECT_EQ((*all)[1].UserID, "a");
  EXPECT_TRUE((*all)[1].AlwaysOnSetting.Value);
}

// Gateways

core::Gateway MakeGateway(const std::string& user, const std::string& id, const std::string& type, int servers) {
  // The one-hour offset on ExpiresAt makes the conversion to UTC visible when the gateway is read
  // back.
  core::Gateway g{.ExternalID = 40 + static_cast<uint64_t>(servers),
                  .ExpiresAt = kT0.Add(1h).In(3600),
                  .Type = type,
                  .Name = "Gateway " + id,
                  .Identifier = id,
                  .UserID = user,
                  .SmartAccessEnabled = type == "private"};
  for (int i = 0; i < servers; ++i) {
    g.Servers.push_back(
        {.Address = fmt::format("10.0.{}.{}", servers, i),
         .Hostname = fmt::format("{}-{}.example", id, i),
         .Technology = core::Technology(i % 2 ? "openvpn_udp" : "tarnwisp"),
         .Location = {.Lat = 52.5f + static_cast<float>(i), .Lon = 13.25f},
         .PublicKey = i % 2 ? "" : "pk" + std::to_string(i),
         .TarnWispLocalIP = i % 2 ? "" : "100.64.0.2",
         .CustomDNS = i % 2 ? std::vector<std::string>{} : std::vector<std::string>{"1.1.1.1", "9.9.9.9"}});
  }
  return g;
}

// Compares field by field. Times are compared as instants, and the offset is checked apart because
// what was stored in a local zone comes back in UTC.
void ExpectSameGateway(const core::Gateway& got, const core::Gateway& want) {
  EXPECT_EQ(got.ExternalID, want.ExternalID);
  EXPECT_TRUE(got.ExpiresAt.Equal(want.ExpiresAt));
  EXPECT_EQ(got.ExpiresAt.Offset(), 0);
  EXPECT_EQ(got.Type, want.Type);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Identifier, want.Identifier);
  EXPECT_EQ(got.UserID, want.UserID);
  EXPECT_EQ(got.SmartAccessEnabled, want.SmartAccessEnabled);
  // Must stay an ASSERT: the loop below indexes both lists by the size of the first one.
  ASSERT_EQ(got.Servers.size(), want.Servers.size());
  for (size_t i = 0; i < got.Servers.size(); ++i) {
    const core::Server &a = got.Servers[i], &b = want.Servers[i];
    EXPECT_EQ(a.Address, b.Address);
    EXPECT_EQ(a.Hostname, b.Hostname);
    EXPECT_EQ(a.Technology, b.Technology);
    EXPECT_EQ(a.Location.Lat, b.Location.Lat);
    EXPECT_EQ(a.Location.Lon, b.Location.Lon);
    EXPECT_EQ(a.PublicKey, b.PublicKey);
    EXPECT_EQ(a.TarnWispLocalIP, b.TarnWispLocalIP);
    EXPECT_EQ(a.CustomDNS, b.CustomDNS);
  }
}

// Gateway b has no servers and sits between two that have some, which catches a read that drops
// such gateways or hands them the servers of a neighbour.
TEST_F(StoreTest, GatewaysRoundTripWithTheirServers) {
  const std::vector<core::Gateway> gws = {MakeGateway("u", "a", "private", 2), MakeGateway("u", "b", "shared", 0),
                                          MakeGateway("u", "c", "shared", 3)};
  // This row must vanish when the same user's list is stored again two lines below, while the row
  // of the other user in between must survive.
  ASSERT_TRUE(db_->StoreUserGateways(ctx_, "u", {MakeGateway("u", "old", "shared", 1)}));
  ASSERT_TRUE(db_->StoreUserGateways(ctx_, "other", {MakeGateway("other", "o", "private", 1)}));
  ASSERT_TRUE(db_->StoreUserGateways(ctx_, "u", gws));

  auto got = db_->GetGatewaysByUser(ctx_, "u", "", "");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), gws.size());
  for (size_t i = 0; i < gws.size(); ++i) ExpectSameGateway((*got)[i], gws[i]);

  // Five rows for 2 + 0 + 3 servers, in insertion order. The DNS list is kept in one column joined
  // by commas, and an empty list becomes an empty string, which must read back as no entries and
  // not as one blank entry.
  EXPECT_EQ(Raw("SELECT custom_dns, public_key, tarnwisp_local_ip FROM servers WHERE user_id = 'u' ORDER BY id"),
            (Rows{{"1.1.1.1,9.9.9.9", "pk0", "100.64.0.2"},
                  {"", "", ""},
                  {"1.1.1.1,9.9.9.9", "pk0", "100.64.0.2"},
                  {"", "", ""},
                  {"1.1.1.1,9.9.9.9", "pk2", "100.64.0.2"}}));
  auto all = db_->GetGateways(ctx_);
  ASSERT_TRUE(all);
  // Three gateways of u plus one of the other user. The other user comes first because u's rows
  // were deleted and written again after it was stored.
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].UserID, "other");
}

// An empty type or id means no filter on that field, and filters that are given must both match.
// Asking for shared and a finds nothing, because a is private. An unknown user gives an empty
// list, while an empty user id is an error and never means every user.
TEST_F(StoreTest, GatewayFilters) {
  ASSERT_TRUE(db_->StoreUserGateways(
      ctx_, "u",
      {MakeGateway("u", "a", "private", 1), MakeGateway("u", "b", "shared", 1), MakeGateway("u", "c", "private", 1)}));
  struct Case {
    std::string user, type, id;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"u", "", "", {"a", "b", "c"}},
      {"u", "private", "", {"a", "c"}},
      {"u", "", "b", {"b"}},
      {"u", "shared", "a", {}},
      {"v", "", "", {}},
  };
  for (const Case& c : cases) {
    auto got = db_->GetGatewaysByUser(ctx_, c.user, c.type, c.id);
    ASSERT_TRUE(got);
    std::vector<std::string> ids;
    for (const auto& g : *got) ids.push_back(g.Identifier);
    EXPECT_EQ(ids, c.want) << c.user << "/" << c.type << "/" << c.id;
  }
  auto unset = db_->GetGatewaysByUser(ctx_, "", "", "");
  ASSERT_FALSE(unset);
  EXPECT_TRUE(base::Is(unset.error(), ErrUserIDNotSet));
}

// The list for u holds a good gateway followed by one that belongs to x. The old rows must still
// be there after the failure, with both servers, so the delete and the inserts have to share one
// transaction. Committing the delete early would lose the user's gateways on a bad list.
TEST_F(StoreTest, GatewayOfAnotherUserRollsTheWholeReplaceBack) {
  ASSERT_TRUE(db_->StoreUserGateways(ctx_, "u", {MakeGateway("u", "keep", "shared", 2)}));
  auto r =
      db_->StoreUserGateways(ctx_, "u", {MakeGateway("u", "new", "shared", 1), MakeGateway("x", "bad", "shared", 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected user id");
  auto got = db_->GetGatewaysByUser(ctx_, "u", "", "");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Identifier, "keep");
  EXPECT_EQ((*got)[0].Servers.size(), 2u);

  // An empty list is a valid replacement that removes everything for the user. The servers must go
  // as well, or they would be left without a gateway.
  ASSERT_TRUE(db_->StoreUserGateways(ctx_, "u", {}));
  EXPECT_TRUE(db_->GetGatewaysByUser(ctx_, "u", "", "")->empty());
  EXPECT_EQ(Raw("SELECT count(*) FROM servers"), (Rows{{"0"}}));
}

TEST_F(StoreTest, ManyGatewaysKeepTheirServersAndOrder) {
  // More gateways than one statement can list, so their servers are read in several parts.
  std::vector<core::Gateway> gws;
  // Server counts cycle through 0, 1 and 2, so gateways with and without servers fall on both
  // sides of any split. The zero-padded ids are unique and also appear in the hostnames.
  for (int i = 0; i < 1100; ++i) gws.push_back(MakeGateway("u", fmt::format("g{:04d}", i), "shared", i % 3));
  ASSERT_TRUE(db_->StoreUserGateways(ctx_, "u", gws));
  auto got = db_->GetGatewaysByUser(ctx_, "u", "", "");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), gws.size());
  for (size_t i = 0; i < gws.size(); ++i) {
    EXPECT_EQ((*got)[i].Identifier, gws[i].Identifier);
    ASSERT_EQ((*got)[i].Servers.size(), gws[i].Servers.size()) << i;
    if (!gws[i].Servers.empty()) {
      // The hostname contains the gateway id and the server's index. Checking the last one
      // therefore shows that the servers reached the right gateway and kept their order.
      EXPECT_EQ((*got)[i].Servers.back().Hostname, gws[i].Servers.back().Hostname);
    }
  }
}

// Services, organisation settings, threat-block servers

TEST_F(StoreTest, ServicesAreReplacedPerUserAndLoseTheIgnoreFlag) {
  EXPECT_FALSE(db_->StoreUserServices(ctx_, {}));
  EXPECT_FALSE(db_->GetServicesByUser(ctx_, ""));
  auto none = db_->GetServicesByUser(ctx_, "u");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->UserID, "");

  ASSERT_TRUE(db_->StoreUserServices(ctx_, {.UserID = "u", .Services = {{.Name = "old"}}}));
  // A second user's service, which must not turn up in u's list below. The apostrophe in its name
  // would end a SQL literal early if values were pasted into the statement.
  ASSERT_TRUE(db_->StoreUserServices(ctx_, {.UserID = "w", .Services = {{.Name = "w's"}}}));
  ASSERT_TRUE(db_->StoreUserServices(ctx_, {.UserID = "u",
                                            .Services = {{.ExpiresAt = kT0,
                                                          .ServiceExpiresAt = kT0.Add(24h),
                                                          .IgnoreExpiresAt = true,
                                                          .Name = "VPN",
                                                          .Identifier = core::kVPNService},
                                                         {.Name = "Other", .Identifier = core::ServiceID("x")}}}));
  auto got = db_->GetServicesByUser(ctx_, "u");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UserID, "u");
  ASSERT_EQ(got->Services.size(), 2u);
  EXPECT_EQ(got->Services[0].Name, "VPN");
  EXPECT_FALSE(got->Services[0].IgnoreExpiresAt);
  EXPECT_TRUE(got->Services[0].ServiceExpiresAt.Equal(kT0.Add(24h)));
  // With the ignore flag lost, this result can't rest on it; the service expiry that survived lies
  // a day after kT0.
  EXPECT_TRUE(got->AccountIsActive(kT0));
  EXPECT_EQ(got->Services[1].Identifier, core::ServiceID("x"));
}

// The setting's Name is accepted but comes back empty, so lookups go by Identifier, as Get does
// here. An empty Value is a legal setting and still counts as one.
TEST_F(StoreTest, OrgSettingsDropTheNameAndFoldPerUser) {
  EXPECT_FALSE(db_->StoreUserOrgSettings(ctx_, {}));
  ASSERT_TRUE(db_->StoreUserOrgSettings(ctx_, {.UserID = "b", .Settings = {{.Identifier = "x", .Value = "1"}}}));
  ASSERT_TRUE(db_->StoreUserOrgSettings(ctx_, {.UserID = "a",
                                               .Settings = {{.ExpiresAt = kT0,
                                                             .Name = "Force",
                                                             .Identifier = "force_ward_lume",
                                                             .Value = "true",
                                                             .Group = "security",
                                                             .Description = "d"},
                                                            {.Identifier = "y", .Value = ""}}}));
  auto a = db_->GetOrgSettingsByUser(ctx_, "a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Settings.size(), 2u);
  EXPECT_EQ(a->Settings[0].Name, "");
  EXPECT_EQ(a->Get("force_ward_lume").Value, "true");
  EXPECT_EQ(a->Settings[0].Group, "security");
  EXPECT_EQ(a->Settings[0].Description, "d");
  auto all = db_->GetOrgSettings(ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Users come in the order of their first row, so b, stored first, precedes a.
  EXPECT_EQ((*all)[0].UserID, "b");
  EXPECT_EQ((*all)[1].Settings.size(), 2u);
  auto none = db_->GetOrgSettingsByUser(ctx_, "c");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->UserID, "");
  EXPECT_TRUE(none->Settings.empty());
}

TEST_F(StoreTest, ThreatBlockServersAreReplacedForEveryone) {
  auto none = db_->GetTBServers(ctx_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(db_->StoreTBServers(ctx_, {{.Address = "1.2.3.4"}}));
  ASSERT_TRUE(db_->StoreTBServers(ctx_, {{.Address = "5.6.7.8", .ExpiresAt = kT0}, {.Address = "::1"}}));
  auto got = db_->GetTBServers(ctx_);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Address, "5.6.7.8");
  EXPECT_TRUE((*got)[0].ExpiresAt.Equal(kT0));
  EXPECT_EQ((*got)[1].Address, "::1");
}

// Device posture

TEST_F(StoreTest, PostureProfileIsReplacedAndReadBackWithoutValues) {
  auto missing = db_->GetDSPProfileByUser(ctx_, "u");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), core::ErrDSPProfileNotFound));
  EXPECT_FALSE(db_->StoreUserDSPProfile(ctx_, {}));

  // Two profiles for one user can only be made by raw SQL, since storing replaces. The read
  // reports corrupted data instead of choosing one of them.
  Exec(
      "INSERT INTO dsp_profiles (user_id, expires_at) VALUES ('u', '2023-01-01 00:00:00+00:00'),"
      " ('u', '2023-01-01 00:00:00+00:00')");
  // Attached to the first of the two profiles. It must disappear with that profile, which the list
  // of exactly four criteria further down confirms.
  Exec("INSERT INTO dsp_criteria (dsp_profile_id, identifier, type) VALUES (1, 'old', 'bool')");
  auto twice = db_->GetDSPProfileByUser(ctx_, "u");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(base::Is(twice.error(), ErrDataCorrupted));

  core::DSPProfile p{
      .UserID = "u",
      .StringCriteria = {{.Identifier = "file", .Criteria = "/etc/x", .Value = true}, {.Identifier = "process"}},
      .VersionCriteria = {{.Identifier = "os_version", .Value = *core::ParseVersion("12.1")}},
      .BoolCriteria = {{.Identifier = "firewall", .Value = true}},
      .ExpiresAt = kT0};
  // Also repairs the doubled state: both old rows are removed before the new one is written, so
  // the read that just failed works again.
  ASSERT_TRUE(db_->StoreUserDSPProfile(ctx_, p));
  auto got = db_->GetDSPProfileByUser(ctx_, "u");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->ExpiresAt.Equal(kT0));
  ASSERT_EQ(got->StringCriteria.size(), 2u);
  EXPECT_EQ(got->StringCriteria[0].Criteria, std::optional<std::string>("/etc/x"));
  EXPECT_FALSE(got->StringCriteria[0].Value);
  // Absent criteria are stored as NULL and come back as no value, distinct from an empty string.
  EXPECT_EQ(got->StringCriteria[1].Criteria, std::nullopt);
  ASSERT_EQ(got->VersionCriteria.size(), 1u);
  EXPECT_TRUE(got->VersionCriteria[0].Value.IsZero());
  ASSERT_EQ(got->BoolCriteria.size(), 1u);
  EXPECT_FALSE(got->BoolCriteria[0].Value);
  EXPECT_EQ(Raw("SELECT count(*) FROM dsp_profiles"), (Rows{{"1"}}));
  EXPECT_EQ(Raw("SELECT type, criteria FROM dsp_criteria ORDER BY id"),
            (Rows{{"string", "/etc/x"}, {"string", "NULL"}, {"version", "NULL"}, {"bool", "NULL"}}));
  auto all = db_->GetDSPProfiles(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

// App version

TEST_F(StoreTest, AppVersionSummaryStatusesAndVersions) {
  auto none = db_->GetAppVersionSummary(ctx_);
  ASSERT_TRUE(none);
  // Two levels are checked: the call succeeded, yet there is no summary. Testing only the result
  // would take an empty store for a stored summary.
  EXPECT_FALSE(*none);
  struct Case {
    core::AppVersionStatus status;
    const char* stored;
    bool readable;
  };
  // An unknown status, such as the number 9, is written as invalid like kInvalid itself. The write
  // succeeds and the later read fails, so callers of the getter have to handle a status error even
  // when every store went well.
  const Case cases[] = {
      {core::AppVersionStatus::kSupported, "supported", true},    {core::AppVersionStatus::kWarning, "warning", true},
      {core::AppVersionStatus::kCritical, "critical", true},      {core::AppVersionStatus::kInvalid, "invalid", false},
      {static_cast<core::AppVersionStatus>(9), "invalid", false},
  };
  for (const Case& c : cases) {
    core::AppVersionSummary s{.UserAgent = "ua/1",
                              .Status = c.status,
                              .CheckedVersion = *core::ParseVersion("1.2.3-test4"),
                              .ExpiresAt = kT0};
    ASSERT_TRUE(db_->StoreAppVersionSummary(ctx_, s));
    // A single row after each pass means a store replaces the summary. The version that was never
    // set is kept as empty text and reads back as the zero version.
    EXPECT_EQ(Raw("SELECT status, checked_version, supported_version FROM app_version_summaries"),
              (Rows{{c.stored, "1.2.3-test4", ""}}));
    auto got = db_->GetAppVersionSummary(ctx_);
    if (!c.readable) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), core::ErrAppVersionStatus));
      continue;
    }
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->Status, c.status);
    EXPECT_EQ((*got)->UserAgent, "ua/1");
    EXPECT_TRUE((*got)->CheckedVersion.Equal(s.CheckedVersion));
    EXPECT_TRUE((*got)->SupportedVersion.IsZero());
    EXPECT_TRUE((*got)->ExpiresAt.Equal(kT0));
  }
}

// Trusted networks

TEST_F(StoreTest, TrustedNetworks) {
  auto list = [&](const std::string& user) {
    std::vector<std::string> out;
    auto got = db_->GetTrustedNetworksByUser(ctx_, user);
    // EXPECT and a separate check are used because ASSERT can't be used in a lambda that returns a
    // value.
    EXPECT_TRUE(got);
    if (got) {
      for (const auto& s : *got) out.push_back(s.str());
    }
    return out;
  };
  // Names are case-sensitive, so home and Home are two networks. Storing home again removes its
  // first row and appends a new one, which gives Home, office, home and then the empty name,
  // itself a name that can be stored.
  for (const char* ssid : {"home", "Home", "office", "home", ""}) {
    ASSERT_TRUE(db_->StoreUserTrustedNetwork(ctx_, "u", core::SSID(ssid)));
  }
  ASSERT_TRUE(db_->StoreUserTrustedNetwork(ctx_, "v", core::SSID("home")));
  EXPECT_EQ(list("u"), (std::vector<std::string>{"Home", "office", "home", ""})) << "repeat moves to the end";

  // Removing a network that is not in the list succeeds and changes nothing.
  ASSERT_TRUE(db_->DeleteUserTrustedNetwork(ctx_, "u", core::SSID("absent")));
  ASSERT_TRUE(db_->DeleteUserTrustedNetwork(ctx_, "u", core::SSID("home")));
  EXPECT_EQ(list("u"), (std::vector<std::string>{"Home", "office", ""}));
  // The empty name is special when deleting: it does not pick out the stored empty name but clears
  // the user's whole list, leaving other users alone. A caller must not pass an empty name when it
  // means to remove one network.
  ASSERT_TRUE(db_->DeleteUserTrustedNetwork(ctx_, "u", core::SSID("")));
  EXPECT_TRUE(list("u").empty()) << "an empty name removes all of the user's networks";
  EXPECT_EQ(list("v"), (std::vector<std::string>{"home"}));

  for (const base::Error& err : {ErrorOf(db_->StoreUserTrustedNetwork(ctx_, "", core::SSID("x"))),
                                 ErrorOf(db_->DeleteUserTrustedNetwork(ctx_, "", core::SSID("x"))),
                                 ErrorOf(db_->GetTrustedNetworksByUser(ctx_, ""))}) {
    EXPECT_TRUE(base::Is(err, ErrUserIDNotSet)) << err.Text();
  }
}

// Connection history

TEST_F(StoreTest, HistoryKeepsTheTenNewestPerUserAndNetwork) {
  // The CreatedAt passed in is 100 hours old and is ignored in favour of the clock. The clock then
  // moves one second, so each record has its own time: number 1 at kT0, number 3 at kT0 plus 2
  // seconds.
  auto store = [&](const std::string& user, const char* ssid, int n) {
    ASSERT_TRUE(db_->StoreUserConnection(ctx_, {.UserID = user,
                                                .SSID = core::SSID(ssid),
                                                .Address = fmt::format("10.0.0.{}", n),
                                                .Protocol = core::kTarnWisp,
                                                .CreatedAt = kT0.Add(-100h)}));
    clock_.Advance(1s);
  };
  // Twelve records against a limit of ten: numbers 1 and 2 are trimmed and 3 to 12 stay, listed
  // oldest first.
  for (int i = 1; i <= 12; ++i) store("u", "cafe", i);
  store("u", "home", 100);
  // An empty network name is a group of its own with its own limit. Reading with an empty name
  // returns just this record, not the history of every network.
  store("u", "", 200);
  store("", "cafe", 300);

  auto cafe = db_->GetConnectionsByUser(ctx_, "u", core::SSID("cafe"));
  ASSERT_TRUE(cafe);
  ASSERT_EQ(cafe->size(), 10u);
  EXPECT_EQ(cafe->front().Address, "10.0.0.3");
  EXPECT_EQ(cafe->back().Address, "10.0.0.12");
  EXPECT_TRUE(cafe->front().CreatedAt.Equal(kT0.Add(2s))) << "stamped when stored";
  EXPECT_EQ(cafe->front().Protocol, core::kTarnWisp);

  struct Case {
    std::string user;
    const char* ssid;
    std::vector<std::string> want;
  };
  const Case cases[] = {{"u", "home", {"10.0.0.100"}}, {"u", "", {"10.0.0.200"}}, {"u", "nowhere", {}}};
  for (const Case& c : cases) {
    auto got = db_->GetConnectionsByUser(ctx_, c.user, core::SSID(c.ssid));
    ASSERT_TRUE(got);
    std::vector<std::string> addrs;
    for (const auto& h : *got) addrs.push_back(h.Address);
    EXPECT_EQ(addrs, c.want) << c.ssid;
  }
  // Storing accepts an empty user id while reading refuses it, so this record can only be seen
  // through raw SQL.
  EXPECT_EQ(Raw("SELECT address FROM connections WHERE user_id = ''"), (Rows{{"10.0.0.300"}}));
  EXPECT_FALSE(db_->GetConnectionsByUser(ctx_, "", core::SSID("cafe")));
}

TEST_F(StoreTest, HistoryTrimsByTimeNotByInsertionOrder) {
  // Records stored while the clock stood still share one time; the trim falls back to id.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(db_->StoreUserConnection(ctx_, {.UserID = "u", .Address = std::to_string(i)}));
  }
  // Makes the first inserted record the newest by time. Adding the eleventh then forces one out:
  // record 0 has the lowest id but a far later time, so it stays, and record 1, the lowest id
  // among those sharing the oldest time, is dropped. The list is ordered by time too, which puts 0
  // last.
  Exec("UPDATE connections SET created_at = '2030-01-01 00:00:00+00:00' WHERE address = '0'");
  ASSERT_TRUE(db_->StoreUserConnection(ctx_, {.UserID = "u", .Address = "10"}));
  auto got = db_->GetConnectionsByUser(ctx_, "u", core::SSID(""));
  ASSERT_TRUE(got);
  std::vector<std::string> addrs;
  for (const auto& h : *got) addrs.push_back(h.Address);
  EXPECT_EQ(addrs, (std::vector<std::string>{"2", "3", "4", "5", "6", "7", "8", "9", "10", "0"}));
}

// Portal visits

TEST_F(StoreTest, PortalVisitsLifecycle) {
  ASSERT_TRUE(db_->DeletePortalVisits(ctx_));
  auto v = db_->CreatePortalVisit(ctx_);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ID, 1u);
  EXPECT_TRUE(v->Start.Equal(kT0));
  EXPECT_TRUE(v->End.IsZero());
  EXPECT_EQ(Raw("SELECT start, \"end\" FROM portal_visits"),
            (Rows{{"2023-11-14 22:13:20+00:00", "0001-01-01 00:00:00+00:00"}}));

  core::PortalVisit ended = *v;
  ended.End = kT0.Add(5min).In(3600);
  ASSERT_TRUE(db_->UpdatePortalVisit(ctx_, ended));
  // The update converts the times in the caller's own object to UTC, so the argument may have
  // changed after the call.
  EXPECT_EQ(ended.End.Offset(), 0);
  core::PortalVisit fresh{.ID = 7, .Start = kT0.Add(1h)};
  ASSERT_TRUE(db_->UpdatePortalVisit(ctx_, fresh)) << "a missing row is inserted with that id";

  auto all = db_->GetPortalVisits(ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, 1u);
  EXPECT_TRUE((*all)[0].End.Equal(kT0.Add(5min)));
  EXPECT_EQ((*all)[1].ID, 7u);
  EXPECT_TRUE((*all)[1].End.IsZero());
  // After the update created_at still holds kT0, so rewriting the visit does not blank it.
  EXPECT_EQ(Raw("SELECT created_at FROM portal_visits WHERE id = 1"), (Rows{{"2023-11-14 22:13:20+00:00"}}));

  ASSERT_TRUE(db_->DeletePortalVisits(ctx_));
  EXPECT_TRUE(db_->GetPortalVisits(ctx_)->empty());
}

// Smart access and keys

TEST_F(StoreTest, SmartAccessNameIsOneGlobalRow) {
  // The fallback shows only if the call fails. An unset name is a success with an empty string,
  // and this form tells the two apart in one line.
  EXPECT_EQ(db_->GetSmartAccessFQDN(ctx_).value_or("?"), "");
  ASSERT_TRUE(db_->StoreSmartAccessFQDN(ctx_, "a.example"));
  ASSERT_TRUE(db_->StoreSmartAccessFQDN(ctx_, "b.example"));
  EXPECT_EQ(db_->GetSmartAccessFQDN(ctx_).value_or("?"), "b.example");
  EXPECT_EQ(Raw("SELECT count(*) FROM smart_access_fqdns"), (Rows{{"1"}}));
  ASSERT_TRUE(db_->DeleteSmartAccessFQDN(ctx_));
  EXPECT_EQ(db_->GetSmartAccessFQDN(ctx_).value_or("?"), "");
}

TEST_F(StoreTest, KeyPairs) {
  struct Case {
    const char* name;
    std::string user;
    // Points at the shared error constants, so the table can list the expected error without
    // copying it.
    const base::Error* want;
  };
  const Case cases[] = {{"no user", "", &ErrUserIDNotSet}, {"no pair", "u", &core::ErrNoTarnWispKey}};
  for (const Case& c : cases) {
    auto got = db_->GetTarnWispKeypairByUser(ctx_, c.user);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.name;
  }
  EXPECT_FALSE(db_->StoreUserTarnWispKeypair(ctx_, "", {.Public = "p", .Private = "s"}));
  // The pair for v lies between the two stores for u. Replacing u's pair must leave it in place,
  // hence two rows at the end and not one or three.
  ASSERT_TRUE(db_->StoreUserTarnWispKeypair(ctx_, "u", {.Public = "p1", .Private = "s1"}));
  ASSERT_TRUE(db_->StoreUserTarnWispKeypair(ctx_, "v", {.Public = "pv", .Private = "sv"}));
  ASSERT_TRUE(db_->StoreUserTarnWispKeypair(ctx_, "u", {.Public = "p2", .Private = "s2"}));
  auto got = db_->GetTarnWispKeypairByUser(ctx_, "u");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Public, "p2");
  EXPECT_EQ(got->Private, "s2");
  EXPECT_EQ(Raw("SELECT count(*) FROM tarnwisp_keypairs"), (Rows{{"2"}}));
}

// Sharing

TEST_F(StoreTest, CredentialsAreKeptForOneUserAtATimeUntilDeleted) {
  auto none = db_->GetCredentialsByUser(ctx_, "u");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Username.empty() && none->Password.empty() && none->ExpiresAt.IsZero());
  EXPECT_TRUE(base::Is(ErrorOf(db_->GetCredentialsByUser(ctx_, "")), ErrUserIDNotSet));
  EXPECT_TRUE(base::Is(ErrorOf(db_->StoreUserCredentials(ctx_, "", {.Username = "n"})), ErrUserIDNotSet));
  ASSERT_TRUE(db_->DeleteCredentials(ctx_));

  struct Step {
    const char* name;
    std::string user, username, password;
  };
  const Step steps[] = {
      {"first fetch", "u", "name-1", "pw-1"},
      {"a refresh overwrites", "u", "name-1", "pw-2"},
      {"another user's replace them", "v", "name-v", "pw-v"},
  };
  // Given with a negative offset, but expected in the raw row as UTC and read back with offset 0.
  const base::Time expires = kT0.Add(24h).In(-5 * 3600);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(db_->StoreUserCredentials(
        ctx_, step.user, {.Username = step.username, .Password = step.password, .ExpiresAt = expires}));
    auto got = db_->GetCredentialsByUser(ctx_, step.user);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Username, step.username);
    EXPECT_EQ(got->Password, step.password);
    EXPECT_TRUE(got->ExpiresAt.Equal(expires));
    EXPECT_EQ(got->ExpiresAt.Offset(), 0);
    // Unfiltered, so any row left from an earlier step, whether the old password or the other
    // user, would make the comparison fail.
    EXPECT_EQ(Raw("SELECT user_id, username, password, expires_at FROM vpn_credentials"),
              (Rows{{step.user, step.username, step.password, "2023-11-15 22:13:20+00:00"}}));
  }
  EXPECT_TRUE(db_->GetCredentialsByUser(ctx_, "u")->Password.empty()) << "the replaced user's are gone";

  ASSERT_TRUE(db_->DeleteCredentials(ctx_));
  EXPECT_TRUE(db_->GetCredentialsByUser(ctx_, "v")->Password.empty());
  EXPECT_EQ(Raw("SELECT count(*) FROM vpn_credentials"), (Rows{{"0"}}));
}

// The store's own copies of a password (bound values, rows read back) are wiped before they are
// freed; what the caller gets back is the caller's to wipe.
TEST_F(StoreTest, CredentialsPassThroughWithoutUnwipedCopiesOnTheHeap) {
  // Two lengths, because common string implementations keep a text of 8 characters inside the
  // object and put one of 35 in a separate heap block. The two are copied and released in
  // different ways, and both must be wiped.
  for (const std::string& password : {std::string("short-pw"), std::string("canary-0123456789-abcdefghij-KLMNOP")}) {
    SCOPED_TRACE(password.size());
    const core::Credentials creds{.Username = "name", .Password = password, .ExpiresAt = kT0.Add(24h)};
    ::testing::heapwatch::Watch watch(password);
    ASSERT_TRUE(db_->StoreUserCredentials(ctx_, "u", creds));
    {
      auto got = db_->GetCredentialsByUser(ctx_, "u");
      ASSERT_TRUE(got);
      // Compares in place, so a failure does not print the password as EXPECT_EQ would.
      EXPECT_TRUE(got->Password == password);
      // This copy belongs to the test, so it has to be cleared before got goes out of scope;
      // otherwise it would itself be freed unwiped.
      base::WipeString(got->Password);
    }
    // The row is overwritten and then deleted before the count is taken, so a live row holding the
    // watched password can't be what is found.
    ASSERT_TRUE(
        db_->StoreUserCredentials(ctx_, "u", {.Username = "other", .Password = "other-password-of-some-length"}));
    ASSERT_TRUE(db_->DeleteCredentials(ctx_));
    EXPECT_EQ(watch.Found(), 0u);
  }
}

// Each thread works on its own user, so the totals can be worked out even though the calls
// interleave. The clock stands still here, so the trimming to ten relies on the id order.
TEST_F(StoreTest, ConcurrentCallersRunOneAfterAnother) {
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop variable changes while the threads
    // run. Threads only add to an atomic counter, and the assertions come after the join.
    threads.emplace_back([&, t] {
      const std::string user = "u" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        if (!db_->StoreUserConnection(ctx_, {.UserID = user, .Address = std::to_string(i)})) ++failures;
        if (!db_->StoreUserTrustedNetwork(ctx_, user, core::SSID(std::to_string(i % 3)))) ++failures;
        auto h = db_->GetConnectionsByUser(ctx_, user, core::SSID(""));
        // The limit must hold after every store and not only at the end, so the trim has to happen
        // together with the insert.
        if (!h || h->size() > 10) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Of the 25 records per thread ten remain, 40 in all. The network names are i % 3, so each user
  // ends with 0, 1 and 2, which makes 12.
  EXPECT_EQ(Raw("SELECT count(*) FROM connections"), (Rows{{std::to_string(kThreads * 10)}}));
  EXPECT_EQ(Raw("SELECT count(*) FROM trusted_networks"), (Rows{{std::to_string(kThreads * 3)}}));
}

// After Close the object is still there to be called, and the call returns ErrClosed instead of
// touching the connection. The fixture later destroys the store in this closed state.
TEST_F(StoreTest, ClosedStoreRefusesOperations) {
  ASSERT_TRUE(db_->Close());
  auto r = db_->GetSmartAccessFQDN(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrClosed));
}

}  // namespace
}  // namespace store
