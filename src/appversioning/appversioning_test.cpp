/*
 * Runs the version check against a fake backend, a real store and a clock the tests move by hand.
 * Each Rig poses as version 3.0.0 with a logged-in user. Tests set the backend's answer or place a
 * verdict in the store, call one of the three entry points, and then look at the number of
 * fetches, the login state, the logout events and the log.
 */
#include "appversioning/appversioning.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/errors.h"
#include "testing/eventlog/eventlog.h"
#include "testing/servicestack/servicestack.h"

namespace appversioning {
namespace {

namespace fb = testing::fakebackend;
namespace ss = testing::servicestack;
using namespace std::chrono_literals;

constexpr const char* kStatusPath = "/v1/app-versions/status";

// The stack with a logged-in user and the service on the backend's app-version client.
struct Rig {
  // Declared first because client and svc are built from it.
  ss::Stack s;
  std::shared_ptr<api::client::appversioning::Remote> client =
      api::client::appversioning::NewRemote(s.server.URL(), s.http, logging::Nop(), &s.clock);
  AppVersioning svc{Dependencies{*client, *s.store, *s.sessions, s.log.Logger(), "3.0.0", s.clock}};

  Rig() { s.LogIn(s.SessionExpiringIn(24h)); }

  // An empty supported text stands for a verdict that names no supported version.
  void Answer(const std::string& status, const std::string& supported) {
    s.server.Reply("GET", kStatusPath,
                   ss::Hour(fmt::format(R"({{"status": "{}", "supported_version": "{}"}})", status, supported)));
  }
  // Text that does not parse, such as "", falls back to a default Version. A negative expires_in
  // makes a verdict that has already expired.
  void Store(core::AppVersionStatus status, const std::string& checked, const std::string& supported,
             base::Duration expires_in) {
    core::AppVersionSummary sum;
    sum.Status = status;
    sum.CheckedVersion = core::ParseVersion(checked).value_or(core::Version{});
    sum.SupportedVersion = core::ParseVersion(supported).value_or(core::Version{});
    sum.ExpiresAt = s.clock.Now().Add(expires_in);
    ASSERT_TRUE(s.store->StoreAppVersionSummary(base::Background(), sum));
  }
  bool LoggedOut() const { return s.state.LoginStatus() == core::LoginStatus::kNotLoggedIn; }
};

TEST(AppVersioning, StartFetchesOnlyAStaleOrForeignVerdict) {
  struct Case {
    const char* name;
    bool stored;
    std::string checked;
    base::Duration expires_in;
    size_t want_fetches;
  };
  // The two expired cases lie on either side of the one-hour grace. The last one is still valid
  // but belongs to another version.
  const Case cases[] = {
      {"nothing stored", false, "", 0s, 1},
      {"expired 30 min ago, same version", true, "3.0.0", -30min, 0},
      {"expired 61 min ago", true, "3.0.0", -61min, 1},
      {"checked for 2.9.0, not expired", true, "2.9.0", 1h, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // The backend says "supported" while the store says critical, so the login state afterwards
    // tells which of the two verdicts was applied.
    r.Answer("supported", "");
    // A stored critical verdict without a supported version logs out unless a fetch replaced it.
    if (c.stored) r.Store(core::AppVersionStatus::kCritical, c.checked, "", c.expires_in);
    ASSERT_TRUE(r.svc.AfterLaunch(base::Background()));
    EXPECT_EQ(r.s.Count(kStatusPath), c.want_fetches);
    EXPECT_EQ(r.LoggedOut(), c.want_fetches == 0) << "the stored verdict was checked";
    auto got = r.s.store->GetAppVersionSummary(base::Background());
    ASSERT_TRUE(got && got->has_value());
    if (c.want_fetches) {
      // The backend's answer carries no checked version; the service must have added its own
      // before storing.
      EXPECT_EQ((*got)->CheckedVersion.String(), "3.0.0");
    }
  }
}

TEST(AppVersioning, StartReportsAFailedFetch) {
  Rig r;
  // "obsolete" is not a status the client accepts, so the fetch fails even though the backend
  // answered.
  r.s.server.Reply("GET", kStatusPath, ss::Hour(R"({"status": "obsolete"})"));
  auto got = r.svc.AfterLaunch(base::Background());
  ASSERT_FALSE(got);
  // The error's kind must survive the way up through AfterLaunch.
  EXPECT_TRUE(base::Is(got.error(), core::ErrAppVersionStatus));
}

TEST(AppVersioning, CriticalVersionLogsOutAndStatusMapsTheVerdict) {
  struct Case {
    const char* name;
    std::string status;
    std::string supported;
    bool logout;
    core::AppVersionStatus want_status;
    const char* want_log;  // a message that must be logged, or nullptr
  };
  // Logout needs both a critical status and a version below the supported one, or none named.
  // "2.0" cannot be compared with 3.0.0; as a warning never gets as far as comparing in the logout
  // check, that log line comes from the Status call.
  const Case cases[] = {
      {"critical, supported 3.0.1", "critical", "3.0.1", true, core::AppVersionStatus::kCritical, nullptr},
      {"critical, supported 3.0.0", "critical", "3.0.0", false, core::AppVersionStatus::kSupported, nullptr},
      {"critical, supported 2.5.0", "critical", "2.5.0", false, core::AppVersionStatus::kSupported, nullptr},
      {"critical, no supported version", "critical", "", true, core::AppVersionStatus::kCritical,
       "critical version but no supported version"},
      {"warning, supported 2.0", "warning", "2.0", false, core::AppVersionStatus::kWarning, "undefined comparison"},
      {"warning, supported 3.1.0", "warning", "3.1.0", false, core::AppVersionStatus::kWarning, nullptr},
      {"supported", "supported", "", false, core::AppVersionStatus::kSupported, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Must listen before the check runs, or the logout event would be missed.
    testing::eventlog::EventLog events(r.s.bus, {event::kUserLoggedOut});
    r.Answer(c.status, c.supported);
    r.svc.OnDataUpdate(base::Background(), core::Session{});
    EXPECT_EQ(r.s.Count(kStatusPath), 1u);
    EXPECT_EQ(r.LoggedOut(), c.logout);
    EXPECT_EQ(events.TakeNames().size(), c.logout ? 1u : 0u);
    // A forced logout also removes the session from the store, not just from the state.
    EXPECT_EQ(r.s.store->GetSession(base::Background()).has_value(), !c.logout);
    // The verdict outlives the logout, so a user who was logged out still gets the critical
    // status.
    auto status = r.svc.Status(base::Background());
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.want_status);
    // Looked at last, since some of the messages are logged by Status and not by the check.
    if (c.want_log) {
      EXPECT_TRUE(r.s.log.Contains(c.want_log)) << r.s.log.Text();
    }
  }
}

// With an empty store the answer is still a success, and the gap shows only in the log.
TEST(AppVersioning, StatusWithoutAVerdictIsSupported) {
  Rig r;
  auto status = r.svc.Status(base::Background());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, core::AppVersionStatus::kSupported);
  EXPECT_TRUE(r.s.log.Contains("unknown status"));
}

// Walks one service through three hourly checks: a failed fetch, a critical verdict, and the same
// verdict after a new login.
TEST(AppVersioning, ChecksHourlyAndLogsOutAtEveryCriticalCheck) {
  Rig r;
  testing::eventlog::EventLog events(r.s.bus, {event::kUserLoggedOut});
  r.s.server.Reply("GET", kStatusPath, fb::Json(500, ""));
  auto ctx = base::Background();
  r.svc.OnDataUpdate(ctx, core::Session{});
  r.svc.OnDataUpdate(ctx, core::Session{});
  EXPECT_EQ(r.s.Count(kStatusPath), 1u) << "a failed fetch waits for the next hour too";

  r.Answer("critical", "");
  // 59 minutes after the failed check is too early; the further minute makes exactly one hour,
  // which is enough.
  r.s.clock.Advance(59min);
  r.svc.OnDataUpdate(ctx, core::Session{});
  EXPECT_EQ(r.s.Count(kStatusPath), 1u);
  r.s.clock.Advance(1min);
  r.svc.OnDataUpdate(ctx, core::Session{});
  EXPECT_EQ(r.s.Count(kStatusPath), 2u);
  EXPECT_TRUE(r.LoggedOut());

  // The new session lasts 24 hours, so moving the clock by one hour does not end it: the second
  // logout is due to the verdict.
  r.s.LogIn(r.s.SessionExpiringIn(24h));
  r.s.clock.Advance(1h);
  r.svc.OnDataUpdate(ctx, core::Session{});
  EXPECT_TRUE(r.LoggedOut()) << "logged out again while the verdict stands";
  EXPECT_EQ(events.TakeNames().size(), 2u);
}

}  // namespace
}  // namespace appversioning
