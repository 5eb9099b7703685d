/*
 * Checks the status service and the events service against a daemon built from fakes. The state
 * tests call PopulateState directly on a service sharing the daemon's fakes, so they change a fake
 * and read the next message. The stream test runs Listen on its own thread with a sink and a bus
 * it controls, and steps it by waiting on the count of sends. The event tests go through the real
 * socket, except for the conversion test, which needs no daemon.
 */
#include "rpc/status_service.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include "ipc/events.grpc.pb.h"
#include "rpc/events_service.h"
#include "rpc/test_daemon_test.h"

namespace rpc {
namespace {

using testfakes::TestDaemon;

// The service shares the daemon's fakes and points at its clock, so the daemon must outlive it.
StatusService::Deps DepsOf(TestDaemon& d) {
  return StatusService::Deps{
      .Ctx = d.root,
      .KillSwitch = d.killswitch,
      .DSP = d.posture,
      .DataState = d.state,
      .Events = d.bus,
      .SmartAccess = d.smart_access,
      .Logger = d.logs.Logger(),
      .Clock = &d.clock,
  };
}

// Rounding is downwards: 30.5 s into a 180 s visit leaves 149.5 s and gives 149, and 179.999 s
// leaves 1 ms and gives 0. No visit, an ended one and one in its last second therefore all read as
// 0.
TEST(StatusState, PortalVisitTimeLeftInWholeSeconds) {
  TestDaemon d;
  StatusService status(DepsOf(d));
  const struct {
    std::optional<std::chrono::milliseconds> since_start;
    uint32_t left;
  } cases[] = {
      {std::nullopt, 0},
      {std::chrono::milliseconds(0), 180},
      {std::chrono::milliseconds(30500), 149},
      {std::chrono::milliseconds(179999), 0},
      {std::chrono::milliseconds(180000), 0},
      {std::chrono::milliseconds(400000), 0},
  };
  for (const auto& c : cases) {
    d.killswitch->visit.reset();
    // The start is moved into the past instead of advancing the clock, so the cases do not depend
    // on each other.
    if (c.since_start) d.killswitch->visit = core::PortalVisit{.ID = 1, .Start = d.clock.Now().Add(-*c.since_start)};
    EXPECT_EQ(status.PopulateState(base::Background()).tmp_inet_access_left(), c.left)
        << (c.since_start ? c.since_start->count() : -1);
  }
  // A failed query must not fail the whole state: the field stays 0 and the error goes to the log.
  d.killswitch->visit_error = base::NewError("database is locked");
  EXPECT_EQ(status.PopulateState(base::Background()).tmp_inet_access_left(), 0u);
  EXPECT_TRUE(d.logs.Contains("database is locked"));
}

TEST(StatusState, ReportsEachSource) {
  TestDaemon d;
  StatusService status(DepsOf(d));
  ::State empty = status.PopulateState(base::Background());
  EXPECT_EQ(empty.login_status(), ::NOT_LOGGED_IN);
  EXPECT_FALSE(empty.has_dsp_compliant()) << "no posture verdict yet";
  EXPECT_EQ(empty.network_type(), ::UNKNOWN_NETWORK_TYPE);
  EXPECT_EQ(empty.peer_local_address(), "");

  d.LogIn();
  d.state->SetVPNStatus(core::VPNStatus::kFailed);
  d.state->SetNetworkStatus(core::NetworkStatus{.SSID = core::SSID("office"), .ConnType = core::NetworkType("mobile")});
  core::PeerInfo peer;
  peer.Address = "203.0.113.9";
  peer.GatewayName = "Oslo";
  peer.Protocol = core::kOpenVPNUDP;
  peer.LocalAddress = *base::ParseAddr("10.8.0.2");
  peer.LocalAddress6 = *base::ParseAddr("fd00::2");
  peer.SmartAccessEnabled = true;
  d.state->SetPeerInfo(peer);
  d.killswitch->activated = true;
  d.killswitch->enforced = true;
  d.posture->enabled = true;
  // False is chosen on purpose: only the presence check below tells a negative verdict from a
  // missing one.
  d.posture->compliant = false;
  d.smart_access->fqdn = "laptop.example.net";
  ::State s = status.PopulateState(base::Background());
  EXPECT_EQ(s.login_status(), ::LOGGED_IN);
  EXPECT_EQ(s.vpn_status(), ::CONNECTION_FAILED);
  EXPECT_EQ(s.wifi_ssid(), "office");
  EXPECT_EQ(s.network_type(), ::MOBILE);
  EXPECT_EQ(s.peer_address(), "203.0.113.9");
  EXPECT_EQ(s.gateway_name(), "Oslo");
  EXPECT_EQ(s.peer_protocol(), "openvpn_udp");
  EXPECT_EQ(s.peer_local_address(), "10.8.0.2");
  EXPECT_EQ(s.peer_local_address6(), "fd00::2");
  EXPECT_TRUE(s.smart_access_enabled());
  EXPECT_TRUE(s.always_on_enabled());
  EXPECT_TRUE(s.always_on_enforced());
  EXPECT_TRUE(s.dsp_enabled());
  ASSERT_TRUE(s.has_dsp_compliant());
  EXPECT_FALSE(s.dsp_compliant());
  EXPECT_EQ(s.smart_access_fqdn(), "laptop.example.net");
}

// A stream sink whose second send waits until the test lets it go.
class BlockingSink final : public Sink {
 public:
  // Counts each send and wakes the test. Waiting on the condition variable gives up the mutex, so
  // the test can read the count while the second send is held. Later sends pass straight through.
  base::Result<void> Send(const google::protobuf::Message&) override {
    std::unique_lock lock(mu);
    ++sent;
    cv.notify_all();
    if (sent == 2) cv.wait(lock, [&] { return released; });
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  int sent = 0;
  bool released = false;
};

// A bus whose one subscription the test fills by hand, as the dispatcher would: each event
// offered once, without waiting.
class HandBus final : public event::Interface {
 public:
  void Emit(const event::Type&, std::vector<event::Payload>) override {}
  // Keeps what was asked for, so the test can check it, and hands out a subscription on the same
  // channel the test fills.
  event::SubscriptionPtr Subscribe(size_t buffer, std::vector<event::Type> types) override {
    std::lock_guard lock(mu);
    this->buffer = buffer;
    this->types = types;
    chan = base::Channel<event::Event>(buffer);
    subscribed.notify_all();
    return std::make_shared<Sub>(*chan);
  }
  class Sub final : public event::Subscription {
   public:
    explicit Sub(base::Channel<event::Event> c) : c_(std::move(c)) {}
    base::Channel<event::Event> Chan() const override { return c_; }
    void Close() override { c_.Close(); }

   private:
    base::Channel<event::Event> c_;
  };
  std::mutex mu;
  std::condition_variable subscribed;
  size_t buffer = 0;
  std::vector<event::Type> types;
  std::optional<base::Channel<event::Event>> chan;
};

// One event wakes the stream into its held second send. Of five more events four fit the buffer,
// and each causes one state once the send is let go: 1 + 1 + 4 = 6 sends. The lost fifth costs
// nothing, because the states sent afterwards are built later and include its change.
TEST(StatusListen, EventsDuringABlockedSendCauseAtMostFourMoreStates) {
  TestDaemon d;
  auto bus = std::make_shared<HandBus>();
  auto deps = DepsOf(d);
  deps.Events = bus;
  StatusService status(deps);
  auto [call_ctx, end_call] = base::WithCancel(base::Background());
  // The serving context never ends, so ending the call is what stops this stream.
  Call call{.ctx = call_ctx, .serving = base::Background(), .path = "/Status/Listen", .logger = logging::Nop()};
  BlockingSink sink;
  std::thread stream([&] {
    Writer<::StatusListenResponse> w(sink);
    EXPECT_TRUE(status.Listen(call, ::StatusListenRequest(), w).has_value());
  });
  {
    std::unique_lock lock(sink.mu);
    sink.cv.wait(lock, [&] { return sink.sent == 1; });
  }
  // Listen subscribes before its first send, so the bus has its channel and settings by the time
  // one send is counted.
  EXPECT_EQ(bus->buffer, 4u);
  EXPECT_EQ(bus->types, (std::vector<event::Type>{"user_logged_in", "user_logged_out", "vpn_connecting", "vpn_failed",
                                                  "vpn_connected", "vpn_disconnecting", "vpn_disconnected",
                                                  "wifi_ssid_changed", "network_interface_changed"}));
  ASSERT_TRUE(bus->chan->Send(event::Event(event::kVpnConnected, {})));
  {
    std::unique_lock lock(sink.mu);
    // Waiting here also proves that the first event has left the buffer, so all four places are
    // free for the next step.
    sink.cv.wait(lock, [&] { return sink.sent == 2; });  // now blocked in its send
  }
  int offered = 0;
  for (int i = 0; i < 5; ++i) offered += bus->chan->TrySend(event::Event(event::kWifiSSIDChanged, {})) ? 1 : 0;
  EXPECT_EQ(offered, 4) << "the fifth event finds the buffer full and is lost";
  {
    std::lock_guard lock(sink.mu);
    sink.released = true;
  }
  sink.cv.notify_all();
  {
    std::unique_lock lock(sink.mu);
    sink.cv.wait(lock, [&] { return sink.sent == 6; });
  }
  // The stream is now waiting for an event, so the call must end before the join or the join would
  // hang.
  end_call();
  stream.join();
  EXPECT_EQ(sink.sent, 6);
  EXPECT_TRUE(bus->chan->IsClosed()) << "the subscription is closed when the stream ends";
}

// Only type 7 is accepted; a missing type, 0, 2, 6 and the unknown 99 are refused with code 3,
// InvalidArgument.
TEST(EventsEmit, OnlyReconnectRequestedReachesTheBus) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  d.LogIn();
  // Ten places are more than the six requests could fill, so a wrongly accepted one would not be
  // lost to a full buffer. Connection events are listened for as well, to catch one let through.
  auto seen = d.bus->Subscribe(10, {event::kReconnectRequested, event::kVpnConnected});
  const struct {
    std::optional<int> type;
    int code;
  } cases[] = {
      {std::nullopt, 3}, {0, 3}, {2, 3}, {6, 3}, {99, 3}, {7, 0},
  };
  for (const auto& c : cases) {
    ::EmitRequest req;
    if (c.type) req.mutable_event()->set_type(static_cast<::EventType>(*c.type));
    auto [st, resp] = d.Unary<::EmitResponse>("/Events/Emit", req);
    EXPECT_EQ(st.error_code(), c.code) << (c.type ? *c.type : -1);
    if (c.code != 0) {
      EXPECT_EQ(st.error_message(), "event disallowed or unknown");
    }
  }
  auto e = seen->Chan().RecvFor(std::chrono::seconds(20));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type(), "reconnect_requested");
  EXPECT_TRUE(e->Payload().empty());
  EXPECT_FALSE(seen->Chan().TryRecv()) << "refused requests put nothing on the bus";
}

// An empty list is valid and keeps the stream open in silence, while a list with a refused type
// ends the call before anything is subscribed.
TEST(EventsSubscribe, RefusesAnyEventAndAnEmptyListSendsNothingUntilCancelled) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  auto stub = ::Events::NewStub(d.client->conn());
  // Type 7 may be emitted by a client but not subscribed to.
  for (int type : {1, 7, 0, 42}) {
    grpc::ClientContext ctx;
    ::SubscribeRequest req;
    req.add_events(static_cast<::EventType>(type));
    auto reader = stub->Subscribe(&ctx, req);
    ::SubscribeResponse resp;
    EXPECT_FALSE(reader->Read(&resp));
    auto st = reader->Finish();
    EXPECT_EQ(st.error_code(), 3) << type;
    EXPECT_EQ(st.error_message(), "list contains disallowed or unknown events");
  }
  EXPECT_EQ(d.bus->made(), 0) << "no subscription for a refused request";

  grpc::ClientContext ctx;
  auto reader = stub->Subscribe(&ctx, ::SubscribeRequest());
  // The event must come after the subscription exists, or the silence that follows would prove
  // nothing.
  ASSERT_TRUE(d.bus->WaitOpen(1));
  d.bus->Emit(event::kVpnConnected, {});
  ctx.TryCancel();
  ::SubscribeResponse resp;
  EXPECT_FALSE(reader->Read(&resp)) << "nothing is ever sent";
  // The count falling to zero shows that cancelling made the server give up its subscription.
  EXPECT_TRUE(d.bus->WaitOpen(0));
}

// The same payload goes into both events, but only the connected one carries it to the client. A
// login event has no counterpart here and converts to NO_EVENT.
TEST(EventsConvert, VpnEventsCarryTheirConnection) {
  core::VpnPayload p;
  p.Manual = true;
  p.Protocol = core::kTarnWisp;
  p.GatewayID = "gw-1";
  p.GatewayType = "private";
  p.SmartAccessEnabled = true;
  p.LocalIP = *base::ParseAddr("100.64.0.2");
  p.ServerIP = "198.51.100.1";
  ::Event connected = EventsService::ConvertIpc(event::Event(event::kVpnConnected, {p}));
  EXPECT_EQ(connected.type(), ::VPN_CONNECTED);
  EXPECT_EQ(connected.vpn().protocol(), "tarnwisp");
  EXPECT_EQ(connected.vpn().gateway_id(), "gw-1");
  EXPECT_EQ(connected.vpn().gateway_type(), "private");
  EXPECT_TRUE(connected.vpn().manual());
  EXPECT_TRUE(connected.vpn().smart_access_enabled());
  EXPECT_EQ(connected.vpn().local_ip(), "100.64.0.2");
  EXPECT_EQ(connected.vpn().server_ip(), "198.51.100.1");
  ::Event disconnected = EventsService::ConvertIpc(event::Event(event::kVpnDisconnected, {p}));
  EXPECT_EQ(disconnected.type(), ::VPN_DISCONNECTED);
  EXPECT_FALSE(disconnected.has_vpn());
  EXPECT_EQ(EventsService::ConvertIpc(event::Event(event::kUserLoggedIn, {})).type(), ::NO_EVENT);
}

}  // namespace
}  // namespace rpc
