#include "connectivity/connectivity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <future>
#include <thread>

#include "core/errors.h"
#include "store/store.h"
#include "testing/storefiles/store_files.h"
#include "testing/eventlog/eventlog.h"
#include "testing/logcapture/capture.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/renewservice/fake_renew_service.h"

namespace connectivity {
namespace {

using namespace std::chrono_literals;

// The executor's side as the supervisor sees it: each attempt is recorded, and by default ends
// (its context's error, then closed) when the supervisor cancels it.
class FakeExecutor final : public core::Connector {
 public:
  struct Attempt {
    base::Context ctx;
    core::Gateway gateway;
    core::ConnectRequest request;
    base::Channel<base::Error> done;
  };
  base::Channel<base::Error> Connect(const base::Context& ctx, core::ConnectRequest request) override {
    base::Channel<base::Error> done(1);
    std::optional<std::optional<base::Error>> scripted;
    {
      std::lock_guard lk(mu);
      if (!script.empty()) {
        scripted = script.front();
        script.pop_front();
      }
    }
    if (scripted) {
      if (*scripted) done.TrySend(**scripted);
      done.Close();
    } else if (fail_with) {
      done.TrySend(fail_with);
      done.Close();
    } else {
      ctx.OnDone([ctx, done] {
        done.TrySend(ctx.Err());
        done.Close();
      });
    }
    core::Gateway gateway = request.Gateway;
    attempts.Send(Attempt{ctx, std::move(gateway), std::move(request), done});
    return done;
  }
  base::Error fail_with;
  // The ends of the next attempts, in order, before fail_with applies: an error, or none for an
  // attempt that got no tunnel in time (closed without a value).
  std::mutex mu;
  std::deque<std::optional<base::Error>> script;
  base::Channel<Attempt> attempts{100};
};

class FakeNet final : public net::Interface {
 public:
  base::Result<bool> LocalNetworkIP4Private() override { return is_private.load(); }
  std::atomic<bool> is_private{true};
};

core::Gateway Gw(std::string id, std::string type = "shared") {
  core::Gateway g;
  g.Identifier = std::move(id);
  g.Type = std::move(type);
  return g;
}

class SupervisorTest : public ::testing::Test {
 public:
  SupervisorTest() {
    auto opened = store::NewLocalStorage(dir_.File("c.db"), logging::Nop());
    EXPECT_TRUE(opened);
    store_ = std::move(*opened);
    state_.SetUser(core::User{.Identifier = "u1"});
    state_.SetNetworkStatus(core::NetworkStatus{core::SSID("home"), core::kNetworkWifi, "wlan0", 3});
    renew_.gateways = {Gw("gw-a"), Gw("gw-b")};
    factory_ = std::make_unique<DefaultStrategyFactory>(state_, *store_, *store_, *store_, logging::Nop());
    picker_ = std::make_unique<ClosestGatewayPicker>(state_, *store_, renew_, logging::Nop());
  }
  ~SupervisorTest() override {
    if (svc_) svc_->Close();
    if (HasFailure()) std::cerr << logs_.Text();
  }

  void SetAutoConnect(core::AutoConnect v) {
    ASSERT_TRUE(store_->StoreUserSetting(base::Background(), "u1", core::AutoConnectSetting{v}));
  }
  // wait: for the idle wait (when the first loop ends) or for the first pass to listen.
  enum class Until { kIdle, kPass };
  void Start(Until until = Until::kIdle, bool logged_in = true) {
    if (logged_in) state_.SetLoginStatus(core::LoginStatus::kLoggedIn);
    svc_ = std::make_unique<Service>(root_, Service::Dependencies{
                                                .state = state_,
                                                .events = bus_,
                                                .connector = exec_,
                                                .strategies = *factory_,
                                                .gateway_picker = *picker_,
                                                .keys = *store_,
                                                .net = net_,
                                                .renew = renew_,
                                                .logger = logs_.Logger(),
                                                .clock = clock_,
                                                .on_idle = [this] { idle_.TrySend(true); },
                                                .on_pass = [this] { pass_.TrySend(true); },
                                            });
    if (until == Until::kIdle) {
      ASSERT_TRUE(WaitIdle());
    } else {
      ASSERT_TRUE(WaitPass());
    }
  }
  bool WaitIdle() { return idle_.RecvFor(10s).has_value(); }
  bool WaitPass() { return pass_.RecvFor(10s).has_value(); }
  std::optional<FakeExecutor::Attempt> NextAttempt() { return exec_.attempts.RecvFor(10s); }
  // The next attempt, moving the clock a second at a time through the pause before it (and the
  // watchdog's steps). A loop that ends instead (the supervisor idle again) or that arms no timer
  // gives none within about a second, not after the runner's timeout.
  std::optional<FakeExecutor::Attempt> NextAttemptThroughPause() {
    for (int step = 0; step < 200; ++step) {
      if (auto a = exec_.attempts.TryRecv()) return a;
      bool armed = false;
      for (int w = 0; w < 10 && !armed; ++w) {
        if (idle_.TryRecv()) {
          ADD_FAILURE() << "the loop ended instead";
          return std::nullopt;
        }
        armed = clock_.BlockUntil(1, 1s);
      }
      if (!armed) return exec_.attempts.TryRecv();
      clock_.Advance(1s);
      if (auto a = exec_.attempts.RecvFor(10ms)) return a;
    }
    return std::nullopt;
  }
  // No attempt follows: the bus has delivered everything and the supervisor is idle.
  void ExpectNoAttempt() {
    log_.Take();  // everything emitted so far has been dispatched
    EXPECT_FALSE(exec_.attempts.RecvFor(200ms));
  }

  ::testing::storefiles::TempDir dir_;
  std::unique_ptr<store::Local> store_;
  core::data::State state_;
  base::Context root_ = base::Background();
  event::Events bus_{base::Background(), logging::Nop()};
  testing::eventlog::EventLog log_{bus_, {event::kVpnFailed}};
  FakeExecutor exec_;
  FakeNet net_;
  testing::renewservice::FakeRenewService renew_;
  std::unique_ptr<DefaultStrategyFactory> factory_;
  std::unique_ptr<ClosestGatewayPicker> picker_;
  fakeclock::FakeClock clock_;
  testing::logcapture::Capture logs_;
  base::Channel<bool> idle_{100};
  base::Channel<bool> pass_{100};
  std::unique_ptr<Service> svc_;
};

TEST_F(SupervisorTest, ManualConnectAndDisconnect) {
  Start();
  svc_->Establish(Gw("gw-b"));
  auto a = NextAttempt();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->gateway.Identifier, "gw-b");
  EXPECT_EQ(a->request.Manual, true);
  EXPECT_EQ(a->request.Username, "eap-user");
  EXPECT_EQ(a->request.PrivateKey.View(), "");
  EXPECT_NE(a->request.Pass, 0u) << "the request names the pass it belongs to";
  EXPECT_TRUE(state_.IsVpnManual());
  EXPECT_TRUE(state_.ConnectionWanted());

  ASSERT_TRUE(svc_->Sever());
  EXPECT_FALSE(state_.IsVpnManual());
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(state_.ConnectionWanted()) << "a client's connect learns that it was called off";
  EXPECT_TRUE(a->ctx.Done());
  // Idle again: a second disconnect is taken and dropped there.
  EXPECT_TRUE(svc_->Sever());
  ExpectNoAttempt();
}

TEST_F(SupervisorTest, ManualGatewayGoneFallsBackToTheFirst) {
  Start();
  svc_->Establish(Gw("gw-deleted"));
  auto a = NextAttempt();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->gateway.Identifier, "gw-a");
  // Another gateway while connected: the connection is replaced.
  ASSERT_TRUE(WaitPass());
  svc_->Establish(Gw("gw-b"));
  auto b = NextAttempt();
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->ctx.Done());
  EXPECT_EQ(b->gateway.Identifier, "gw-b");
}

TEST_F(SupervisorTest, AutoConnectStrategies) {
  // Disabled: nothing connects, whatever happens.
  SetAutoConnect(core::AutoConnect::kDisabled);
  Start();
  bus_.Emit(event::kUserLoggedIn);
  ASSERT_TRUE(WaitIdle());
  ExpectNoAttempt();

  // On launch: only the first loop, then again after a restart request.
  SetAutoConnect(core::AutoConnect::kOnLaunch);
  bus_.Emit(event::kRestartConnectivity);
  auto a = NextAttempt();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->request.Manual, false);
  // A network change in the first loop reconnects.
  ASSERT_TRUE(WaitPass());
  bus_.Emit(event::kNetworkInterfaceChanged);
  auto b = NextAttempt();
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->ctx.Done());
  ASSERT_TRUE(svc_->Sever());
  ASSERT_TRUE(WaitIdle());
  // Later loops wait without connecting...
  bus_.Emit(event::kUserLoggedIn);
  ASSERT_TRUE(WaitPass());
  ExpectNoAttempt();
  ASSERT_TRUE(svc_->Sever());
  ASSERT_TRUE(WaitIdle());
  // ...until a restart request.
  bus_.Emit(event::kRestartConnectivity);
  ASSERT_TRUE(NextAttempt());
  ASSERT_TRUE(svc_->Sever());
}

TEST_F(SupervisorTest, UntrustedWifi) {
  SetAutoConnect(core::AutoConnect::kUntrustedWifi);
  ASSERT_TRUE(store_->StoreUserTrustedNetwork(base::Background(), "u1", core::SSID("home")));
  Start(Until::kPass);
  ExpectNoAttempt();  // on the trusted network

  state_.SetNetworkStatus(core::NetworkStatus{core::SSID("airport"), core::kNetworkWifi, "wlan0", 3});
  bus_.Emit(event::kWifiSSIDChanged);
  auto a = NextAttempt();
  ASSERT_TRUE(a);

  // The user disconnects: no automatic connection until the network changes.
  ASSERT_TRUE(svc_->Sever());
  ASSERT_TRUE(WaitIdle());
  bus_.Emit(event::kUserLoggedIn);
  ASSERT_TRUE(WaitPass());
  ExpectNoAttempt();
  bus_.Emit(event::kWifiSSIDChanged);
  auto b = NextAttempt();
  ASSERT_TRUE(b);
  // Back on the trusted network: the next pass decides against a connection.
  ASSERT_TRUE(WaitPass());
  state_.SetNetworkStatus(core::NetworkStatus{core::SSID("home"), core::kNetworkWifi, "wlan0", 3});
  bus_.Emit(event::kWifiSSIDChanged);
  b->done.Recv();
  ExpectNoAttempt();
}

TEST_F(SupervisorTest, PublicLocalNetworkStopsOnlyAutomaticPasses) {
  SetAutoConnect(core::AutoConnect::kOnLaunch);
  net_.is_private = false;
  Start();  // the automatic pass ends the loop
  ExpectNoAttempt();
  svc_->Establish(Gw("gw-a"));
  ASSERT_TRUE(NextAttempt());
}

TEST_F(SupervisorTest, LogoutEndsTheConnection) {
  Start();
  svc_->Establish(Gw("gw-a"));
  auto a = NextAttempt();
  ASSERT_TRUE(a);
  ASSERT_TRUE(WaitPass());
  state_.SetLoginStatus(core::LoginStatus::kNotLoggedIn);
  bus_.Emit(event::kUserLoggedOut);
  a->done.Recv();
  EXPECT_TRUE(a->ctx.Done());
  ASSERT_TRUE(WaitIdle());
  bus_.Emit(event::kWifiSSIDChanged);
  ASSERT_TRUE(WaitIdle());
  ExpectNoAttempt();
}

TEST_F(SupervisorTest, WatchdogEndsAManualAttemptStuckConnecting) {
  Start();
  state_.SetVPNStatus(core::VPNStatus::kConnecting);  // as the executor sets it
  svc_->Establish(Gw("gw-a"));
  auto a = NextAttempt();
  ASSERT_TRUE(a);
  for (int i = 0; i < 70; ++i) {
    EXPECT_FALSE(a->ctx.Done()) << "after " << i << "s";
    ASSERT_TRUE(clock_.BlockUntil(1));
    clock_.Advance(1s);
  }
  auto failed = log_.Next();  // emitted after the status is set
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Type(), event::kVpnFailed);
  EXPECT_TRUE(a->ctx.Done());
  EXPECT_EQ(state_.VPNStatus(), core::VPNStatus::kFailed);
  ASSERT_TRUE(WaitIdle());
}

TEST_F(SupervisorTest, FailedAttemptsBackOff) {
  exec_.fail_with = base::NewError("auth failed");
  SetAutoConnect(core::AutoConnect::kOnLaunch);
  Start(Until::kPass);
  ASSERT_TRUE(NextAttempt());
  // Each retry waits longer: the fake time until the next attempt, in quarter seconds. The
  // pause's timer is the supervisor's only one; time moves on only once it is known whether a
  // step ended the pause, so a slow attempt does not stretch the measure.
  auto pause = [&]() -> base::Duration {
    base::Duration waited{};
    for (int step = 0; step < 400; ++step) {
      if (!clock_.BlockUntil(1)) return waited;
      clock_.Advance(250ms);
      waited += 250ms;
      // Read in this order: the attempt goes out before the next pause is armed, so a timer
      // found pending with no attempt yet is still this pause's.
      const bool fired = clock_.Pending() == 0;
      if (exec_.attempts.TryRecv()) return waited;
      if (fired) {
        EXPECT_TRUE(NextAttempt());
        return waited;
      }
    }
    return waited;
  };
  std::vector<base::Duration> pauses;
  for (int i = 0; i < 4; ++i) {
    pauses.push_back(pause());
  }
  EXPECT_GE(pauses[0], 750ms);
  EXPECT_LE(pauses[0], 1250ms);
  for (size_t i = 1; i < pauses.size(); ++i) {
    EXPECT_GT(pauses[i], pauses[i - 1]) << i;
  }
  EXPECT_GE(pauses[3], 6s);
  // The user's disconnect ends the pauses at once.
  ASSERT_TRUE(svc_->Sever());
  ASSERT_TRUE(WaitIdle());
  ExpectNoAttempt();
}

// A start that fails, or a tunnel that does not come in time, is a failed attempt like any other
// for an automatic pass and for a manual connection that has been made already: tried again
// after a pause, until the user disconnects.
TEST_F(SupervisorTest, AttemptsThatCannotStartAreTriedAgain) {
  const base::Error lost = base::NewError("peer went away");
  struct Case {
    const char* name;
    bool manual;
    std::vector<std::optional<base::Error>> ends;
  };
  const Case cases[] = {
      {"automatic, the start fails", false, {core::ErrConnectionAttempt, core::ErrConnectionAttempt}},
      {"automatic, no tunnel in time", false, {std::nullopt, std::nullopt}},
      {"manual, the tunnel lost, then the start fails", true, {lost, core::ErrConnectionAttempt}},
      {"manual, the tunnel lost, then none in time", true, {lost, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(exec_.mu);
      exec_.script.assign(c.ends.begin(), c.ends.end());
    }
    if (c.manual) {
      SetAutoConnect(core::AutoConnect::kDisabled);
      Start();
      svc_->Establish(Gw("gw-a"));
    } else {
      SetAutoConnect(core::AutoConnect::kOnLaunch);
      Start(Until::kPass);
    }
    // Every scripted end is followed by another attempt; the last one holds.
    for (size_t i = 0; i <= c.ends.size(); ++i) {
      ASSERT_TRUE(NextAttemptThroughPause()) << "attempt " << i + 1 << "\n" << logs_.Text();
    }
    ASSERT_TRUE(svc_->Sever());
    ASSERT_TRUE(WaitIdle());
    ExpectNoAttempt();
    svc_->Close();
    svc_.reset();
  }
}

TEST_F(SupervisorTest, FinalRefusalsEndTheLoop) {
  for (const auto& err : {core::ErrNoProtocol, core::ErrInvalidGateway, core::ErrConnectionAttempt}) {
    SCOPED_TRACE(err.Text());
    exec_.fail_with = err;
    if (!svc_) Start();
    svc_->Establish(Gw("gw-a"));
    ASSERT_TRUE(NextAttempt());
    ASSERT_TRUE(WaitIdle());
    ExpectNoAttempt();
  }
  // The user's own connect that gets no tunnel in time ends with it too.
  {
    std::lock_guard lk(exec_.mu);
    exec_.script = {std::nullopt};
  }
  svc_->Establish(Gw("gw-a"));
  ASSERT_TRUE(NextAttempt());
  ASSERT_TRUE(WaitIdle());
  ExpectNoAttempt();
}

TEST_F(SupervisorTest, DisconnectDuringSetUpIsNotLost) {
  std::promise<void> in_setup;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  renew_.before_credentials = [&](const base::Context&, core::FetchOptions) {
    if (first.exchange(false)) {
      in_setup.set_value();
      released.wait();
    }
  };
  Start();
  std::thread user([&] { svc_->Establish(Gw("gw-a")); });
  in_setup.get_future().wait();
  user.join();
  auto sever = std::async(std::launch::async, [&] { return svc_->Sever(); });
  ASSERT_TRUE(clock_.BlockUntil(1));  // Sever is offering its request
  release.set_value();
  auto r = sever.get();
  EXPECT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(WaitIdle());
  ExpectNoAttempt();
}

// The renewal cache tags the changes a fetch finds with the pass number of its options. What the
// pass's own fetches found (fresh credentials, a gateway list that went stale at once) never
// restarts it; the same change found by anyone else (a push notification, a periodic refresh,
// another pass) does.
TEST_F(SupervisorTest, ChangesFoundByThePassItselfDoNotRestartIt) {
  const event::Type kinds[] = {event::kCredentialsUpdated, event::kGatewaysUpdated};
  std::atomic<bool> own{true};
  renew_.before_credentials = [&](const base::Context&, core::FetchOptions opts) {
    if (!own.exchange(false)) return;
    const uint64_t origin = opts.pass;
    EXPECT_NE(origin, 0u) << "the pass's fetch carries its number";
    for (const auto& kind : kinds) bus_.Emit(kind, {core::FetchPayload{.Origin = origin}});
  };
  Start();
  svc_->Establish(Gw("gw-a"));
  auto a = NextAttempt();
  ASSERT_TRUE(a);
  ExpectNoAttempt();
  EXPECT_FALSE(a->ctx.Done()) << logs_.Text();
  const uint64_t pass = a->request.Pass;

  struct Case {
    const char* name;
    event::Type kind;
    std::vector<event::Payload> payload;
  };
  const Case others[] = {
      {"push notification's credentials", event::kCredentialsUpdated, {core::FetchPayload{}}},
      {"untagged credentials", event::kCredentialsUpdated, {}},
      {"another pass's credentials", event::kCredentialsUpdated, {core::FetchPayload{.Origin = pass + 1000}}},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    bus_.Emit(c.kind, c.payload);
    auto next = NextAttempt();
    ASSERT_TRUE(next);
    EXPECT_TRUE(a->ctx.Done());
    a = next;
  }
  // A push notification's gateway list without the pass's gateway (the store has none): the
  // connection ends.
  bus_.Emit(event::kGatewaysUpdated, {core::FetchPayload{}});
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(a->ctx.Done());
}

TEST(GatewayChoice, PrivateFirstThenNearestUnlessAlwaysConnectTo) {
  ::testing::storefiles::TempDir dir;
  auto opened = store::NewLocalStorage(dir.File("g.db"), logging::Nop());
  ASSERT_TRUE(opened);
  auto& st = **opened;
  core::data::State state;
  state.SetUser(core::User{.Identifier = "u1"});
  testing::renewservice::FakeRenewService renew;
  auto located = [](std::string id, std::string type, float lat, float lon) {
    core::Gateway g = Gw(std::move(id), std::move(type));
    core::Server s;
    s.Address = "192.0.2.1";
    s.Location = core::Location{lat, lon};
    g.Servers = {s};
    return g;
  };
  // Reference point Berlin; "near" ~0 km, "far" Madrid ~1,900 km, "private" New York.
  renew.gateways = {located("far", "shared", 40.4f, -3.7f), located("near", "shared", 52.5f, 13.4f),
                    located("priv", "private", 40.7f, -74.0f)};
  renew.insights.Location = core::Location{52.52f, 13.40f};
  ClosestGatewayPicker picker(state, st, renew, logging::Nop());
  EXPECT_EQ(picker.Pick(base::Background(), 0)->Identifier, "priv");
  renew.gateways.pop_back();
  EXPECT_EQ(picker.Pick(base::Background(), 0)->Identifier, "near");
  // Unknown location: the backend's order.
  renew.insights.Location = core::Location{};
  EXPECT_EQ(picker.Pick(base::Background(), 0)->Identifier, "far");
  ASSERT_TRUE(st.StoreUserSetting(base::Background(), "u1", core::AlwaysConnectToSetting{"near"}));
  EXPECT_EQ(picker.Pick(base::Background(), 0)->Identifier, "near");
  renew.gateways.clear();
  EXPECT_EQ(picker.Pick(base::Background(), 0).error().Text(), "no gateways obtained");
}

// A backend that does not answer (its calls repeated for minutes) must not hold a connection up:
// without the location within the wait, the pick keeps the backend's order.
TEST(ClosestGatewayPicker, KeepsTheBackendsOrderWhenTheLocationDoesNotCome) {
  ::testing::storefiles::TempDir dir;
  auto opened = store::NewLocalStorage(dir.File("g.db"), logging::Nop());
  ASSERT_TRUE(opened);
  core::data::State state;
  state.SetUser(core::User{.Identifier = "u1"});
  testing::renewservice::FakeRenewService renew;
  renew.gateways = {Gw("first", "shared"), Gw("second", "shared")};
  base::Channel<bool> asked(1);
  renew.before_insights = [&](const base::Context& ctx) {
    asked.TrySend(true);
    ctx.Wait();
  };
  fakeclock::FakeClock clock;
  ClosestGatewayPicker picker(state, **opened, renew, logging::Nop(), clock);
  base::Result<core::Gateway> picked = base::Fail(base::NewError("not picked"));
  std::thread pick([&] { picked = picker.Pick(base::Background(), 0); });
  EXPECT_TRUE(asked.RecvFor(std::chrono::seconds(10)));
  clock.Advance(kInsightsWait);
  pick.join();
  ASSERT_TRUE(picked) << picked.error().Text();
  EXPECT_EQ(picked->Identifier, "first");
}

TEST(GatewaysUpdated, ReconnectsOnlyWhenTheServerChanged) {
  core::Server s;
  s.Address = "192.0.2.9";
  s.CustomDNS = {"10.0.0.1", "10.0.0.2"};
  struct Case {
    core::VPNProtocol proto;
    std::vector<std::string> dns;
    core::Servers servers;
    bool want;
  };
  core::Server moved = s;
  moved.Address = "192.0.2.10";
  const std::vector<Case> cases = {
      {core::kTarnWisp, {"10.0.0.1", "10.0.0.2"}, {s}, false},
      {core::kTarnWisp, {"10.0.0.2", "10.0.0.1"}, {s}, true},
      {core::kTarnWisp, {"10.0.0.1"}, {s}, true},
      {core::kTarnWisp, {"10.0.0.1", "10.0.0.2"}, {}, true},
      {core::kTarnWisp, {"10.0.0.1", "10.0.0.2"}, {moved}, true},
      {core::kOpenVPNUDP, {}, {s}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TarnwispDNSChanged("192.0.2.9", c.proto, c.dns, c.servers), c.want);
  }
}

// The auto-connect loop's states, one row per way out of each: every failed set-up ends the loop,
// a pass that must not connect only waits, and a pass ends either in the next pass or the end.
TEST(PassStates, EachSignalLeadsToItsNextState) {
  using S = PassState;
  using E = PassSignal;
  struct Row {
    S state;
    E signal;
    S next;
  };
  const std::vector<Row> rows = {
      {S::kCreateStrategy, E::kOk, S::kReadKeys},
      {S::kCreateStrategy, E::kError, S::kEnd},
      {S::kReadKeys, E::kOk, S::kDecide},
      {S::kReadKeys, E::kError, S::kEnd},
      {S::kDecide, E::kOk, S::kPickGateway},
      {S::kDecide, E::kSkip, S::kWait},
      {S::kPickGateway, E::kOk, S::kCheckNetwork},
      {S::kPickGateway, E::kError, S::kEnd},
      {S::kCheckNetwork, E::kOk, S::kNewRequest},
      {S::kCheckNetwork, E::kError, S::kEnd},
      {S::kNewRequest, E::kOk, S::kConnect},
      {S::kNewRequest, E::kError, S::kEnd},
      {S::kConnect, E::kOk, S::kWait},
      {S::kConnect, E::kDisconnect, S::kEnd},  // the user disconnected while the pass was set up
      {S::kWait, E::kUnchanged, S::kWait},
      {S::kWait, E::kReconnect, S::kEndPass},
      {S::kWait, E::kDisconnect, S::kEndPass},
      {S::kWait, E::kRetry, S::kFailed},
      {S::kFailed, E::kOk, S::kBackOff},
      {S::kBackOff, E::kUnchanged, S::kBackOff},
      {S::kBackOff, E::kReconnect, S::kEndPass},  // the pause ran out, or a reason to connect again
      {S::kBackOff, E::kDisconnect, S::kEndPass},
      {S::kEndPass, E::kPending, S::kAwaitTeardown},
      {S::kEndPass, E::kOk, S::kPassOver},
      {S::kAwaitTeardown, E::kPending, S::kAwaitTeardown},
      {S::kAwaitTeardown, E::kOk, S::kPassOver},
      {S::kPassOver, E::kReconnect, S::kCreateStrategy},
      {S::kPassOver, E::kDisconnect, S::kEnd},
      {S::kEnd, E::kOk, S::kDone},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "state " << static_cast<int>(r.state) << ", signal "
                                      << static_cast<int>(r.signal));
    EXPECT_EQ(NextPassState(r.state, r.signal), r.next);
  }
}

}  // namespace
}  // namespace connectivity
