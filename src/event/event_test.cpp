#include "event/event.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/logcapture/capture.h"

namespace event {
namespace {

// Emitted events carry their number in a login payload's method.
std::vector<Payload> Numbered(int n) { return {core::LoginPayload{.Success = true, .Method = std::to_string(n)}}; }

int NumberOf(const Event& e) {
  const auto* p = std::get_if<core::LoginPayload>(&e.Payload().at(0));
  return p ? std::stoi(p->Method) : -1;
}

// Receives exactly n events, failing on an early end of the stream.
std::vector<Event> Take(const SubscriptionPtr& sub, int n) {
  std::vector<Event> out;
  for (int i = 0; i < n; ++i) {
    auto e = sub->Chan().Recv();
    if (!e) {
      ADD_FAILURE() << "stream ended after " << i << " events";
      break;
    }
    out.push_back(*e);
  }
  return out;
}

class EventsTest : public ::testing::Test {
 protected:
  EventsTest() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    bus_ = NewEvents(ctx_, capture_.Logger());
  }
  ~EventsTest() override { cancel_(); }

  ::testing::logcapture::Capture capture_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<Events> bus_;
};

// The first subscriber never reads; the later one is the witness that both events were offered
// to the first, since offers go in subscription order.
TEST_F(EventsTest, FullSubscriberMissesOnlyWhatFindsNoRoom) {
  auto slow = bus_->Subscribe(1, {kVpnConnected});
  auto fast = bus_->Subscribe(5, {kVpnConnected});
  bus_->Emit(kVpnConnected, Numbered(1));
  bus_->Emit(kVpnConnected, Numbered(2));

  auto got = Take(fast, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(NumberOf(got[0]), 1);
  EXPECT_EQ(NumberOf(got[1]), 2);

  EXPECT_EQ(slow->Chan().Len(), 1u);
  auto kept = slow->Chan().TryRecv();
  ASSERT_TRUE(kept);
  EXPECT_EQ(NumberOf(*kept), 1);
  EXPECT_FALSE(slow->Chan().TryRecv());
}

TEST_F(EventsTest, DeliversOnlySubscribedNamesInEmitOrder) {
  auto sub = bus_->Subscribe(50, {kUserLogin, kUserLoggedOut});
  const Type names[] = {kUserLogin, kApplicationStarted, kUserLoggedOut, kVpnFailed, kUserLogin};
  for (int i = 0; i < 5; ++i) bus_->Emit(names[i], Numbered(i));
  // A sentinel after the rest: once it arrives, everything before it has been offered.
  bus_->Emit(kUserLogin, Numbered(99));

  auto got = Take(sub, 4);
  ASSERT_EQ(got.size(), 4u);
  const struct {
    Type type;
    int number;
  } want[] = {{kUserLogin, 0}, {kUserLoggedOut, 2}, {kUserLogin, 4}, {kUserLogin, 99}};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Type(), want[i].type);
    EXPECT_EQ(NumberOf(got[i]), want[i].number);
  }
  EXPECT_FALSE(sub->Chan().TryRecv());
}

// Events still queued for the dispatcher when a subscription is made were emitted before it: a
// subscriber never receives what happened before it asked (a connection pass would otherwise take
// a change that its own set-up already saw as one made meanwhile).
TEST_F(EventsTest, EventsEmittedBeforeTheSubscriptionAreNotDelivered) {
  // More than the queue holds, so that some are still waiting when the subscription is made.
  constexpr int kBefore = 3 * static_cast<int>(Events::kQueueSize);
  for (int i = 0; i < kBefore; ++i) bus_->Emit(kGatewaysUpdated, Numbered(i));
  auto late = bus_->Subscribe(kBefore + 5, {kGatewaysUpdated});
  bus_->Emit(kGatewaysUpdated, Numbered(1000));
  auto got = Take(late, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(NumberOf(got[0]), 1000);
  EXPECT_GT(got[0].Number(), static_cast<uint64_t>(kBefore));
  EXPECT_FALSE(late->Chan().TryRecv());
}

TEST_F(EventsTest, NameGivenTwiceIsDeliveredTwice) {
  auto twice = bus_->Subscribe(5, {kGatewaysUpdated, kGatewaysUpdated});
  bus_->Emit(kGatewaysUpdated);
  auto got = Take(twice, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type(), kGatewaysUpdated);
  EXPECT_TRUE(got[0].Payload().empty());
}

TEST_F(EventsTest, CloseIsIdempotentAndEndsTheStreamAfterBufferedEvents) {
  auto a = bus_->Subscribe(5, {kSessionUpdated});
  auto b = bus_->Subscribe(5, {kSessionUpdated});
  bus_->Emit(kSessionUpdated, Numbered(1));
  ASSERT_EQ(Take(b, 1).size(), 1u);  // a was offered the event first

  a->Close();
  a->Close();
  auto first = a->Chan().Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(NumberOf(*first), 1);
  EXPECT_FALSE(a->Chan().Recv());  // end of stream

  // The other subscription of the same name keeps receiving.
  bus_->Emit(kSessionUpdated, Numbered(2));
  auto got = Take(b, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(NumberOf(got[0]), 2);

  b->Close();
  EXPECT_FALSE(b->Chan().Recv());
}

TEST_F(EventsTest, SubscriptionWithoutNamesReceivesNothingAndClosesQuietly) {
  auto none = bus_->Subscribe(5, {});
  auto witness = bus_->Subscribe(5, {kVpnFailed});
  bus_->Emit(kVpnFailed);
  ASSERT_EQ(Take(witness, 1).size(), 1u);
  EXPECT_FALSE(none->Chan().TryRecv());
  none->Close();
  // Nothing was removed, so the channel stays open.
  EXPECT_FALSE(none->Chan().IsClosed());
}

TEST_F(EventsTest, DroppingTheLastReferenceCloses) {
  base::Channel<Event> ch;
  {
    auto sub = bus_->Subscribe(1, {kVpnFailed});
    ch = sub->Chan();
  }
  EXPECT_TRUE(ch.IsClosed());
}

TEST_F(EventsTest, HandOverChannelTakesEventsOnlyWhileItsReaderWaits) {
  auto sub = bus_->Subscribe(0, {kVpnConnecting});
  auto witness = bus_->Subscribe(5, {kVpnConnecting});
  bus_->Emit(kVpnConnecting, Numbered(1));
  ASSERT_EQ(Take(witness, 1).size(), 1u);
  EXPECT_FALSE(sub->Chan().TryRecv());  // nobody was waiting: missed
}

TEST_F(EventsTest, AfterContextEndsEmitReturnsAndNothingIsDelivered) {
  auto sub = bus_->Subscribe(50, {kUserLogin});
  cancel_();
  // More than the queue holds: none of these may block.
  for (int i = 0; i < 30; ++i) bus_->Emit(kUserLogin, Numbered(i));
  bus_.reset();  // waits for the dispatcher
  EXPECT_EQ(sub->Chan().Len(), 0u);
}

TEST_F(EventsTest, LogsEmitsAndSubscriptions) {
  auto sub = bus_->Subscribe(5, {kUserLogin, kUserLoggedOut});
  bus_->Emit(kUserLoggedOut);
  bus_->Emit(kUserLogin, {core::LoginPayload{.Success = true, .Method = "email"}, core::LogoutPayload{.ByUser = true}});
  ASSERT_EQ(Take(sub, 2).size(), 2u);

  auto records = capture_.Records();
  std::vector<logging::Fields> emits;
  std::optional<logging::Fields> subscribe;
  for (const auto& r : records) {
    if (r.message == "emitting event") emits.push_back(r.fields);
    if (r.message == "new subscription request received") subscribe = r.fields;
    EXPECT_EQ(r.severity, logging::Severity::kDebug) << r.message;
  }
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(subscribe->at("procedure"), "subscribe");
  EXPECT_EQ(subscribe->at("events"), "[user_login user_logged_out]");
  ASSERT_EQ(emits.size(), 2u);
  EXPECT_EQ(emits[0].at("procedure"), "emit");
  EXPECT_EQ(emits[0].at("event"), "user_logged_out");
  EXPECT_FALSE(emits[0].contains("payload"));
  EXPECT_EQ(emits[1].at("payload"), "[{Success:true Method:email} {ByUser:true}]");
}

TEST(Payload, PrintsRecordsWithFieldNames) {
  const struct {
    Payload p;
    std::string want;
  } cases[] = {
      {core::OrgIDSubmittedPayload{.Success = false}, "{Success:false}"},
      {core::UserSettingsUpdatedPayload{.Previous = core::AutoConnectSetting{core::AutoConnect::kDisabled},
                                        .Current = core::AutoConnectSetting{core::AutoConnect::kUntrustedWifi}},
       "{Previous:0 Current:2}"},
      {core::UserSettingsUpdatedPayload{.Previous = core::TrustedNetworksSetting{},
                                        .Current = core::TrustedNetworksSetting{{core::SSID("a"), core::SSID("b")}}},
       "{Previous:[] Current:[a b]}"},
      {core::VpnPayload{.Manual = true,
                        .Protocol = core::kTarnWisp,
                        .GatewayID = "g",
                        .GatewayType = "shared",
                        .ServerIP = "1.2.3.4"},
       "{Manual:true Protocol:tarnwisp GatewayID:g GatewayType:shared SmartAccessEnabled:false LocalIP:invalid IP "
       "ServerIP:1.2.3.4}"},
      {core::VpnPayload{.LocalIP = base::IPAddr::From4(10, 5, 0, 2)},
       "{Manual:false Protocol: GatewayID: GatewayType: SmartAccessEnabled:false LocalIP:10.5.0.2 ServerIP:}"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.p), c.want);
}

// Several emitters and subscribers at once, with subscriptions coming and going: every reader
// that keeps up sees each emitter's events in that emitter's order.
TEST(EventsConcurrency, PerEmitterOrderHoldsUnderThreads) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto bus = NewEvents(ctx, logging::Nop());
  constexpr int kEmitters = 3;
  constexpr int kPerEmitter = 200;
  constexpr int kTotal = kEmitters * kPerEmitter;

  std::vector<SubscriptionPtr> readers;
  for (int r = 0; r < 2; ++r) readers.push_back(bus->Subscribe(kTotal, {kUserLogin}));

  std::vector<std::thread> threads;
  for (int e = 0; e < kEmitters; ++e) {
    threads.emplace_back([&bus, e] {
      for (int i = 0; i < kPerEmitter; ++i) bus->Emit(kUserLogin, Numbered(e * kPerEmitter + i));
    });
  }
  // Churn: short-lived subscriptions opened and closed while events flow.
  threads.emplace_back([&bus] {
    for (int i = 0; i < 100; ++i) {
      auto s = bus->Subscribe(1, {kUserLogin, kVpnFailed});
      if (i % 2) s->Close();
    }
  });

  std::vector<std::vector<int>> seen(readers.size());
  for (size_t r = 0; r < readers.size(); ++r) {
    threads.emplace_back([&, r] {
      for (const auto& ev : Take(readers[r], kTotal)) seen[r].push_back(NumberOf(ev));
    });
  }
  for (auto& t : threads) t.join();

  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kTotal));
    std::vector<int> last(kEmitters, -1);
    for (int n : s) {
      int e = n / kPerEmitter;
      EXPECT_GT(n, last[e]);
      last[e] = n;
    }
  }
  cancel();
}

}  // namespace
}  // namespace event
