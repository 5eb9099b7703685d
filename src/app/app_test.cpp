#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/errors.h"
#include "testing/eventlog/eventlog.h"
#include "testing/fakeappsessions/app_sessions.h"
#include "testing/fakeappsettings/app_settings.h"
#include "testing/fakeappversioning/app_versioning.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/fakedsp/dsp.h"
#include "testing/fakekillswitch/killswitch.h"
#include "testing/logcapture/capture.h"
#include "testing/faketarnwisp/tarnwisp.h"
#include "testing/renewservice/fake_renew_service.h"

namespace app {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Every service call, in order, with a way to wait for a count of one of them.
class Calls {
 public:
  void Add(const std::string& name) {
    if (on_call) on_call(name);
    std::lock_guard lk(mu_);
    calls_.push_back(name);
    cv_.notify_all();
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }
  size_t Count(const std::string& name) {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), name));
  }
  bool WaitFor(const std::string& name, size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s,
                        [&] { return std::count(calls_.begin(), calls_.end(), name) >= static_cast<long>(n); });
  }
  std::function<void(const std::string&)> on_call;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// The stored session as far as the launch reads it.
struct SessionStore final : core::Sessions {
  base::Result<void> DeleteSession(const base::Context&) override { return {}; }
  base::Result<core::Session> GetSession(const base::Context&) override { return core::Session{}; }
  base::Result<void> StoreSession(const base::Context&, const core::Session&) override { return {}; }
};

const std::vector<std::string> kAfterLogin = {"killswitch.AfterSuccessfulLogin", "tarnwisp.AfterUserLoggedIn",
                                              "dsp.AfterLogin"};
const std::vector<std::string> kLoggedOutPass = {"killswitch.StopTimedOutPortalVisits", "killswitch.OnDataUpdate",
                                                 "sessions.OnDataUpdate"};
const std::vector<std::string> kLoggedInPass = {"killswitch.StopTimedOutPortalVisits",
                                                "killswitch.OnDataUpdate",
                                                "renew.OnDataUpdate",
                                                "appversioning.OnDataUpdate",
                                                "dsp.OnDataUpdate",
                                                "dsp.Evaluate",
                                                "appsettings.OnDataUpdate",
                                                "tarnwisp.OnDataUpdate",
                                                "sessions.OnDataUpdate"};

class AppTest : public ::testing::Test {
 public:
  AppTest() {
    // The kill switch's calls of the cycles go to the record; its login step fails, which the
    // app logs and goes on.
    ks.on_call = [this](std::string_view method) {
      if (method == "AfterSuccessfulLogin" || method == "OnDataUpdate" || method == "StopTimedOutPortalVisits")
        calls.Add("killswitch." + std::string(method));
    };
    ks.Fail("AfterSuccessfulLogin", base::NewError("logged, does not stop the cycle"));
    renew.on_call = [this](std::string_view method) {
      if (method == "OnDataUpdate") calls.Add("renew.OnDataUpdate");
    };
    posture.on_call = [this](std::string_view method) {
      if (method == "AfterLogin" || method == "OnDataUpdate" || method == "Evaluate" || method == "Evaluate(manual)")
        calls.Add("dsp." + std::string(method));
    };
    versions.on_call = [this](std::string_view method) {
      if (method == "OnDataUpdate") calls.Add("appversioning.OnDataUpdate");
    };
    report.on_call = [this](std::string_view method) {
      if (method == "OnDataUpdate") calls.Add("appsettings.OnDataUpdate");
    };
    keys.on_call = [this](std::string_view method) {
      if (method == "AfterUserLoggedIn" || method == "OnDataUpdate") calls.Add("tarnwisp." + std::string(method));
    };
    sessions.on_call = [this](std::string_view method) {
      if (method == "OnDataUpdate" || method == "PopulateContext") calls.Add("sessions." + std::string(method));
    };
  }
  void Start(bool logged_in) {
    if (logged_in) state.SetLoginStatus(core::LoginStatus::kLoggedIn);
    app = Bootstrap(root, state, bus, session_store, sessions,
                    Options{.renew = renew,
                            .app_versioning = versions,
                            .settings_analytics = report,
                            .dsp = posture,
                            .kill_switch = ks,
                            .tarnwisp = keys,
                            .logger = logs.Logger(),
                            .cycle_retry = 60s,
                            .plugins = {},
                            .clock = clock,
                            .random = [](std::span<uint8_t> b) {
                              std::fill(b.begin(), b.end(), 0);
                              return base::Result<void>{};
                            }});
  }
  void TearDown() override {
    cancel();
    if (app) app->Close();
    app.reset();
  }
  // The calls of the data-update loop only.
  static std::vector<std::string> PassCalls(const std::vector<std::string>& all) {
    std::vector<std::string> out;
    for (const auto& c : all) {
      if (std::find(kAfterLogin.begin(), kAfterLogin.end(), c) == kAfterLogin.end() && c != "sessions.PopulateContext")
        out.push_back(c);
    }
    return out;
  }

  Calls calls;
  fakeclock::FakeClock clock;
  std::pair<base::Context, base::CancelFunc> root_cancel = base::WithCancel(base::Background());
  base::Context root = root_cancel.first;
  base::CancelFunc cancel = root_cancel.second;
  core::data::State state;
  event::Events bus{base::Background(), logging::Nop()};
  testing::eventlog::EventLog log{bus, {event::kUserLoggedIn}};
  testing::renewservice::FakeRenewService renew;
  testing::fakeappversioning::AppVersioning versions;
  testing::fakeappsettings::AppSettings report;
  testing::fakedsp::Dsp posture;
  testing::fakekillswitch::KillSwitch ks;
  testing::faketarnwisp::Keys keys;
  testing::fakeappsessions::AppSessions sessions;
  testing::logcapture::Capture logs;
  SessionStore session_store;
  std::unique_ptr<App> app;
};

TEST_F(AppTest, StoredSessionLogsInWithoutALoginRequest) {
  Start(true);
  ASSERT_TRUE(log.Next());
  ASSERT_TRUE(calls.WaitFor("dsp.AfterLogin", 1));
  auto all = calls.Take();
  std::vector<std::string> cycle;
  for (const auto& c : all) {
    if (c == "sessions.PopulateContext" || std::find(kAfterLogin.begin(), kAfterLogin.end(), c) != kAfterLogin.end())
      cycle.push_back(c);
  }
  EXPECT_THAT(cycle, ElementsAre("sessions.PopulateContext", "killswitch.AfterSuccessfulLogin",
                                 "tarnwisp.AfterUserLoggedIn", "dsp.AfterLogin"));
}

TEST_F(AppTest, SessionEventsEndTheCycle) {
  struct Case {
    const char* name;
    // What happens to the session while the cycle listens.
    std::function<void(AppTest&)> change;
    bool logs_out;
  };
  const std::vector<Case> cases = {
      {"token renewal", [](AppTest& t) { t.bus.Emit(event::kSessionUpdated); }, false},
      {"logout",
       [](AppTest& t) {
         t.state.SetLoginStatus(core::LoginStatus::kNotLoggedIn);
         t.bus.Emit(event::kSessionUpdated);
         t.bus.Emit(event::kUserLoggedOut);
       },
       true},
      {"forced logout",
       [](AppTest& t) {
         t.state.SetLoginStatus(core::LoginStatus::kNotLoggedIn);
         t.bus.Emit(event::kUserLoggedOut);
       },
       true},
  };
  Start(true);
  ASSERT_TRUE(log.Next());
  ASSERT_TRUE(calls.WaitFor("dsp.AfterLogin", 1));
  size_t logins = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*this);
    if (c.logs_out) {
      // The next cycle waits for a login: its poll timer joins the loop's wait.
      ASSERT_TRUE(clock.BlockUntil(2));
      EXPECT_FALSE(log.Next(0ms));
      state.SetLoginStatus(core::LoginStatus::kLoggedIn);
      bus.Emit(event::kUserLogin);
    }
    ASSERT_TRUE(log.Next()) << "no user_logged_in after the change";
    ++logins;
    ASSERT_TRUE(calls.WaitFor("dsp.AfterLogin", logins));
    EXPECT_EQ(calls.Count("killswitch.AfterSuccessfulLogin"), logins);
    EXPECT_EQ(calls.Count("tarnwisp.AfterUserLoggedIn"), logins);
  }
  // Exactly one login per change: an event left from a change would end the last cycle as soon
  // as it listens. Closing ends that cycle; the steps it ran until then are all recorded.
  app->Close();
  EXPECT_EQ(calls.Count("killswitch.AfterSuccessfulLogin"), logins);
  EXPECT_EQ(calls.Count("dsp.AfterLogin"), logins);
}

TEST_F(AppTest, SessionDroppedBeforeTheCycleListensEndsOnlyThatCycle) {
  // The session is dropped during the after-login steps, so both of its events are queued when
  // the cycle starts listening. Whichever the cycle takes, the next login runs the steps once.
  constexpr int kRounds = 8;
  std::atomic<bool> drop{false};
  calls.on_call = [&](const std::string& c) {
    if (c != "killswitch.AfterSuccessfulLogin" || !drop.exchange(false)) return;
    // The bus serves subscribers in the order they subscribed: once this later one has the
    // logout, the cycle's subscriptions have both events.
    auto dropped = bus.Subscribe(1, {event::kUserLoggedOut});
    state.SetLoginStatus(core::LoginStatus::kNotLoggedIn);
    bus.Emit(event::kSessionUpdated);
    bus.Emit(event::kUserLoggedOut);
    (void)dropped->Chan().Recv(root);
    dropped->Close();
  };
  Start(false);
  size_t logins = 0;
  auto login = [&] {
    ASSERT_TRUE(clock.BlockUntil(2));
    state.SetLoginStatus(core::LoginStatus::kLoggedIn);
    bus.Emit(event::kUserLogin);
    ASSERT_TRUE(log.Next());
    ++logins;
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    drop = true;
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_TRUE(calls.WaitFor("dsp.AfterLogin", logins));
    // A forced logout brings the cycle back to waiting for a login.
    state.SetLoginStatus(core::LoginStatus::kNotLoggedIn);
    bus.Emit(event::kUserLoggedOut);
  }
  ASSERT_NO_FATAL_FAILURE(login());
  ASSERT_TRUE(calls.WaitFor("dsp.AfterLogin", logins));
  // Closing ends the listening cycle; a stale event taken before the close would have run the
  // after-login steps once more.
  app->Close();
  EXPECT_EQ(calls.Count("killswitch.AfterSuccessfulLogin"), logins);
  EXPECT_EQ(calls.Count("dsp.AfterLogin"), logins);
}

TEST_F(AppTest, PassCallsOnlyTheLoggedOutStepsWithoutAUser) {
  Start(false);
  ASSERT_TRUE(calls.WaitFor("sessions.OnDataUpdate", 1));
  EXPECT_EQ(PassCalls(calls.Take()), kLoggedOutPass);
}

// A daemon that starts logged out has no session to check: that is said, not reported as a fault.
// Any other failure of the start's check is one.
TEST_F(AppTest, StartWithoutASessionIsNoError) {
  struct Case {
    base::Error err;
    logging::Severity want;
  };
  for (const Case& c : {Case{core::ErrNoAuthToken, logging::Severity::kInfo},
                        Case{base::NewError("backend down"), logging::Severity::kError}}) {
    sessions.after_launch_error = c.err;
    logs.Clear();
    Start(false);
    ASSERT_TRUE(calls.WaitFor("sessions.OnDataUpdate", 1));
    std::vector<testing::logcapture::Record> initialize;
    for (const auto& r : logs.Records()) {
      if (r.message.starts_with("initialize: ")) initialize.push_back(r);
    }
    ASSERT_EQ(initialize.size(), 1u) << c.err.Text();
    EXPECT_EQ(initialize[0].message, "initialize: " + c.err.Text());
    EXPECT_EQ(initialize[0].severity, c.want) << c.err.Text();
    cancel();
    app->Close();
    app.reset();
    calls.Take();
    std::tie(root, cancel) = base::WithCancel(base::Background());
  }
}

TEST_F(AppTest, PassesRunAMinuteApartAndAtOnceOnSystemUserChange) {
  Start(true);
  ASSERT_TRUE(calls.WaitFor("sessions.OnDataUpdate", 1));
  ASSERT_TRUE(calls.WaitFor("dsp.AfterLogin", 1));
  EXPECT_EQ(PassCalls(calls.Take()), kLoggedInPass);
  // The loop's wait is the only timer while the cycle listens.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(59s);
  EXPECT_EQ(calls.Count("sessions.OnDataUpdate"), 0u);
  clock.Advance(1s);
  ASSERT_TRUE(calls.WaitFor("sessions.OnDataUpdate", 1));
  EXPECT_EQ(PassCalls(calls.Take()), kLoggedInPass);

  ASSERT_TRUE(clock.BlockUntil(1));
  bus.Emit(event::kSystemUserChange);
  ASSERT_TRUE(calls.WaitFor("sessions.OnDataUpdate", 1));
}

TEST_F(AppTest, PassLongerThanTheMinuteIsFollowedAtOnce) {
  // The first pass takes 70 s of the clock's time.
  std::atomic<int> passes{0};
  calls.on_call = [&](const std::string& c) {
    if (c == "killswitch.StopTimedOutPortalVisits" && passes++ == 0) clock.Advance(70s);
  };
  Start(false);
  ASSERT_TRUE(calls.WaitFor("sessions.OnDataUpdate", 2));
}

TEST_F(AppTest, CloseReturnsWithinFiveSecondsWhileTheContextCannotBeBuilt) {
  sessions.populate_fails = true;
  Start(true);
  ASSERT_TRUE(calls.WaitFor("sessions.PopulateContext", 1));
  // The cycle waits 60 s before retrying, the loop a minute: two pending.
  ASSERT_TRUE(clock.BlockUntil(2));
  std::thread closer([&] { app->Close(); });
  ASSERT_TRUE(clock.BlockUntil(3));
  clock.Advance(5s);
  closer.join();
  EXPECT_EQ(calls.Count("sessions.PopulateContext"), 1u);
}

}  // namespace
}  // namespace app
