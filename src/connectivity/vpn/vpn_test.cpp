/*
 * Exercises the VPN executor, the protocol, server and DNS pickers, and the intent state table.
 * Executor tests join a real store, state and event bus to scripted drivers and to fakes for keys,
 * kill switch, routes and clock. A typical one calls Connect, waits for the driver's start on a
 * channel, feeds driver events or cancels the context, and then reads the result channel until it
 * closes. That order matters because the connection runs on after Connect returns: only the closed
 * channel shows that events, status and counters are final. Picker and state-table tests call
 * their subjects directly.
 */
#include "connectivity/vpn/vpn.h"
#include "vpndri/tarnwisp/tarnwisplib/tarnwisplib.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "api/httpext/httpext.h"
#include "core/errors.h"
#include "event/event.h"
#include "store/store.h"
#include "testing/storefiles/store_files.h"
#include "testing/eventlog/eventlog.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/fakekillswitch/killswitch.h"
#include "testing/renewservice/fake_renew_service.h"
#include "testing/faketarnwisp/tarnwisp.h"

namespace connectivity::vpn {
namespace {

using namespace std::chrono_literals;

// A driver the test scripts: it records each start and the test feeds its event channel.
class ScriptedDriver final : public vpndri::Driver {
 public:
  // The count separates a driver that was unloaded or stopped (one Close) from one that was merely
  // disconnected (none).
  base::Result<void> Close() override {
    ++closes;
    return {};
  }
  // before_connect runs first, so a test can cancel the context in the middle of a start and still
  // have connect_error returned afterwards. Each successful start makes a new channel, which keeps
  // unread events of an earlier connection out of the next one. The channel is assigned before the
  // start is announced, so a test that has received from started may send on chan.
  base::Result<vpndri::EventChannel> Connect(const base::Context&, const core::ConnectRequest& p) override {
    if (before_connect) before_connect();
    if (connect_error) return base::Fail(connect_error);
    chan = vpndri::NewEventChannel();
    started.Send(p);
    return chan;
  }
  // TrySend keeps the teardown from blocking in tests that do not read disconnected. A scripted
  // error returns before any Down is sent; otherwise that Down is the event that ends the
  // executor's drain.
  base::Result<void> Disconnect() override {
    ++disconnects;
    disconnected.TrySend(true);
    if (disconnect_error) return base::Fail(disconnect_error);
    if (final_down) chan.Send(vpndri::Event{vpndri::EventTypeDown, nullptr});
    return {};
  }

  base::Error connect_error;
  base::Error disconnect_error;
  std::function<void()> before_connect;
  // Set to false, this makes a driver that accepts Disconnect but does not report Down, so a drain
  // can end only through its deadline.
  bool final_down = true;
  vpndri::EventChannel chan = vpndri::NewEventChannel();
  // Capacity for ten lets Connect announce a start before the test gets round to receiving it.
  base::Channel<core::ConnectRequest> started{10};
  base::Channel<bool> disconnected{10};
  std::atomic<int> closes{0}, disconnects{0};
};

// Models the route as one flag: Has reports it, Add sets it, Del clears it, and the counters keep
// what the flag alone would lose. As the flag starts out true, the first Up finds the route in
// place and adds nothing. The members are atomic because the executor changes them while a test
// may be reading.
class FakeRouteOps final : public ipv6::RouteOps {
 public:
  base::Result<bool> Has() override { return present.load(); }
  base::Result<netctl::Route> Build() override { return netctl::Route{}; }
  base::Result<void> Add(const netctl::Route&) override {
    present = true;
    ++adds;
    return {};
  }
  base::Result<void> Del(const netctl::Route&) override {
    present = false;
    ++dels;
    return {};
  }
  std::atomic<bool> present{true};  // added by the start-up
  std::atomic<int> adds{0}, dels{0};
};

// err wins over proto, so a test that has set it must clear it before a later attempt can get past
// the protocol choice.
struct FixedProtocol final : core::ProtocolPicker {
  base::Result<core::VPNProtocol> Pick(const base::Context&, const core::Gateway&) override {
    if (err) return base::Fail(err);
    return proto;
  }
  core::VPNProtocol proto = core::kOpenVPNUDP;
  base::Error err;
};
// The protocol argument is ignored, so a server marked openvpn_udp also serves an attempt over
// TarnWisp. Only an empty server list makes it fail.
struct FirstServer final : core::ServerPicker {
  base::Result<core::Server> Pick(const core::Gateway& g, const core::VPNProtocol&) override {
    if (g.Servers.empty()) return base::Fail(base::NewError("no valid servers in gateway"));
    return g.Servers.front();
  }
};
// Connect asks on the caller's thread: the test reads what was asked once Connect returned.
struct FixedDNS final : core::DNSPicker {
  base::Result<std::vector<std::string>> Pick(const base::Context&, const core::Server& server,
                                              uint64_t pass) override {
    asked.push_back({server.Address, pass});
    return dns;
  }
  // Left empty by default, which reaches the driver as an empty DNSServers list.
  std::vector<std::string> dns;
  std::vector<std::pair<std::string, uint64_t>> asked;  // the server's address and the pass
};

// One server is enough for the executor tests, since FirstServer takes the front one. The address
// and the public key are compared literally in the tests, so a change here has to be made there
// too.
core::Gateway TestGateway() {
  core::Gateway g;
  g.Identifier = "gw-1";
  g.Name = "Frankfurt";
  g.Type = "shared";
  core::Server s;
  s.Address = "203.0.113.7";
  s.Technology = core::Technology("openvpn_udp");
  s.PublicKey = "c2VydmVy";
  s.TarnWispLocalIP = "10.7.0.2";
  g.Servers = {s};
  return g;
}

// Owns everything the executor refers to. Members are destroyed in reverse order of declaration,
// so vpn_ has to stay after the state, store, bus and fakes, and store_ after the directory that
// holds its file.
class ExecutorTest : public ::testing::Test {
 public:
  ExecutorTest() {
    // What the kill switch sees when asked to rebuild: the status and the server it opens.
    ks_.on_call = [this](std::string_view method) {
      // Other kill switch calls are left out, so Seen() holds one entry per rebuild.
      if (method != "OnDataUpdate") return;
      std::lock_guard lk(seen_mu_);
      seen_.push_back(std::to_string(static_cast<int>(state_.VPNStatus())) + " " + state_.PeerInfo().Address);
    };
    auto opened = store::NewLocalStorage(dir_.File("s.db"), logging::Nop());
    EXPECT_TRUE(opened);
    store_ = std::move(*opened);
    state_.SetUser(core::User{.Identifier = "u1"});
    state_.SetNetworkStatus(core::NetworkStatus{core::SSID("home"), core::kNetworkWifi, "wlan0", 3});
    registry_.Register(core::kOpenVPNUDP, udp_);
    registry_.Register(core::kTarnWisp, wg_);
    // The fake writes the new pair to the store instead of returning it, so a driver that receives
    // "fresh-private" proves that the executor reads the store again after preparing. The captured
    // raw pointer stays valid because store_ is declared before keys_ and so outlives it.
    keys_.on_prepare = [store = store_.get()](const base::Context& ctx) {
      return store->StoreUserTarnWispKeypair(ctx, "u1", core::TarnWispKeypair{"pub", "fresh-private"});
    };
    // The same store serves both as connection history and as the source of the keys.
    vpn_ = std::make_unique<VPN>(VPN::Dependencies{
        .state = state_,
        .events = bus_,
        .registry = registry_,
        .server_picker = servers_,
        .protocol_picker = protocol_,
        .dns_picker = dns_,
        .connections = *store_,
        .keys = *store_,
        .tarnwisp = keys_,
        .kill_switch = ks_,
        .blackhole_ops = routes_,
        .logger = logging::Nop(),
        .clock = clock_,
    });
  }
  // Ends the executor while the callbacks, fakes and store it uses are still alive.
  ~ExecutorTest() override { vpn_.reset(); }

  // The supervisor's part of a request; key: the tunnel key it read.
  static core::ConnectRequest Request(const core::Gateway& g = TestGateway(), bool manual = false,
                                      std::string_view key = "supervisor-key") {
    // An empty key stands for a supervisor that read none; a TarnWisp attempt then has to prepare
    // one or fall back on a stored pair.
    core::ConnectRequest r;
    r.Gateway = g;
    r.Manual = manual;
    r.Username = "eap-user";
    r.Password = base::SecureString("eap-pass");
    r.PrivateKey = base::SecureString(key);
    return r;
  }

  ::testing::storefiles::TempDir dir_;
  std::unique_ptr<store::Local> store_;
  core::data::State state_;
  event::Events bus_{base::Background(), logging::Nop()};
  // Only these five types are collected, so an expected list has to name the complete sequence of
  // connection events and nothing else.
  testing::eventlog::EventLog log_{bus_,
                                   {event::kVpnConnecting, event::kVpnConnected, event::kVpnFailed,
                                    event::kVpnDisconnecting, event::kVpnDisconnected}};
  vpndri::Registry registry_;
  std::shared_ptr<ScriptedDriver> udp_ = std::make_shared<ScriptedDriver>();
  std::shared_ptr<ScriptedDriver> wg_ = std::make_shared<ScriptedDriver>();
  FixedProtocol protocol_;
  FirstServer servers_;
  FixedDNS dns_;
  testing::faketarnwisp::Keys keys_;
  testing::fakekillswitch::KillSwitch ks_;
  std::mutex seen_mu_;
  std::vector<std::string> seen_;
  std::vector<std::string> Seen() {
    std::lock_guard lk(seen_mu_);
    return seen_;
  }
  std::shared_ptr<FakeRouteOps> routes_ = std::make_shared<FakeRouteOps>();
  fakeclock::FakeClock clock_;
  std::unique_ptr<VPN> vpn_;
};

// Everything the result channel yields: its one error (or none) once it is closed.
std::optional<std::string> Result(base::Channel<base::Error>& done) {
  // Recv blocks until an error arrives or the channel closes, so returning from here also means
  // that the attempt is over. A channel closed without an error gives nullopt, as the 50s timeout
  // does.
  std::optional<std::string> err;
  while (auto e = done.Recv()) err = e->Text();
  return err;
}

// The five endings run one after another on the same executor, so each row also shows that the
// previous one left nothing behind that disturbs a new connection. The route and history counts
// after the loop are sums over all rows.
TEST_F(ExecutorTest, OutcomesSetStatusesEventsAndResult) {
  struct Case {
    const char* name;
    std::function<void(ExecutorTest&, base::CancelFunc&)> drive;  // after the driver started
    // What is still in the log once drive has returned; events that drive takes out itself with
    // Next() are not listed.
    std::vector<event::Type> events;
    core::VPNStatus final_status;
    std::optional<std::string> result;
    // The Manual flag of the last event. The requests are sent with Manual false, so true can only
    // come from the way the connection ended: a cancel counts as manual, a failure does not.
    bool manual_on_disconnect = false;
  };
  const std::vector<Case> cases = {
      {"down before up",
       [](ExecutorTest& t, base::CancelFunc&) { t.udp_->chan.Send(vpndri::Down("auth failed")); },
       {event::kVpnConnecting, event::kVpnFailed, event::kVpnDisconnecting, event::kVpnDisconnected},
       core::VPNStatus::kFailed,
       "auth failed"},
      {"no event within 50s",
       [](ExecutorTest& t, base::CancelFunc&) {
         // Advancing is useful only once the executor waits on the clock; moved earlier, the 50
         // seconds would pass before its timer exists and the test would hang.
         ASSERT_TRUE(t.clock_.BlockUntil(1));
         t.clock_.Advance(50s);
       },
       {event::kVpnConnecting, event::kVpnFailed, event::kVpnDisconnecting, event::kVpnDisconnected},
       core::VPNStatus::kFailed,
       std::nullopt},
      {"cancelled before up",
       [](ExecutorTest&, base::CancelFunc& cancel) { cancel(); },
       {event::kVpnConnecting, event::kVpnDisconnecting, event::kVpnDisconnected},
       core::VPNStatus::kDisconnected,
       "context canceled",
       true},
      {"up then cancelled",
       [](ExecutorTest& t, base::CancelFunc& cancel) {
         t.udp_->chan.Send(vpndri::Up(vpndri::PeerInfo(*base::ParseAddr("10.8.0.5"), std::nullopt)));
         // Taking both events before the cancel makes sure that the tunnel is up by then. It also
         // removes them from the log, which is why this row expects only the two disconnect
         // events.
         auto e = t.log_.Next();
         ASSERT_TRUE(e);
         ASSERT_EQ(e->Type(), event::kVpnConnecting);
         e = t.log_.Next();
         ASSERT_TRUE(e);
         ASSERT_EQ(e->Type(), event::kVpnConnected);
         EXPECT_EQ(std::get<core::VpnPayload>(e->Payload().at(0)).LocalIP.String(), "10.8.0.5");
         EXPECT_EQ(t.state_.VPNStatus(), core::VPNStatus::kConnected);
         EXPECT_EQ(t.state_.PeerInfo().LocalAddress.String(), "10.8.0.5");
         cancel();
       },
       {event::kVpnDisconnecting, event::kVpnDisconnected},
       core::VPNStatus::kDisconnected,
       "context canceled",
       true},
      {"up then down",
       [](ExecutorTest& t, base::CancelFunc&) {
         // The three events are queued at once and handled in order: Info changes nothing, Up
         // connects, and Down then counts as a lost connection instead of a failed start.
         t.udp_->chan.Send(vpndri::Info("progress"));
         t.udp_->chan.Send(vpndri::Up(vpndri::PeerInfo()));
         t.udp_->chan.Send(vpndri::Down("link lost"));
       },
       {event::kVpnConnecting, event::kVpnConnected, event::kVpnFailed, event::kVpnDisconnecting,
        event::kVpnDisconnected},
       core::VPNStatus::kFailed,
       "link lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto done = vpn_->Connect(ctx, Request(TestGateway(), /*manual=*/false));
    auto params = udp_->started.RecvFor(10s);
    ASSERT_TRUE(params);
    EXPECT_EQ(params->Server.Address, "203.0.113.7");
    EXPECT_EQ(params->Username, "eap-user");
    EXPECT_EQ(params->Interface.Name, "wlan0");
    EXPECT_EQ(params->Interface.Index, 3);
    EXPECT_EQ(params->PrivateKey.View(), "supervisor-key");
    EXPECT_EQ(params->Server.PublicKey, "c2VydmVy");
    EXPECT_TRUE(params->DNSServers.empty());
    c.drive(*this, cancel);
    // Must come before the checks below: until the channel closes, the teardown may still be
    // publishing events and changing the state.
    EXPECT_EQ(Result(done), c.result);
    auto events = log_.Take();
    std::vector<event::Type> names;
    for (const auto& e : events) names.push_back(e.Type());
    EXPECT_EQ(names, c.events);
    EXPECT_EQ(std::get<core::VpnPayload>(events.back().Payload().at(0)).Manual, c.manual_on_disconnect);
    EXPECT_EQ(state_.VPNStatus(), c.final_status);
    EXPECT_EQ(state_.PeerInfo().Address, "");
  }
  // Blackhole: added at each Up, removed at every teardown once a connection has come up.
  EXPECT_EQ(routes_->adds, 1);
  EXPECT_EQ(routes_->dels, 2);
  // One history row per connection that came up.
  auto rows = store_->GetConnectionsByUser(base::Background(), "u1", core::SSID("home"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
}

TEST_F(ExecutorTest, KillSwitchSeesEachStepOfAConnection) {
  // The connected table goes in as soon as the status says connected: before the IPv6 blackhole
  // route is set up.
  routes_->present = false;
  // Starting at -1 tells "no rebuild happened while connected" apart from "a rebuild saw 0 adds".
  std::atomic<int> adds_when_connected{-1};
  auto note = ks_.on_call;
  // The fixture's callback is copied and called from inside the new one, because assigning on_call
  // replaces it and Seen() would otherwise stay empty.
  ks_.on_call = [&, note](std::string_view method) {
    note(method);
    if (method == "OnDataUpdate" && state_.VPNStatus() == core::VPNStatus::kConnected) {
      adds_when_connected = routes_->adds.load();
    }
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = vpn_->Connect(ctx, Request());
  ASSERT_TRUE(udp_->started.RecvFor(10s));
  udp_->chan.Send(vpndri::Up(vpndri::PeerInfo()));
  // Waiting for both events makes the cancel hit an established connection and not a start in
  // progress.
  ASSERT_TRUE(log_.Next());  // connecting
  ASSERT_TRUE(log_.Next());  // connected
  cancel();
  EXPECT_EQ(Result(done), "context canceled");
  // The teardown's rebuild no longer opens the way to the server: the rules after a disconnect do
  // not depend on which server was used.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"1 203.0.113.7", "2 203.0.113.7", "3 "}));
  // The connected rebuild saw 0 adds, and the total afterwards is 1, so the route was added after
  // that rebuild.
  EXPECT_EQ(adds_when_connected.load(), 0);
  EXPECT_EQ(routes_->adds.load(), 1);
  // The cancel that ended the connection does not call off the rebuild for the disconnected state.
  EXPECT_EQ(ks_.CallsOnEndedContext("OnDataUpdate"), 0);
}

// The daemon's shut-down waits for this before it closes the store: the teardown (kill switch
// rebuild included) has run by then.
TEST_F(ExecutorTest, WaitIdleReturnsOnceTheConnectionIsTornDown) {
  // With no connection running there is nothing to wait for, so it reports idle right away.
  EXPECT_TRUE(vpn_->WaitIdle(base::Background()));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = vpn_->Connect(ctx, Request());
  ASSERT_TRUE(udp_->started.RecvFor(10s));
  {
    // A context that has already ended makes WaitIdle give up and return false while the
    // connection is still up; it does not end the connection.
    auto [ended, stop] = base::WithCancel(base::Background());
    stop();
    EXPECT_FALSE(vpn_->WaitIdle(ended));
  }
  cancel();
  EXPECT_TRUE(vpn_->WaitIdle(base::Background()));
  // The result channel is closed before WaitIdle reports idle, so a caller that waited can read
  // the result without blocking.
  EXPECT_TRUE(done.IsClosed());
  EXPECT_EQ(Seen().back(), "3 ") << "the teardown's rebuild has run";
}

// A refusal is decided inside Connect: the returned channel is already closed yet still yields its
// error. No connecting event precedes the failed one, because the attempt did not get as far as a
// driver.
TEST_F(ExecutorTest, RefusalsFailAtOnce) {
  struct Case {
    const char* name;
    std::function<void(ExecutorTest&)> setup;
    base::Error want;
  };
  // The picker's ErrInvalidGateway must not come through as it is; the caller sees ErrNoProtocol
  // whatever made the protocol choice fail.
  const std::vector<Case> cases = {
      {"no protocol", [](ExecutorTest& t) { t.protocol_.err = core::ErrInvalidGateway; }, core::ErrNoProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(*this);
    auto done = vpn_->Connect(base::Background(), Request());
    EXPECT_TRUE(done.IsClosed());
    auto err = done.Recv();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(*err, c.want)) << err->Text();
    EXPECT_EQ(state_.VPNStatus(), core::VPNStatus::kFailed);
    EXPECT_EQ(log_.TakeNames(), std::vector<event::Type>{event::kVpnFailed});
  }
  // A gateway without servers for the protocol.
  protocol_.err = base::Error();
  core::Gateway empty = TestGateway();
  empty.Servers.clear();
  auto done = vpn_->Connect(base::Background(), Request(empty));
  auto err = done.Recv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, core::ErrInvalidGateway));
}

// A driver that does not start: a failure, unless the attempt was called off meanwhile (the
// driver gives up on a context that ended), which is a disconnect. Either way the way to the
// server that the kill switch opened for the attempt is closed again.
TEST_F(ExecutorTest, DriverThatFailsToStart) {
  // The driver's own error text stays out of the result, which is ErrConnectionAttempt for both
  // failures. The second row wraps its error to show that the missing device name is recognised
  // through the wrapping and turned into a reason for the user.
  struct Case {
    const char* name;
    base::Error error;
    bool cancel;
    std::string result;
    std::vector<event::Type> events;
    core::VPNStatus status;
    std::string reason;  // told to the user
  } cases[] = {
      {"failed",
       base::NewError("no such program"),
       false,
       core::ErrConnectionAttempt.Text(),
       {event::kVpnConnecting, event::kVpnFailed},
       core::VPNStatus::kFailed,
       ""},
      {"no tunnel device name left",
       base::Wrap(vpndri::tarnwisp::tarnwisplib::ErrNoInterfaceName, "create device"),
       false,
       core::ErrConnectionAttempt.Text(),
       {event::kVpnConnecting, event::kVpnFailed},
       core::VPNStatus::kFailed,
       "could not find a suitable interface name"},
      {"called off",
       base::NewError("no such program"),
       true,
       "context canceled",
       {event::kVpnConnecting, event::kVpnDisconnected},
       core::VPNStatus::kDisconnected,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    udp_->connect_error = c.error;
    // The fake's counter runs on across rows, so each row is measured from its own starting value.
    const int rebuilds = ks_.Calls("OnDataUpdate");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Cancelling from inside the driver's Connect ends the context before the error comes back, so
    // the executor finds both at once and has to treat the attempt as called off. No disconnecting
    // event follows, since no tunnel was started.
    udp_->before_connect = c.cancel ? std::function<void()>(cancel) : nullptr;
    auto done = vpn_->Connect(ctx, Request());
    EXPECT_EQ(Result(done), c.result);
    EXPECT_EQ(log_.TakeNames(), c.events);
    EXPECT_EQ(state_.VPNStatus(), c.status);
    EXPECT_EQ(state_.PeerInfo().Address, "");
    // One rebuild opens the way to the server for the attempt and the second closes it after the
    // failure.
    EXPECT_EQ(ks_.Calls("OnDataUpdate"), rebuilds + 2);
    EXPECT_EQ(Seen().back(), std::to_string(static_cast<int>(c.status)) + " ");
    EXPECT_EQ(ks_.CallsOnEndedContext("OnDataUpdate"), 0);
    // The last row expects an empty reason right after a row that set one, so a reason must not
    // survive into the next attempt.
    EXPECT_EQ(state_.FailureReason(), c.reason);
    udp_->before_connect = nullptr;
  }
}

TEST(ParseDNSServers, EveryTextAnAddress) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> want;
    bool ok = true;
  };
  const Case cases[] = {
      {{}, {}},
      {{"10.0.0.53"}, {"10.0.0.53"}},
      {{"10.0.0.53", "2001:db8::53"}, {"10.0.0.53", "2001:db8::53"}},
      {{""}, {}, false},
      {{"10.0.0.53", ""}, {}, false},
      {{"10.0.0.53", " 10.0.0.54"}, {}, false},
      {{"resolver.test"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.texts, "|")));
    auto servers = ParseDNSServers(c.texts);
    ASSERT_EQ(servers.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(servers.error().Text().starts_with("could not parse DNS server IP: ")) << servers.error().Text();
      continue;
    }
    std::vector<std::string> got;
    for (const auto& a : *servers) got.push_back(a.String());
    EXPECT_EQ(got, c.want);
  }
}

// The DNS picker's servers reach the driver as addresses; one that is not an address fails the
// start of the attempt, as a driver that cannot start does.
TEST_F(ExecutorTest, PickedDNSServersReachTheDriverAsAddresses) {
  dns_.dns = {"10.0.0.53", "2001:db8::53"};
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto done = vpn_->Connect(ctx, Request());
    auto params = udp_->started.RecvFor(10s);
    ASSERT_TRUE(params);
    std::vector<std::string> got;
    for (const auto& a : params->DNSServers) got.push_back(a.String());
    EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.53", "2001:db8::53"}));
    cancel();
    (void)Result(done);
    // Empties the log, so the second attempt's check sees its own events alone.
    log_.Take();
  }
  // The first entry is valid, which shows that the driver is not started with just the usable part
  // of the list.
  dns_.dns = {"10.0.0.53", "resolver.test"};
  auto done = vpn_->Connect(base::Background(), Request());
  EXPECT_EQ(Result(done), core::ErrConnectionAttempt.Text());
  EXPECT_EQ(log_.TakeNames(), (std::vector<event::Type>{event::kVpnConnecting, event::kVpnFailed}));
  EXPECT_EQ(state_.VPNStatus(), core::VPNStatus::kFailed);
  // The first attempt's start was already received above, so anything found here would come from
  // the attempt that must not start.
  EXPECT_FALSE(udp_->started.TryRecv());
}

// The DNS choice depends on the server picked (its custom DNS) and is the pass's own fetch.
TEST_F(ExecutorTest, DNSPickerIsAskedForThePickedServerOnBehalfOfThePass) {
  auto request = Request();
  request.Pass = 7;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = vpn_->Connect(ctx, std::move(request));
  // Can be checked before the driver has started, because the servers are chosen before Connect
  // returns. The pass number 7 from the request has to arrive unchanged.
  EXPECT_EQ(dns_.asked, (std::vector<std::pair<std::string, uint64_t>>{{"203.0.113.7", 7}}));
  ASSERT_TRUE(udp_->started.RecvFor(10s));
  cancel();
  (void)Result(done);
}

TEST_F(ExecutorTest, TunnelKeyIsPreparedAndReachesTheDriver) {
  protocol_.proto = core::kTarnWisp;
  core::Gateway g = TestGateway();
  g.Servers[0].Technology = core::Technology("tarnwisp");
  // No key read by the supervisor and none uploaded yet: the prepared one goes to the driver.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = vpn_->Connect(ctx, Request(g, false, ""));
  auto params = wg_->started.RecvFor(10s);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->PrivateKey.View(), "fresh-private");
  EXPECT_EQ(keys_.prepared, 1);
  cancel();
  (void)Result(done);

  // Preparing fails: the attempt fails and never reaches the driver.
  keys_.prepare_error = base::NewError("upload refused");
  auto failed = vpn_->Connect(ctx, Request(g, false, ""));
  EXPECT_EQ(Result(failed), "TarnWisp keys are not uploaded");
}

// A key pair stored before this process carries the connection when the backend cannot take its
// upload (a server error, no answer within the wait); a refusal, or no stored pair, still fails
// the attempt.
TEST_F(ExecutorTest, StoredTunnelKeyCarriesAConnectionThroughABackendOutage) {
  protocol_.proto = core::kTarnWisp;
  core::Gateway g = TestGateway();
  g.Servers[0].Technology = core::Technology("tarnwisp");
  ASSERT_TRUE(store_->StoreUserTarnWispKeypair(base::Background(), "u1", {"pub", "stored-private"}));
  struct Case {
    const char* name;
    std::string user;    // "u1" has a stored pair, "u2" none
    base::Error upload;  // the upload's failure; none: no answer until the wait is over
    bool connects;
  };
  const Case cases[] = {
      {"server error", "u1", api::httpext::NewHttpError(500, "down"), true},
      {"no answer within the wait", "u1", base::Error(), true},
      {"key refused", "u1", api::httpext::NewHttpError(400, "bad key"), false},
      {"session refused", "u1", core::ErrNoAuthToken, false},
      {"nothing stored", "u2", api::httpext::NewHttpError(500, "down"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.SetUser(core::User{.Identifier = c.user});
    base::Channel<bool> waiting(1);
    // Replaces the fixture's hook, so nothing new is stored and a key that reaches the driver must
    // be the old pair. It refers to locals of this row and must not be called after the row ends;
    // the next row installs its own.
    keys_.on_prepare = [&](const base::Context& ctx) -> base::Result<void> {
      if (c.upload) return base::Fail(c.upload);
      waiting.TrySend(true);
      // Blocks until the executor ends the context, which happens when its upload wait runs out on
      // the fake clock.
      ctx.Wait();
      return base::Fail(ctx.Err());
    };
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::optional<base::Channel<base::Error>> done;
    // Connect prepares the key before it returns, so in the silent row it would block the very
    // thread that has to advance the clock. done is written by this thread and may be read only
    // after the join.
    std::thread connect([&] { done = vpn_->Connect(ctx, Request(g, false, "")); });
    if (!c.upload) {
      // The clock moves only once the upload is known to be in progress.
      EXPECT_TRUE(waiting.RecvFor(10s));
      clock_.Advance(kStoredKeyUploadWait);
    }
    connect.join();
    if (c.connects) {
      auto params = wg_->started.RecvFor(10s);
      ASSERT_TRUE(params);
      EXPECT_EQ(params->PrivateKey.View(), "stored-private");
      cancel();
      (void)Result(*done);
    } else {
      EXPECT_EQ(Result(*done), "TarnWisp keys are not uploaded");
      // The attempt has already ended by itself, so this only releases the context; in the branch
      // above the cancel is what ends the connection.
      cancel();
    }
  }
}

// UDP, TarnWisp, TarnWisp: the first change closes the UDP driver once, while the repeat keeps the
// TarnWisp driver loaded. An ordinary disconnect between attempts therefore does not close a
// driver.
TEST_F(ExecutorTest, ProtocolChangeUnloadsThePreviousDriver) {
  for (const auto& proto : {core::kOpenVPNUDP, core::kTarnWisp, core::kTarnWisp}) {
    protocol_.proto = proto;
    state_.SetTarnWispKeyUploaded(true);
    core::Gateway g = TestGateway();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto done = vpn_->Connect(ctx, Request(g));
    auto& driver = proto == core::kTarnWisp ? wg_ : udp_;
    ASSERT_TRUE(driver->started.RecvFor(10s));
    cancel();
    (void)Result(done);
  }
  EXPECT_EQ(udp_->closes, 1);
  EXPECT_EQ(wg_->closes, 0);
}

// Disconnect succeeds but no Down follows, so the drain has to run into kDisconnectTimeout and the
// driver is closed by force. The outcome is still a normal disconnect, not a failure.
TEST_F(ExecutorTest, HungDriverIsStoppedAfterItsDeadline) {
  udp_->final_down = false;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = vpn_->Connect(ctx, Request());
  ASSERT_TRUE(udp_->started.RecvFor(10s));
  cancel();
  // Waited for first because the executor also has a timer while it waits for Up, and
  // BlockUntil(1) could be met by that one instead of the drain's.
  ASSERT_TRUE(udp_->disconnected.RecvFor(10s));
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(kDisconnectTimeout);
  EXPECT_EQ(Result(done), "context canceled");
  EXPECT_EQ(udp_->closes, 1);
  EXPECT_EQ(state_.VPNStatus(), core::VPNStatus::kDisconnected);
}

// The clock is not advanced and no Down is sent, so Result would hang if the executor drained
// after a failed Disconnect.
TEST_F(ExecutorTest, DisconnectErrorSkipsTheDrain) {
  udp_->disconnect_error = base::NewError("not running");
  udp_->final_down = false;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = vpn_->Connect(ctx, Request());
  ASSERT_TRUE(udp_->started.RecvFor(10s));
  cancel();
  EXPECT_EQ(Result(done), "context canceled");
  EXPECT_EQ(log_.TakeNames().back(), event::kVpnDisconnected);
}

// --- Pickers ---------------------------------------------------------------------------------

TEST(Rotation, FromHistory) {
  const auto T = core::kTarnWisp, I = core::kIKEv2IPSec, U = core::kOpenVPNUDP, P = core::kOpenVPNTCP;
  // Builds n[p] rows for each protocol. The map is ordered, so rows come out grouped by protocol
  // and not mixed as in real use; the table varies only the counts.
  auto rows = [](std::map<core::VPNProtocol, int> n) {
    std::vector<core::Connection> v;
    for (auto& [p, k] : n) {
      for (int i = 0; i < k; ++i) v.push_back(core::Connection{.Protocol = p});
    }
    return v;
  };
  // Full names: the two OpenVPN transports differ only in their last three letters.
  auto names = [](const std::vector<core::VPNProtocol>& v) {
    std::string s;
    for (const auto& p : v) s += (s.empty() ? "" : " ") + p.str();
    return s;
  };
  struct Case {
    const char* name;
    std::map<core::VPNProtocol, int> history;
    std::vector<core::VPNProtocol> want;
  };
  // Four UDP rows still give the default order and five are enough to change it. A single tarnwisp
  // row among ten outweighs nine UDP rows: five tarnwisp turns, two IKEv2, then UDP and TCP once
  // each. A repeated entry means that the protocol is tried that many times before the next one.
  const Case cases[] = {
      {"no history", {}, {T, T, I, U, P}},
      {"too short a history", {{U, 4}}, {T, T, I, U, P}},
      {"UDP only", {{U, 5}}, {U, U, U, U, P, T, I}},
      {"a tarnwisp entry wins", {{T, 1}, {U, 9}}, {T, T, T, T, T, I, I, U, P}},
      {"an IKEv2 entry wins", {{I, 1}, {U, 9}}, {I, I, I, I, I, T, T, U, P}},
      {"TCP only: TCP first, UDP after", {{P, 6}}, {P, P, P, P, U, T, I}},
      {"UDP and TCP: alternating from UDP", {{P, 3}, {U, 3}}, {U, P, U, P, T, I}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(Rotation(rows(c.history))), names(c.want)) << c.name;
  }
}

// Uses a real store, with user "u1" on network "cafe". Connection rows that a test adds must carry
// the same pair to count as history for this user and network.
class PickerTest : public ::testing::Test {
 protected:
  PickerTest() {
    auto opened = store::NewLocalStorage(dir_.File("p.db"), logging::Nop());
    EXPECT_TRUE(opened);
    store_ = std::move(*opened);
    state_.SetUser(core::User{.Identifier = "u1"});
    state_.SetNetworkStatus(core::NetworkStatus{core::SSID("cafe"), core::kNetworkWifi, "wlan0", 3});
  }
  ::testing::storefiles::TempDir dir_;
  std::unique_ptr<store::Local> store_;
  core::data::State state_;
};

core::Gateway AllProtocols() {
  core::Gateway g;
  g.Identifier = "gw-all";
  for (const char* t : {"tarnwisp", "ikev2_ipsec", "openvpn_udp", "openvpn_tcp"}) {
    core::Server s;
    // The last number is the length of the technology name: 8 for tarnwisp and 11 for the other
    // three. Addresses repeat, so servers of this gateway are told apart by Technology only.
    s.Address = std::string("198.51.100.") + std::to_string(std::string(t).size());
    s.Technology = core::Technology(t);
    g.Servers.push_back(s);
  }
  return g;
}

// With no history the rotation is tarnwisp twice, IKEv2, UDP, TCP. The status is set to failed
// after each pick, so four picks walk over the first four places; the connected status then sends
// the fifth back to tarnwisp.
TEST_F(PickerTest, FailuresMoveAlongTheRotationAndSuccessStartsAgain) {
  AutoProtocolPicker picker(*store_, *store_, state_, logging::Nop());
  const auto g = AllProtocols();
  std::vector<std::string> picks;
  state_.SetVPNStatus(core::VPNStatus::kNotConnected);
  for (int i = 0; i < 4; ++i) {
    auto p = picker.Pick(base::Background(), g);
    ASSERT_TRUE(p);
    picks.push_back(p->str());
    state_.SetVPNStatus(core::VPNStatus::kFailed);
  }
  state_.SetVPNStatus(core::VPNStatus::kConnected);
  picks.push_back(picker.Pick(base::Background(), g)->str());
  EXPECT_EQ(picks, (std::vector<std::string>{"tarnwisp", "tarnwisp", "ikev2_ipsec", "openvpn_udp", "tarnwisp"}));

  // A chosen protocol the gateway lacks is refused with its name.
  ASSERT_TRUE(store_->StoreUserSetting(base::Background(), "u1", core::VPNProtocolSetting{core::kOpenVPNTCP}));
  core::Gateway udp_only = g;
  udp_only.Servers = core::FilterByProto(g.Servers, core::kOpenVPNUDP);
  auto refused = picker.Pick(base::Background(), udp_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "gateway 'gw-all' doesn't support openvpn_tcp protocol");
}

// Nine UDP rows and one tarnwisp row give five tarnwisp turns, two IKEv2, UDP and TCP. The gateway
// has no tarnwisp server, so only IKEv2, IKEv2, UDP, TCP are left.
TEST_F(PickerTest, HistoryWithoutTheGatewaysProtocolsNarrowsTheRotation) {
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(store_->StoreUserConnection(
        base::Background(), core::Connection{"u1", core::SSID("cafe"), "198.51.100.1", core::kOpenVPNUDP}));
  }
  ASSERT_TRUE(store_->StoreUserConnection(base::Background(),
                                          core::Connection{"u1", core::SSID("cafe"), "198.51.100.1", core::kTarnWisp}));
  AutoProtocolPicker picker(*store_, *store_, state_, logging::Nop());
  core::Gateway g = AllProtocols();
  g.Servers = core::FilterByProto(AllProtocols().Servers, core::kIKEv2IPSec);
  for (const auto& p : core::FilterByProto(AllProtocols().Servers, core::kOpenVPNUDP)) g.Servers.push_back(p);
  for (const auto& p : core::FilterByProto(AllProtocols().Servers, core::kOpenVPNTCP)) g.Servers.push_back(p);
  state_.SetVPNStatus(core::VPNStatus::kFailed);
  std::vector<std::string> picks;
  for (int i = 0; i < 5; ++i) picks.push_back(picker.Pick(base::Background(), g)->str());
  // The fifth pick wraps round to the start, so repeated failures keep cycling and do not run out
  // of protocols.
  EXPECT_EQ(picks,
            (std::vector<std::string>{"ikev2_ipsec", "ikev2_ipsec", "openvpn_udp", "openvpn_tcp", "ikev2_ipsec"}));
  // A gateway without servers leaves nothing to rotate over, which is an error and not an empty
  // protocol.
  core::Gateway none;
  none.Identifier = "empty";
  auto err = picker.Pick(base::Background(), none);
  ASSERT_FALSE(err);
  EXPECT_TRUE(base::Is(err.error(), core::ErrInvalidGateway));
}

// With two equal candidates, avoiding the last pick means strict alternation, so twenty rounds
// would expose a choice that only usually differs.
TEST_F(PickerTest, ServerPickerAvoidsTheLastPickInTheNearestBand) {
  ClosestServerPicker picker(state_, 1);
  core::Gateway g;
  for (const char* a : {"192.0.2.1", "192.0.2.2"}) {
    core::Server s;
    s.Address = a;
    s.Technology = core::Technology("tarnwisp");
    g.Servers.push_back(s);
  }
  std::string last;
  for (int i = 0; i < 20; ++i) {
    auto s = picker.Pick(g, core::kTarnWisp);
    ASSERT_TRUE(s);
    if (!last.empty()) {
      EXPECT_NE(s->Address, last);
    }
    last = s->Address;
  }
  // With one server left the rule against repeats has to give way, or a gateway with a single
  // server could not be reconnected.
  g.Servers.resize(1);
  EXPECT_EQ(picker.Pick(g, core::kTarnWisp)->Address, "192.0.2.1");
  EXPECT_EQ(picker.Pick(g, core::kTarnWisp)->Address, "192.0.2.1");
  auto none = picker.Pick(g, core::kOpenVPNTCP);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no valid servers in gateway");
}

// Threat blocking, chosen or forced, wins over the server's custom DNS even with tarnwisp set.
// Custom DNS counts only when tarnwisp was chosen explicitly, and an empty result is a valid
// answer, not an error.
TEST_F(PickerTest, DNSChoice) {
  testing::renewservice::FakeRenewService renew;
  renew.tb_servers = {{"10.53.0.1", {}}, {"10.53.0.2", {}}};
  ManualDNSPicker picker(*store_, renew, state_);
  core::Server custom;
  custom.CustomDNS = {"10.9.9.9", "10.9.9.8"};
  struct Case {
    const char* name;
    std::string force;
    bool threat_block;
    core::VPNProtocol setting;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing chosen", "", false, core::VPNProtocol(), {}},
      {"automatic protocol ignores custom DNS", "", false, core::VPNProtocol(), {}},
      {"tarnwisp chosen uses custom DNS", "", false, core::kTarnWisp, {"10.9.9.9", "10.9.9.8"}},
      {"threat blocking", "", true, core::kTarnWisp, {"10.53.0.1", "10.53.0.2"}},
      {"forced by the organisation", "true", false, core::VPNProtocol(), {"10.53.0.1", "10.53.0.2"}},
      {"only the exact text forces", "TRUE", false, core::VPNProtocol(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three inputs are written again for every row, because the store and the fake service
    // carry over from one row to the next.
    renew.org_settings.Settings = {core::OrgSetting{.Identifier = "force_ward_lume", .Value = c.force}};
    ASSERT_TRUE(store_->StoreUserSetting(base::Background(), "u1", core::VizidoRorovSetting{c.threat_block}));
    ASSERT_TRUE(store_->StoreUserSetting(base::Background(), "u1", core::VPNProtocolSetting{c.setting}));
    auto got = picker.Pick(base::Background(), custom, 0);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// The intent's states, one row per way out of each: where the driver's events, the clock and the
// attempt's context lead. Before Up a Down is a failed connect, after Up a dropped one; both, and
// every other end once the driver started, go through the teardown.
TEST(IntentStates, EachSignalLeadsToItsNextState) {
  using S = IntentState;
  using E = IntentSignal;
  struct Row {
    S state;
    E signal;
    S next;
  };
  // A connection that drops runs Begin, StartDriver, WaitPreConnect, Connected, WaitConnected,
  // Dropped, Teardown, Drain, Finish, Done. Late Up and Info events leave the drain where it is,
  // so leftovers from the driver cannot revive a connection that is being torn down. Only a drain
  // that times out passes through StopDriver.
  const std::vector<Row> rows = {
      {S::kBegin, E::kOk, S::kStartDriver},
      {S::kStartDriver, E::kOk, S::kWaitPreConnect},
      {S::kStartDriver, E::kError, S::kStartFailed},
      {S::kStartFailed, E::kOk, S::kDone},  // nothing started: nothing to tear down
      {S::kWaitPreConnect, E::kUp, S::kConnected},
      {S::kWaitPreConnect, E::kInfo, S::kWaitPreConnect},
      {S::kWaitPreConnect, E::kDown, S::kConnectFailed},
      {S::kWaitPreConnect, E::kClosed, S::kConnectFailed},
      {S::kWaitPreConnect, E::kTimeout, S::kTimedOut},
      {S::kWaitPreConnect, E::kCancelled, S::kCancelled},
      {S::kConnected, E::kOk, S::kWaitConnected},
      {S::kWaitConnected, E::kUp, S::kUpAgain},
      {S::kUpAgain, E::kOk, S::kWaitConnected},
      {S::kWaitConnected, E::kInfo, S::kWaitConnected},
      {S::kWaitConnected, E::kDown, S::kDropped},
      {S::kWaitConnected, E::kClosed, S::kDropped},
      {S::kWaitConnected, E::kCancelled, S::kCancelled},
      {S::kConnectFailed, E::kOk, S::kTeardown},
      {S::kTimedOut, E::kOk, S::kTeardown},
      {S::kDropped, E::kOk, S::kTeardown},
      {S::kCancelled, E::kOk, S::kTeardown},
      {S::kTeardown, E::kOk, S::kDrain},
      {S::kTeardown, E::kError, S::kFinish},  // a failed Disconnect: no drain
      {S::kDrain, E::kUp, S::kDrain},
      {S::kDrain, E::kInfo, S::kDrain},
      {S::kDrain, E::kDown, S::kFinish},
      {S::kDrain, E::kClosed, S::kFinish},
      {S::kDrain, E::kTimeout, S::kStopDriver},
      {S::kStopDriver, E::kOk, S::kFinish},
      {S::kFinish, E::kOk, S::kDone},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "state " << static_cast<int>(r.state) << ", signal "
                                      << static_cast<int>(r.signal));
    // The next state depends on the state and signal alone, so rows are independent and can be
    // added in any order.
    EXPECT_EQ(NextIntentState(r.state, r.signal), r.next);
  }
}

}  // namespace
}  // namespace connectivity::vpn
