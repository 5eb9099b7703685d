/*
 * Runs the session service in a test stack with its own store, shared state, event bus, clock and
 * scripted backend. The tests store a session with a chosen remaining life, script the backend's
 * replies, call a public entry point, and then compare the request counts, the store, the login
 * status and the events. Events from a refresh are emitted by a separate task, so WaitForEvents
 * has to come before the event log is read. Time passes through the stack's clock, which the tests
 * advance themselves.
 */
#include "appsessions/appsessions.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/channel.h"
#include "core/errors.h"
#include "testing/eventlog/eventlog.h"
#include "testing/servicestack/servicestack.h"

namespace appsessions {
namespace {

namespace fb = testing::fakebackend;
namespace ss = testing::servicestack;
using namespace std::chrono_literals;

const std::vector<event::Type> kSessionEvents = {event::kSessionUpdated, event::kUserLoggedOut,
                                                 event::kInactiveAccount};
// The order counts: a refresh that drops the session emits session-updated before logged-out.
const std::vector<event::Type> kDropped = {event::kSessionUpdated, event::kUserLoggedOut};
const std::vector<event::Type> kRenewed = {event::kSessionUpdated};

// The stored session's access token, or "" when none is stored.
std::string StoredToken(ss::Stack& s) {
  auto stored = s.store->GetSession(base::Background());
  return stored ? stored->Token : "";
}

// The stored VPN service password of the stack's user, or "" when none is stored.
std::string StoredPassword(ss::Stack& s) {
  auto stored = s.store->GetCredentialsByUser(base::Background(), ss::kUser);
  return stored ? stored->Password : "";
}

// The tests of a dropped session need stored credentials, or their removal could not be seen.
void StoreCredentials(ss::Stack& s) {
  ASSERT_TRUE(s.store->StoreUserCredentials(base::Background(), ss::kUser,
                                            {.Username = "u", .Password = "p", .ExpiresAt = s.clock.Now().Add(24h)}));
}

// Each case gets a fresh stack, so the request counts start at zero. The rows at 29 and 31 minutes
// sit on either side of the 30-minute renewal margin.
TEST(Refresh, RenewsAtTheMarginAndDropsWhatCannotBeRenewed) {
  struct Case {
    const char* name;
    bool logged_in;
    base::Duration access, renew;  // expiry of the stored tokens from now
    // Without a value no renewal reply is scripted; those cases also expect zero renewal requests.
    std::optional<fb::Reply> renew_reply;
    std::string want_err;  // empty: success
    // Checks are requests to the user path. A session dropped or failed during renewal never gets
    // that far, hence one renewal and no check in those rows.
    size_t want_renewals, want_checks;
    std::string want_token;  // "" = no session stored
    core::LoginStatus want_status;
    std::vector<event::Type> want_events;
  };
  // In the outage row the renewal fails but the access token has 29 minutes left, so the call
  // returns an error while the user counts as logged in. In the row with 10 minutes and -1 minute
  // no renewal is possible, yet the access token is still good enough to be checked and kept.
  const Case cases[] = {
      {"29 min left: renewed", true, 29min, 720h, ss::RenewReply("new", 1h, 720h), "", 1, 1, "new",
       core::LoginStatus::kLoggedIn, kRenewed},
      {"31 min left: kept", true, 31min, 720h, std::nullopt, "", 0, 1, "acc-token", core::LoginStatus::kLoggedIn, {}},
      {"renew token unknown (1005)", true, 29min, 720h, fb::Json(400, R"({"code": 1005, "message": "gone"})"), "", 1, 0,
       "", core::LoginStatus::kNotLoggedIn, kDropped},
      {"renew token refused (401)", true, 29min, 720h, fb::Json(401, ""), "", 1, 0, "", core::LoginStatus::kNotLoggedIn,
       kDropped},
      {"renewal outage (500)",
       true,
       29min,
       720h,
       fb::Json(500, ""),
       "renew session: 500",
       1,
       0,
       "acc-token",
       core::LoginStatus::kLoggedIn,
       {}},
      {"renew token expired, access token still valid",
       true,
       10min,
       -1min,
       std::nullopt,
       "",
       0,
       1,
       "acc-token",
       core::LoginStatus::kLoggedIn,
       {}},
      {"both expired", true, -1min, -1min, std::nullopt, "", 0, 0, "", core::LoginStatus::kNotLoggedIn, kDropped},
      {"no session", false, 0s, 0s, std::nullopt, "", 0, 0, "", core::LoginStatus::kNotLoggedIn, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ss::Stack s;
    testing::eventlog::EventLog events(s.bus, kSessionEvents);
    // The case without a session skips this, so its zero durations are not used.
    if (c.logged_in) s.LogIn(s.SessionExpiringIn(c.access, c.renew));
    if (c.renew_reply) s.server.Reply("POST", ss::kRenewPath, *c.renew_reply);

    // AfterLogin is used because it clears the time of the last check, so the interval cannot hide
    // a missing request.
    auto r = s.sessions->AfterLogin(base::Background());
    if (c.want_err.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      // An assertion rather than an expectation, because the error is read next and exists only on
      // failure.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want_err);
    }
    EXPECT_EQ(s.Count(ss::kRenewPath), c.want_renewals);
    EXPECT_EQ(s.Count(ss::kUserPath), c.want_checks);
    EXPECT_EQ(StoredToken(s), c.want_token);
    EXPECT_EQ(s.state.LoginStatus(), c.want_status);
    // Without this wait the log could be read before the refresh's task has emitted anything.
    s.sessions->WaitForEvents();
    EXPECT_EQ(events.TakeNames(), c.want_events);
    if (c.want_token == "new") {
      auto stored = s.store->GetSession(base::Background());
      EXPECT_EQ(stored->RenewToken, "new-renew");
      EXPECT_EQ(stored->Organization, "org") << "the organisation survives a renewal";
      EXPECT_TRUE(stored->ExpiresAt.Equal(s.clock.Now().Add(1h)));
      // The renewal comes before the validity check, so it is the first request the server saw.
      EXPECT_EQ(s.server.Requests().front().body, "{\"renew_token\":\"ren-token\"}\n");
    }
    // Dropping the session resets the shared state, and the user goes with it.
    if (c.want_status == core::LoginStatus::kNotLoggedIn) {
      EXPECT_EQ(s.state.User().Identifier, "");
    }
  }
}

// Two hours left is well outside the renewal margin, so no renewal takes place and the reply to
// the check alone decides.
TEST(Refresh, ValidityCheckDropsOnlyARefusedSession) {
  struct Case {
    const char* name;
    fb::Reply reply;
    bool dropped;
    bool failed;
  };
  // No row sets both flags: a refusal drops the session and returns success, while an unclear
  // answer keeps it and returns an error. A 400 with code 1002 belongs to the second kind.
  const Case cases[] = {
      {"accepted", ss::Hour(R"({"identifier": "user-1"})"), false, false},
      {"401", fb::Json(401, ""), true, false},
      {"403", fb::Json(403, ""), true, false},
      {"credentials refused by code", fb::Json(401, R"({"code": 301001, "message": "bad"})"), true, false},
      {"other backend code", fb::Json(400, R"({"code": 1002, "message": "nope"})"), false, true},
      {"500: an outage keeps the session", fb::Json(500, ""), false, true},
      {"503", fb::Json(503, "busy"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ss::Stack s;
    testing::eventlog::EventLog events(s.bus, kSessionEvents);
    s.LogIn(s.SessionExpiringIn(2h));
    StoreCredentials(s);
    s.server.Reply("GET", ss::kUserPath, c.reply);
    auto r = s.sessions->AfterLogin(base::Background());
    // The error text is read only when there is an error, since a mismatch can also mean an
    // unexpected success.
    EXPECT_EQ(!r, c.failed) << (r ? "" : r.error().Text());
    EXPECT_EQ(StoredToken(s), c.dropped ? "" : "acc-token");
    EXPECT_EQ(StoredPassword(s), c.dropped ? "" : "p") << "the stored credentials go with the session";
    EXPECT_EQ(s.state.LoginStatus(), c.dropped ? core::LoginStatus::kNotLoggedIn : core::LoginStatus::kLoggedIn);
    s.sessions->WaitForEvents();
    // A kept session has not changed, so even a failed check emits nothing.
    EXPECT_EQ(events.TakeNames(), c.dropped ? kDropped : std::vector<event::Type>{});
    // Refresh logs this text only when the check ended without a verdict.
    EXPECT_EQ(s.log.Contains("error occurred"), c.failed) << s.log.Text();
  }
}

// A daemon starting while the backend is down: the stored session that has not expired logs its
// user in (the last one to log in, from the store) until the backend refuses it.
TEST(Refresh, StoredSessionCountsAsLoggedInAtStartUntilRefused) {
  ss::Stack s;
  testing::eventlog::EventLog events(s.bus, kSessionEvents);
  // The store stamps each user's last login with the time it stores the user.
  for (const std::string& id : {std::string("user-old"), ss::kUser}) {
    core::User u;
    u.Identifier = id;
    ASSERT_TRUE(s.store->StoreUser(base::Background(), u));
    // Puts a day between the two logins, which makes the second user the latest. With equal times
    // the first in the list would be picked.
    s.clock.Advance(24h);
  }
  // Stored after the clock has moved, so that the two hours count from the present time of the
  // test.
  ASSERT_TRUE(s.store->StoreSession(base::Background(), s.SessionExpiringIn(2h)));
  s.server.Reply("GET", ss::kUserPath, fb::Json(503, "down"));
  // The failed check ends AfterLaunch with an error, but the login status set before it stays.
  EXPECT_FALSE(s.sessions->AfterLaunch(base::Background()));
  EXPECT_EQ(s.state.LoginStatus(), core::LoginStatus::kLoggedIn);
  EXPECT_EQ(s.state.User().Identifier, ss::kUser);
  EXPECT_EQ(StoredToken(s), "acc-token");

  // The backend is back and refuses the session: it goes, and the user with it.
  s.server.Reply("GET", ss::kUserPath, fb::Json(401, ""));
  // No time has passed, yet the backend is asked again, because a failed check does not restart
  // the interval.
  s.sessions->OnDataUpdate(base::Background());
  EXPECT_EQ(s.state.LoginStatus(), core::LoginStatus::kNotLoggedIn);
  EXPECT_EQ(StoredToken(s), "");
  s.sessions->WaitForEvents();
  // Two events in all: the first pass left the session unchanged and added none.
  EXPECT_EQ(events.TakeNames(), kDropped);

  // An expired session counts for nothing, outage or not.
  ss::Stack expired;
  ASSERT_TRUE(expired.store->StoreSession(base::Background(), expired.SessionExpiringIn(-1h, -1h)));
  expired.server.Reply("GET", ss::kUserPath, fb::Json(503, "down"));
  // With both tokens expired, Refresh drops the session without asking for the user. AfterLaunch
  // then goes on to the services, and that outcome does not matter here.
  base::IgnoreError(expired.sessions->AfterLaunch(base::Background()), "the session is dropped either way");
  EXPECT_EQ(expired.state.LoginStatus(), core::LoginStatus::kNotLoggedIn);
}

TEST(Refresh, ChecksAtMostEveryFifteenMinutesButAlwaysAfterLogin) {
  ss::Stack s;
  // A day of validity keeps the session clear of the renewal margin for the 44 minutes the test
  // covers.
  s.LogIn(s.SessionExpiringIn(24h));
  auto ctx = base::Background();
  // Nothing has been checked yet, so the first pass always asks.
  s.sessions->OnDataUpdate(ctx);
  EXPECT_EQ(s.Count(ss::kUserPath), 1u);
  s.clock.Advance(14min);
  s.sessions->OnDataUpdate(ctx);
  EXPECT_EQ(s.Count(ss::kUserPath), 1u) << "checked 14 min ago";
  ASSERT_TRUE(s.sessions->AfterLogin(ctx));
  EXPECT_EQ(s.Count(ss::kUserPath), 2u) << "a login always checks";
  // Counted from the check after the login. At exactly 15 minutes the interval is over, which
  // brings the count to 3.
  s.clock.Advance(15min);
  s.sessions->OnDataUpdate(ctx);
  EXPECT_EQ(s.Count(ss::kUserPath), 3u);

  // A failed check is no check: the next pass asks again.
  s.server.Reply("GET", ss::kUserPath, fb::Json(500, ""));
  s.clock.Advance(15min);
  s.sessions->OnDataUpdate(ctx);
  // The clock stands still between these two calls. Both ask because neither check succeeded: 3 +
  // 2 = 5.
  s.sessions->OnDataUpdate(ctx);
  EXPECT_EQ(s.Count(ss::kUserPath), 5u);
  EXPECT_EQ(s.state.LoginStatus(), core::LoginStatus::kLoggedIn);
}

TEST(ForceLogout, DropsTheSessionWithoutSessionUpdated) {
  ss::Stack s;
  testing::eventlog::EventLog events(s.bus, kSessionEvents);
  s.LogIn(s.SessionExpiringIn(24h));
  // Credentials exist twice, in the shared state and in the store. A forced logout has to clear
  // both, and they are checked separately below.
  s.state.SetCredentials({"u", "p", s.clock.Now().Add(1h)});
  StoreCredentials(s);
  s.sessions->ForceLogout(base::Background());
  EXPECT_EQ(StoredToken(s), "");
  EXPECT_EQ(StoredPassword(s), "");
  EXPECT_EQ(s.state.LoginStatus(), core::LoginStatus::kNotLoggedIn);
  EXPECT_EQ(s.state.User().Identifier, "");
  EXPECT_EQ(s.state.Credentials().Username, "");
  // No wait is needed: ForceLogout emits directly, before it returns.
  auto got = events.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type(), event::kUserLoggedOut);
  ASSERT_EQ(got[0].Payload().size(), 1u);
  EXPECT_FALSE(std::get<core::LogoutPayload>(got[0].Payload()[0]).ByUser);

  // Nothing stored any more: still no failure.
  s.sessions->Forced2FALastMethodDisabled(base::Background());
  // The event goes out again although nobody was logged in any more.
  EXPECT_EQ(events.TakeNames(), std::vector<event::Type>{event::kUserLoggedOut});
}

TEST(PopulateContext, CarriesTheTokensAndTheKnownUser) {
  ss::Stack s;
  auto none = s.sessions->PopulateContext(base::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), core::ErrNoAuthToken));

  // Storing a session does not put a user into the shared state, so the context gets the tokens
  // but no user id.
  ASSERT_TRUE(s.store->StoreSession(base::Background(), s.SessionExpiringIn(1h)));
  auto without_user = s.sessions->PopulateContext(base::Background());
  ASSERT_TRUE(without_user);
  EXPECT_EQ(without_user->Value<std::string>(api::auth::KeyAccessToken), "acc-token");
  EXPECT_EQ(without_user->Value<std::string>(api::auth::KeyRenewToken), "ren-token");
  EXPECT_FALSE(without_user->Value<std::string>(core::KeyUserID));

  // LogIn also sets the user in the shared state, which is where PopulateContext takes the id
  // from.
  s.LogIn(s.SessionExpiringIn(1h));
  auto with_user = s.sessions->PopulateContext(base::Background());
  ASSERT_TRUE(with_user);
  EXPECT_EQ(with_user->Value<std::string>(core::KeyUserID), ss::kUser);
}

TEST(AfterLaunch, AnInactiveAccountIsAnnounced) {
  struct Case {
    const char* name;
    std::string services;
    bool inactive;
  };
  // The expected results need the stack's clock to lie between the two expiry dates. The last row
  // has a valid date but another service, which does not make the account active.
  const Case cases[] = {
      {"active", R"([{"expires_at": "Tue, 01 Jan 2030 00:00:00 GMT", "service": {"identifier": "vpn"}}])", false},
      {"expired", R"([{"expires_at": "Sat, 01 Jan 2000 00:00:00 GMT", "service": {"identifier": "vpn"}}])", true},
      {"no vpn service", R"([{"expires_at": "Tue, 01 Jan 2030 00:00:00 GMT", "service": {"identifier": "x"}}])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ss::Stack s;
    testing::eventlog::EventLog events(s.bus, kSessionEvents);
    s.LogIn(s.SessionExpiringIn(24h));
    s.server.Reply("GET", ss::kServicesPath, ss::Hour(c.services));
    ASSERT_TRUE(s.sessions->AfterLaunch(base::Background()));
    // One launch fetches the services once.
    EXPECT_EQ(s.Count(ss::kServicesPath), 1u);
    s.sessions->WaitForEvents();
    EXPECT_EQ(events.TakeNames(),
              c.inactive ? std::vector<event::Type>{event::kInactiveAccount} : std::vector<event::Type>{});
  }
}

// The check of the stored session may take minutes while the backend does not answer (its
// calls are repeated): at start the session counts before the check has ended.
TEST(AfterLaunch, StoredSessionCountsBeforeItsCheckEnds) {
  ss::Stack s;
  core::User u;
  u.Identifier = ss::kUser;
  // The user has to be in the store: with none there, the login status would not be set before the
  // check.
  ASSERT_TRUE(s.store->StoreUser(base::Background(), u));
  ASSERT_TRUE(s.store->StoreSession(base::Background(), s.SessionExpiringIn(2h)));
  base::Channel<bool> checking(1), release(1);
  // Holds the reply back so that the check stays open while the test looks at the state. The time
  // limit keeps a failed test from hanging.
  s.server.Respond("GET", ss::kUserPath, [&](const fb::Request&) {
    checking.TrySend(true);
    release.RecvFor(std::chrono::seconds(30));
    return ss::Hour(R"({"identifier": "user-1"})");
  });
  base::Result<void> launched;
  std::thread launch([&] { launched = s.sessions->AfterLaunch(base::Background()); });
  // An expectation, not an assertion: returning from here with the thread still joinable would end
  // the whole process.
  EXPECT_TRUE(checking.RecvFor(std::chrono::seconds(10)));
  EXPECT_EQ(s.state.LoginStatus(), core::LoginStatus::kLoggedIn);
  EXPECT_EQ(s.state.User().Identifier, ss::kUser);
  release.TrySend(true);
  // The result is written by the other thread and read only after this join, so it needs no lock.
  launch.join();
  EXPECT_TRUE(launched) << launched.error().Text();
  EXPECT_EQ(s.state.LoginStatus(), core::LoginStatus::kLoggedIn);
}

TEST(AfterLaunch, LoggedOutReportsTheMissingLogin) {
  ss::Stack s;
  auto r = s.sessions->AfterLaunch(base::Background());
  ASSERT_FALSE(r);
  // Refresh treats a missing session as an empty one and succeeds, so this error comes from the
  // services fetch after it, which fails without sending a request.
  EXPECT_TRUE(base::Is(r.error(), core::ErrNoAuthToken));
  EXPECT_TRUE(s.server.Requests().empty());
}

}  // namespace
}  // namespace appsessions
