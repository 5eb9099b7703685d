#include "renew/renew.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "base/scope_guard.h"
#include "core/errors.h"
#include "errmap/errmap.h"
#include "httputil/middleware/ratelimit.h"
#include "httputil/middleware/transport.h"
#include "testing/eventlog/eventlog.h"
#include "testing/fakeappsessions/app_sessions.h"
#include "testing/servicestack/servicestack.h"

namespace renew {
namespace {

namespace fb = testing::fakebackend;
namespace ss = testing::servicestack;

using namespace std::chrono_literals;

const std::string kUser = ss::kUser;
using ss::kBundlesPath;
using ss::kCredentialsPath;
using ss::kCustomDNSPath;
using ss::kInsightsPath;
using ss::kServicesPath;
using ss::kSettingsPath;
using ss::kTBPath;
using ss::kUserPath;

// The stack's parts with a cache of the test's own over a session stand-in: the tokens of a
// logged-in session and the user identifier it was given.
class RenewTest : public ::testing::Test {
 protected:
  RenewTest() {
    sessions_.access_token = "acc-token";
    sessions_.user_id = kUser;
  }

  void LogIn() {
    s_.state.SetLoginStatus(core::LoginStatus::kLoggedIn);
    core::User u;
    u.Identifier = kUser;
    s_.state.SetUser(u);
  }

  size_t Count(const std::string& path) const { return s_.Count(path); }

  ss::Stack s_;
  fb::Backend& server_ = s_.server;
  fakeclock::FakeClock& clock_ = s_.clock;
  testing::logcapture::Capture& log_ = s_.log;
  std::unique_ptr<store::Local>& store_ = s_.store;
  core::data::State& state_ = s_.state;
  event::Events& bus_ = s_.bus;
  testing::fakeappsessions::AppSessions sessions_;
  std::unique_ptr<Service> svc_;

  Service& svc() {
    if (!svc_) {
      svc_ = std::make_unique<Service>(Dependencies{
          sessions_, s_.state, s_.bus, s_.log.Logger(), *s_.store, *s_.store, *s_.user_api, *s_.ip_api, *s_.store,
          *s_.settings_api, *s_.store, *s_.bundles_api, *s_.dns_api, *s_.store, *s_.tb_api, s_.clock, s_.store.get()});
    }
    return *svc_;
  }
};

template <typename T>
base::Error ErrOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// One resource as a test drives it.
struct Resource {
  const char* name;
  const char* path;  // the request that a backend fetch makes
  std::function<base::Error(Service&, const base::Context&, core::FetchOptions)> fetch;
  base::Duration lifetime;  // how long an answer stays fresh
};

const Resource kResources[] = {
    {"user", kUserPath,
     [](Service& s, const base::Context& c, core::FetchOptions f) { return ErrOf(s.FetchUser(c, f)); }, 1h},
    {"services", kServicesPath,
     [](Service& s, const base::Context& c, core::FetchOptions f) { return ErrOf(s.FetchUserServices(c, f)); }, 1h},
    {"credentials", kCredentialsPath,
     [](Service& s, const base::Context& c, core::FetchOptions f) { return ErrOf(s.FetchUserCredentials(c, f)); }, 24h},
    {"insights", kInsightsPath,
     [](Service& s, const base::Context& c, core::FetchOptions f) { return ErrOf(s.FetchIPInsights(c, f)); }, 1h},
    {"org settings", kSettingsPath,
     [](Service& s, const base::Context& c, core::FetchOptions f) { return ErrOf(s.FetchOrgSettings(c, f)); }, 1h},
    {"gateways", kBundlesPath,
     [](Service& s, const base::Context& c, core::FetchOptions f) { return ErrOf(s.FetchGateways(c, f)); }, 1h},
    {"tb servers", kTBPath,
     [](Service& s, const base::Context& c, core::FetchOptions f) { return ErrOf(s.FetchTBServers(c, f)); }, 1h},
};

TEST_F(RenewTest, NotLoggedInFailsWithoutARequest) {
  // Logged in without a user identifier still fails the per-user resources; the threat-blocking
  // list needs the login status only, and the user needs nothing.
  struct Case {
    const char* name;
    bool logged_in;
  };
  for (const Case& c : {Case{"logged out", false}, Case{"no user identifier", true}}) {
    SCOPED_TRACE(c.name);
    state_.SetLoginStatus(c.logged_in ? core::LoginStatus::kLoggedIn : core::LoginStatus::kNotLoggedIn);
    for (const auto& r : kResources) {
      SCOPED_TRACE(r.name);
      std::string_view name = r.name;
      if (name == "user" || (c.logged_in && name == "tb servers")) continue;
      base::Error err = r.fetch(svc(), base::Background(), {});
      EXPECT_TRUE(base::Is(err, core::ErrNoAuthToken)) << err.Text();
    }
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(RenewTest, ServesFreshCopiesAndFetchesStaleOrForcedOnes) {
  LogIn();
  for (const auto& r : kResources) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.fetch(svc(), base::Background(), {}));
    EXPECT_EQ(Count(r.path), 1u) << "nothing cached yet";
    ASSERT_FALSE(r.fetch(svc(), base::Background(), {}));
    EXPECT_EQ(Count(r.path), 1u) << "the cached copy is fresh";
    ASSERT_FALSE(r.fetch(svc(), base::Background(), {.force = true}));
    EXPECT_EQ(Count(r.path), 2u) << "forced";
  }
  clock_.Advance(1h + 1s);
  for (const auto& r : kResources) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.fetch(svc(), base::Background(), {}));
    EXPECT_EQ(Count(r.path), r.lifetime > 1h ? 2u : 3u) << "stale after its lifetime";
  }
}

TEST_F(RenewTest, WritesBackWhereTheCopiesLive) {
  LogIn();
  auto ctx = base::Background();
  ASSERT_TRUE(svc().FetchUser(ctx, {.force = true}));
  EXPECT_EQ(state_.User().Name, "Ann");
  EXPECT_EQ(store_->GetUserByID(ctx, kUser)->Name, "Ann");
  ASSERT_TRUE(svc().FetchUserCredentials(ctx, {.force = true}));
  EXPECT_EQ(state_.Credentials().Username, "u");
  EXPECT_TRUE(state_.Credentials().ExpiresAt.Equal(clock_.Now().Add(24h)));
  ASSERT_TRUE(svc().FetchUserServices(ctx, {.force = true}));
  EXPECT_TRUE(store_->GetServicesByUser(ctx, kUser)->AccountIsActive(clock_.Now()));
  ASSERT_TRUE(svc().FetchOrgSettings(ctx, {.force = true}));
  EXPECT_EQ(store_->GetOrgSettingsByUser(ctx, kUser)->Get("kill_switch").Value, "true");
  ASSERT_TRUE(svc().FetchTBServers(ctx, {.force = true}));
  ASSERT_EQ(store_->GetTBServers(ctx)->size(), 1u);
  ASSERT_TRUE(svc().FetchGateways(ctx, {.force = true}));
  EXPECT_EQ(store_->GetGatewaysByUser(ctx, kUser, "", "")->size(), 2u);
}

TEST_F(RenewTest, AnEmptyThreatBlockingListIsNeverFresh) {
  LogIn();
  server_.Reply("GET", kTBPath, ss::Hour("[]"));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(svc().FetchTBServers(base::Background(), {}));
    EXPECT_EQ(Count(kTBPath), static_cast<size_t>(i));
  }
}

TEST_F(RenewTest, ConcurrentCallersShareOneFetch) {
  LogIn();
  testing::eventlog::EventLog events(bus_, {event::kGatewaysUpdated});
  // The first bundle request fails, so the call waits 10 s on the clock before it asks again:
  // long enough for the others to join it.
  server_.Enqueue("GET", kBundlesPath, fb::Json(500, ""));
  const std::string key = UserKey(kUser, "gateways");
  base::Result<core::Gateways> results[3] = {base::Fail(base::Error()), base::Fail(base::Error()),
                                             base::Fail(base::Error())};
  std::thread first([&] { results[0] = svc().FetchGateways(base::Background(), {}); });
  ASSERT_TRUE(clock_.BlockUntil(1));
  // A forced caller joins the unforced call in flight and takes its answer.
  std::thread second([&] { results[1] = svc().FetchGateways(base::Background(), {.force = true}); });
  std::thread third([&] { results[2] = svc().FetchGateways(base::Background(), {}); });
  ASSERT_TRUE(svc().BlockUntilWaiting(key, 3));
  clock_.Advance(10s);
  first.join();
  second.join();
  third.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->size(), 2u);
  }
  EXPECT_EQ(Count(kBundlesPath), 2u) << "one failed and one good request, both of the one call";
  EXPECT_EQ(Count(kCustomDNSPath), 1u);
  EXPECT_EQ(events.TakeNames(), std::vector<event::Type>{event::kGatewaysUpdated});
  EXPECT_EQ(svc().Waiting(key), 0u);
}

TEST_F(RenewTest, AnAbandonedWaitReturnsAtOnceAndReleasesTheKey) {
  LogIn();
  server_.Enqueue("GET", kBundlesPath, fb::Json(500, ""));
  const std::string key = UserKey(kUser, "gateways");
  base::Result<core::Gateways> first_result = base::Fail(base::Error());
  std::thread first([&] { first_result = svc().FetchGateways(base::Background(), {.force = true}); });
  ASSERT_TRUE(clock_.BlockUntil(1));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<core::Gateways> joined = base::Fail(base::Error());
  std::thread joiner([&, c = ctx] { joined = svc().FetchGateways(c, {.force = true}); });
  ASSERT_TRUE(svc().BlockUntilWaiting(key, 2));
  cancel();
  joiner.join();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(base::Is(joined.error(), base::ErrCanceled));

  // The key was released: a new caller starts a call of its own while the first still waits.
  auto later = svc().FetchGateways(base::Background(), {.force = true});
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(Count(kBundlesPath), 2u);

  clock_.Advance(10s);
  first.join();
  ASSERT_TRUE(first_result) << first_result.error().Text();
  EXPECT_EQ(Count(kBundlesPath), 3u);
}

TEST_F(RenewTest, CredentialsUpdatedOnlyWhenTheyChanged) {
  LogIn();
  testing::eventlog::EventLog events(bus_, {event::kCredentialsUpdated});
  auto ctx = base::Background();
  struct Step {
    const char* name;
    const char* body;  // the backend's answer from this step on
    bool force;
    bool emitted;
  };
  const Step steps[] = {
      {"first fetch", R"({"username": "u", "password": "p"})", true, true},
      {"same again, forced", R"({"username": "u", "password": "p"})", true, false},
      {"fresh copy served", R"({"username": "u", "password": "p2"})", false, false},
      {"new password", R"({"username": "u", "password": "p2"})", true, true},
      {"new user name", R"({"username": "u2", "password": "p2"})", true, true},
  };
  uint64_t origin = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    server_.Reply("GET", kCredentialsPath, ss::Hour(s.body));
    // Each step fetches for another connection pass (none for the first); the event names it.
    ASSERT_TRUE(svc().FetchUserCredentials(ctx, {.force = s.force, .pass = origin}));
    auto got = events.Take();
    ASSERT_EQ(got.size(), s.emitted ? 1u : 0u);
    if (s.emitted) {
      ASSERT_EQ(got[0].Payload().size(), 1u);
      const auto* p = std::get_if<core::FetchPayload>(&got[0].Payload()[0]);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->Origin, origin);
    }
    ++origin;
  }
}

// A daemon that starts while the backend is out of reach has the credentials an earlier run
// fetched: from the store, while they have not expired. The store follows every refresh.
TEST_F(RenewTest, StoredCredentialsServeANewProcessWhileFresh) {
  LogIn();
  testing::eventlog::EventLog events(bus_, {event::kCredentialsUpdated});
  auto ctx = base::Background();
  auto restart = [&] {
    svc_.reset();
    state_.SetCredentials({});
  };
  ASSERT_TRUE(svc().FetchUserCredentials(ctx, {.force = true}));
  EXPECT_EQ(store_->GetCredentialsByUser(ctx, kUser)->Password, "p");
  EXPECT_EQ(events.Take().size(), 1u);

  restart();
  server_.Reply("GET", kCredentialsPath, fb::Json(503, "down"));
  auto kept = svc().FetchUserCredentials(ctx, {});
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->Username, "u");
  EXPECT_EQ(state_.Credentials().Password, "p") << "the stored copy is the State's again";
  EXPECT_EQ(Count(kCredentialsPath), 1u);

  // Back again: a refresh that brings the same credentials changes nothing, not even after
  // another restart; new ones replace the stored copy and are announced.
  server_.Reply("GET", kCredentialsPath, ss::Hour(R"({"username": "u", "password": "p"})"));
  restart();
  ASSERT_TRUE(svc().FetchUserCredentials(ctx, {.force = true}));
  EXPECT_TRUE(events.Take().empty());
  server_.Reply("GET", kCredentialsPath, ss::Hour(R"({"username": "u", "password": "p2"})"));
  ASSERT_TRUE(svc().FetchUserCredentials(ctx, {.force = true}));
  EXPECT_EQ(events.Take().size(), 1u);
  EXPECT_EQ(store_->GetCredentialsByUser(ctx, kUser)->Password, "p2");

  // An expired copy serves no one: the backend is asked, and its failure is the answer.
  restart();
  clock_.Advance(24h + 1s);
  server_.Reply("GET", kCredentialsPath, fb::Json(503, "down"));
  EXPECT_FALSE(svc().FetchUserCredentials(ctx, {}));
  EXPECT_TRUE(state_.Credentials().Password.empty());
  EXPECT_EQ(Count(kCredentialsPath), 4u);
}

// Stored copies past their expiry still serve a connection pass's unforced fetch while the
// backend fails or does not answer within kStoredCopyWait; a refusal is the answer, and a forced
// fetch or anyone else's gets the failure.
TEST_F(RenewTest, ExpiredStoredCopiesServeAConnectionThroughABackendOutage) {
  LogIn();
  auto ctx = base::Background();
  const core::FetchOptions pass{.pass = 7}, forced_pass{.force = true, .pass = 7};
  ASSERT_TRUE(svc().FetchOrgSettings(ctx, forced_pass));
  ASSERT_TRUE(svc().FetchTBServers(ctx, forced_pass));
  ASSERT_TRUE(svc().FetchGateways(ctx, forced_pass));
  clock_.Advance(1h + 1s);

  struct Case {
    const char* name;
    fb::Reply reply;
    bool served;
  };
  for (const Case& c : {Case{"server error", fb::Json(503, "down"), true}, Case{"refused", fb::Json(401, ""), false}}) {
    SCOPED_TRACE(c.name);
    server_.Reply("GET", kSettingsPath, c.reply);
    server_.Reply("GET", kTBPath, c.reply);
    auto settings = svc().FetchOrgSettings(ctx, pass);
    ASSERT_EQ(settings.has_value(), c.served);
    if (c.served) {
      EXPECT_EQ(settings->Get("kill_switch").Value, "true");
    }
    auto servers = svc().FetchTBServers(ctx, pass);
    ASSERT_EQ(servers.has_value(), c.served);
    if (c.served) {
      EXPECT_EQ(servers->at(0).Address, "9.9.9.9");
    }
    EXPECT_FALSE(svc().FetchOrgSettings(ctx, forced_pass)) << "a forced fetch wants the backend's answer";
    EXPECT_FALSE(svc().FetchOrgSettings(ctx, {})) << "not a connection pass";
  }
  EXPECT_TRUE(log_.Contains("the stored copy serves"));

  // The gateway calls are repeated after 10 s, 20 s and 40 s: the stored gateways do not wait
  // for that.
  server_.Reply("GET", kBundlesPath, fb::Json(503, "down"));
  server_.Reply("GET", kCustomDNSPath, fb::Json(503, "down"));
  base::Result<core::Gateways> gateways = base::Fail(base::Error());
  std::thread caller([&] { gateways = svc().FetchGateways(ctx, pass); });
  EXPECT_TRUE(clock_.BlockUntil(3)) << "the deadline and both calls' waits";
  clock_.Advance(kStoredCopyWait);
  caller.join();
  ASSERT_TRUE(gateways) << gateways.error().Text();
  EXPECT_EQ(gateways->size(), 2u);
}

// During an outage the data update's forced fetch repeats its failing calls for more than a
// minute; a connection pass that asks meanwhile does not join it, and gets the stored copy in
// kStoredCopyWait.
TEST_F(RenewTest, AConnectionPassNeverJoinsAnotherCallersFetch) {
  LogIn();
  const core::FetchOptions pass{.pass = 7};
  ASSERT_TRUE(svc().FetchGateways(base::Background(), {.force = true, .pass = 7}));
  clock_.Advance(1h + 1s);
  server_.Reply("GET", kBundlesPath, fb::Json(500, ""));
  server_.Reply("GET", kCustomDNSPath, fb::Json(500, ""));
  // The calls' keys written out: the update's, and the pass's own.
  const std::string shared = std::string(kUser) + "|gateways";
  const std::string own = shared + "|pass 7";

  // A check that fails returns early: both fetches end with their contexts and are joined, so the
  // failure is reported rather than aborting the binary through a joinable thread.
  base::Context update_ctx, pass_ctx;
  base::CancelFunc stop_update, stop_pass;
  std::tie(update_ctx, stop_update) = base::WithCancel(base::Background());
  std::tie(pass_ctx, stop_pass) = base::WithCancel(base::Background());
  std::thread updating, passing;
  base::ScopeGuard join([&] {
    stop_update();
    stop_pass();
    if (updating.joinable()) updating.join();
    if (passing.joinable()) passing.join();
  });

  base::Result<core::Gateways> update = base::Fail(base::Error());
  std::atomic<bool> update_done{false};
  updating = std::thread([&] {
    update = svc().FetchGateways(update_ctx, {.force = true});
    update_done = true;
  });
  ASSERT_TRUE(svc().BlockUntilWaiting(shared, 1));
  ASSERT_TRUE(clock_.BlockUntil(2)) << "both calls of the update wait to repeat";
  base::Result<core::Gateways> connecting = base::Fail(base::Error());
  passing = std::thread([&] { connecting = svc().FetchGateways(pass_ctx, pass); });
  ASSERT_TRUE(svc().BlockUntilWaiting(own, 1, 2s)) << "the pass has no call of its own";
  EXPECT_EQ(svc().Waiting(shared), 1u) << "the pass joined the update's call";
  ASSERT_TRUE(clock_.BlockUntil(5)) << "the pass's deadline and the waits of both fetches' calls";
  clock_.Advance(kStoredCopyWait);
  passing.join();
  ASSERT_TRUE(connecting) << connecting.error().Text();
  EXPECT_EQ(connecting->size(), 2u);
  // The update goes on with its repeats until they run out.
  for (int i = 0; i < 100 && !update_done; ++i) {
    if (clock_.BlockUntil(1, 2s)) clock_.Advance(10s);
  }
  ASSERT_TRUE(update_done) << "the update's repeats did not run out";
  updating.join();
  EXPECT_FALSE(update) << "the update wants the backend's answer";
}

// Whatever the resource, a connection pass's fetch is a call of its own: it never joins the call
// another caller has in flight (which keeps that caller's options and its failures).
TEST_F(RenewTest, EveryResourceGivesAConnectionPassACallOfItsOwn) {
  LogIn();
  // Every call stops where it takes the session's tokens until the gate opens (at most 10 s), so
  // the calls in flight can be counted there.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  sessions_.on_call = [&](std::string_view method) {
    if (method != "PopulateContext") return;
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return open; });
  };
  auto calls_reach = [&](int n, base::Duration limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return inside >= n; });
  };
  for (const auto& r : kResources) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard lk(mu);
      inside = 0;
      open = false;
    }
    base::Error other_err, pass_err;
    std::thread other([&] { other_err = r.fetch(svc(), base::Background(), {.force = true}); });
    const bool other_started = calls_reach(1, 10s);
    std::thread passing([&] { pass_err = r.fetch(svc(), base::Background(), {.force = true, .pass = 7}); });
    // Joined, the pass waits without a call of its own: the count stays at one.
    const bool pass_started = calls_reach(2, 5s);
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
    other.join();
    passing.join();
    EXPECT_TRUE(other_started);
    EXPECT_TRUE(pass_started) << "the pass joined the call in flight";
    EXPECT_FALSE(other_err) << other_err.Text();
    EXPECT_FALSE(pass_err) << pass_err.Text();
  }
}

// The connection pass's fetch finds no token of the rate limit before its wait for the backend
// runs out: the stored copy serves, and the log says that the request was never sent rather than
// that the backend did not answer.
TEST_F(RenewTest, ALimiterWaitThatRunsOutIsNotAnUnreachableBackend) {
  LogIn();
  auto ctx = base::Background();
  ASSERT_TRUE(svc().FetchOrgSettings(ctx, {.force = true, .pass = 7}));
  clock_.Advance(1h + 1s);
  const size_t asked = Count(kSettingsPath);

  // The settings client behind a drained bucket whose clock never moves: no token comes.
  namespace mw = httputil::middleware;
  fakeclock::FakeClock bucket_clock;
  auto bucket = std::make_shared<mw::TokenBucket>(mw::kSharedRate, 1, bucket_clock);
  ASSERT_TRUE(bucket->Wait(base::Background()));
  auto limited = std::make_shared<httputil::Client>(
      mw::NewRateLimiter(bucket, s_.http->Transport(), logging::Nop(), bucket_clock), 10s);
  auto settings_api = api::client::settings::NewTransform(api::client::settings::NewErrorHandling(
      api::client::settings::NewRemote(server_.URL(), limited, logging::Nop(), &clock_), errmap::ErrorCodes));
  Service limited_svc(Dependencies{sessions_, s_.state, s_.bus, s_.log.Logger(), *s_.store, *s_.store, *s_.user_api,
                                   *s_.ip_api, *s_.store, *settings_api, *s_.store, *s_.bundles_api, *s_.dns_api,
                                   *s_.store, *s_.tb_api, s_.clock, s_.store.get()});

  base::Result<core::OrgSettings> settings = base::Fail(base::Error());
  std::thread caller([&] { settings = limited_svc.FetchOrgSettings(ctx, {.pass = 7}); });
  EXPECT_TRUE(clock_.BlockUntil(1)) << "the wait for the backend";
  clock_.Advance(kStoredCopyWait);
  caller.join();
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_EQ(settings->Get("kill_switch").Value, "true");
  EXPECT_EQ(Count(kSettingsPath), asked) << "the request reached the backend";
  EXPECT_TRUE(
      log_.Contains("backend not asked: the request was not sent in time because of the rate limit, the "
                    "stored copy serves: "));
  EXPECT_FALSE(log_.Contains("backend unreachable"));
}

TEST_F(RenewTest, GatewaysUpdatedOnlyAfterTheyWereStored) {
  LogIn();
  testing::eventlog::EventLog events(bus_, {event::kGatewaysUpdated});
  ASSERT_TRUE(svc().FetchGateways(base::Background(), {.force = true}));
  EXPECT_EQ(events.TakeNames().size(), 1u);

  // The session names another user than the State: the store refuses the gateways.
  sessions_.user_id = "user-2";
  auto r = svc().FetchGateways(base::Background(), {.force = true});
  ASSERT_TRUE(r) << "a store failure does not change the answer";
  EXPECT_TRUE(events.TakeNames().empty());
  bool logged = false;
  for (const auto& rec : log_.Records()) {
    if (rec.message.find("unexpected user id") == std::string::npos) continue;
    logged = true;
    EXPECT_EQ(rec.fields.at("procedure"), "store");
    EXPECT_EQ(rec.fields.at("resource"), "gateways");
  }
  EXPECT_TRUE(logged) << log_.Text();
}

TEST_F(RenewTest, CustomDNSReachesOnlyPrivateGateways) {
  LogIn();
  auto gateways = svc().FetchGateways(base::Background(), {.force = true});
  ASSERT_TRUE(gateways);
  ASSERT_EQ(gateways->size(), 2u);
  for (const auto& g : *gateways) {
    SCOPED_TRACE(g.Name);
    ASSERT_EQ(g.Servers.size(), 1u);
    if (g.Type == core::kGatewayPrivate) {
      EXPECT_EQ(g.Servers[0].CustomDNS, (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
    } else {
      EXPECT_TRUE(g.Servers[0].CustomDNS.empty());
    }
  }
}

TEST_F(RenewTest, GivesUpOnCustomDNSAfterThreeCallsAndSeventySeconds) {
  LogIn();
  server_.Reply("GET", kCustomDNSPath, fb::Json(500, ""));
  base::Result<core::Gateways> result = base::Fail(base::Error());
  std::thread caller([&] { result = svc().FetchGateways(base::Background(), {.force = true}); });
  for (auto wait : {10s, 20s, 40s}) {
    ASSERT_TRUE(clock_.BlockUntil(1));
    clock_.Advance(wait);
  }
  caller.join();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->size(), 2u);
  for (const auto& g : *result) EXPECT_TRUE(g.Servers[0].CustomDNS.empty());
  EXPECT_EQ(Count(kCustomDNSPath), 3u);
  EXPECT_EQ(Count(kBundlesPath), 1u);
  EXPECT_TRUE(log_.Contains("giving up on custom DNS: 500")) << log_.Text();
}

TEST_F(RenewTest, OnDataUpdateForcesWhatRestedLongEnough) {
  LogIn();
  server_.Reply("GET", kTBPath, fb::Json(500, ""));
  svc().OnDataUpdate(base::Background());
  for (const auto& r : kResources) EXPECT_EQ(Count(r.path), 1u) << r.name;
  EXPECT_TRUE(log_.Contains("500")) << log_.Text();
  bool logged = false;
  for (const auto& rec : log_.Records()) {
    if (rec.fields.count("resource") && rec.fields.at("resource") == "tb_servers") {
      logged = rec.fields.at("procedure") == "on_data_update";
    }
  }
  EXPECT_TRUE(logged) << log_.Text();

  // Within the hour nothing is fetched again, the failed resource included.
  clock_.Advance(1h);
  svc().OnDataUpdate(base::Background());
  for (const auto& r : kResources) EXPECT_EQ(Count(r.path), 1u) << r.name;

  clock_.Advance(1s);
  svc().OnDataUpdate(base::Background());
  for (const auto& r : kResources) EXPECT_EQ(Count(r.path), r.lifetime > 1h ? 1u : 2u) << r.name;
}

TEST_F(RenewTest, OnDataUpdateIsQuietOnceItsContextEnded) {
  LogIn();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  svc().OnDataUpdate(ctx);
  for (const auto& rec : log_.Records()) {
    EXPECT_FALSE(rec.fields.count("procedure") && rec.fields.at("procedure") == "on_data_update") << rec.message;
  }
}

TEST_F(RenewTest, AfterLoginFetchesUserAndServicesUnforcedAndTheRestForced) {
  LogIn();
  // Everything fresh: only the forced steps go to the backend.
  auto ctx = base::Background();
  for (const auto& r : kResources) ASSERT_FALSE(r.fetch(svc(), ctx, {.force = true})) << r.name;
  server_.Reply("GET", kInsightsPath, fb::Json(500, ""));
  svc().AfterLogin();
  EXPECT_EQ(Count(kUserPath), 1u);
  EXPECT_EQ(Count(kServicesPath), 1u);
  for (const char* path : {kCredentialsPath, kInsightsPath, kSettingsPath, kBundlesPath, kTBPath}) {
    EXPECT_EQ(Count(path), 2u) << path;
  }
  bool logged = false;
  for (const auto& rec : log_.Records()) {
    if (rec.fields.count("resource") && rec.fields.at("resource") == "ip_insights") {
      logged = rec.fields.at("procedure") == "after_login";
    }
  }
  EXPECT_TRUE(logged) << log_.Text();
}

TEST_F(RenewTest, AfterLoginGivesEachStepAMinute) {
  LogIn();
  server_.Reply("GET", kCustomDNSPath, fb::Json(500, ""));
  std::thread login([&] { svc().AfterLogin(); });
  // The gateway step: its deadline and the custom-DNS task's wait.
  for (auto wait : {10s, 20s, 30s}) {
    ASSERT_TRUE(clock_.BlockUntil(2));
    clock_.Advance(wait);
  }
  login.join();
  EXPECT_TRUE(store_->GetGatewaysByUser(base::Background(), kUser, "", "")->empty()) << "nothing stored";
  EXPECT_EQ(Count(kTBPath), 1u) << "the next step still ran";
  bool logged = false;
  for (const auto& rec : log_.Records()) {
    if (rec.fields.count("resource") && rec.fields.at("resource") == "gateways" &&
        rec.fields.at("procedure") == "after_login") {
      logged = rec.message.find("context") != std::string::npos;
    }
  }
  EXPECT_TRUE(logged) << log_.Text();
}

TEST(MergeInsights, KeepsWhatTheBackendCannotKnow) {
  const base::Time later = base::Time::FromUnix(1800000000);
  core::IPInsights berlin;
  berlin.IP = "192.0.2.1";
  berlin.City = "Berlin";
  berlin.Location = {52.52f, 13.40f};
  core::IPInsights potsdam = berlin;  // about 27 km away
  potsdam.IP = "192.0.2.2";
  potsdam.City = "Potsdam";
  potsdam.Location = {52.39f, 13.06f};
  potsdam.ExpiresAt = later;
  core::IPInsights madrid = potsdam;  // about 1870 km away
  madrid.City = "Madrid";
  madrid.Location = {40.42f, -3.70f};
  core::IPInsights protected_answer = madrid;
  protected_answer.Protected = true;

  struct Case {
    const char* name;
    core::IPInsights old;
    core::IPInsights fresh;
    core::VPNStatus status;
    std::string want_ip;
    core::Location want_location;
  };
  const Case cases[] = {
      {"near move keeps the coordinates", berlin, potsdam, core::VPNStatus::kNotConnected, "192.0.2.2",
       berlin.Location},
      {"far move takes the new ones", berlin, madrid, core::VPNStatus::kNotConnected, "192.0.2.2", madrid.Location},
      {"unknown old location", core::IPInsights{}, potsdam, core::VPNStatus::kNotConnected, "192.0.2.2",
       potsdam.Location},
      {"connected: only the expiry", berlin, madrid, core::VPNStatus::kConnected, "192.0.2.1", berlin.Location},
      {"protected: only the expiry", berlin, protected_answer, core::VPNStatus::kNotConnected, "192.0.2.1",
       berlin.Location},
      {"connected, nothing known yet", core::IPInsights{}, madrid, core::VPNStatus::kConnected, "", core::Location{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::IPInsights got = MergeInsights(c.old, c.fresh, c.status);
    EXPECT_EQ(got.IP, c.want_ip);
    EXPECT_EQ(got.Location.Lat, c.want_location.Lat);
    EXPECT_EQ(got.Location.Lon, c.want_location.Lon);
    EXPECT_TRUE(got.ExpiresAt.Equal(later));
  }
}

}  // namespace
}  // namespace renew
