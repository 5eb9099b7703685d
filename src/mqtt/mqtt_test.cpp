#include "mqtt/mqtt.h"

#include <gtest/gtest.h>

#include <atomic>

#include "api/auth/auth.h"
#include "testing/apiclient/apiclient.h"
#include "testing/fakebackend/fakebackend.h"
#include "testing/fakeappsessions/app_sessions.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/fakedsp/dsp.h"
#include "testing/fakekillswitch/killswitch.h"
#include "testing/logcapture/capture.h"
#include "testing/renewservice/fake_renew_service.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;

class FakeBroker final : public Broker {
 public:
  base::Result<void> Connect() override {
    connected = true;
    return {};
  }
  base::Result<void> Subscribe(const std::vector<std::string>& t) override {
    topics = t;
    subscribed.TrySend(true);
    return {};
  }
  bool IsConnected() override { return connected; }
  void Disconnect(base::Duration) override {
    connected = false;
    disconnected.TrySend(true);
  }
  base::Result<void> Publish(const std::string& topic, const std::string& payload, base::Duration) override {
    published.TrySend(topic + " " + payload);
    return {};
  }
  std::atomic<bool> connected{false};
  std::vector<std::string> topics;
  base::Channel<bool> subscribed{10}, disconnected{10};
  base::Channel<std::string> published{100};
};

class MqttTest : public ::testing::Test {
 public:
  MqttTest() {
    sessions_.access_token = "access-123";
    state_.SetUser(core::User{.Identifier = "user-7"});
    backend_.Reply(
        "POST", "/v1/notifications/tokens",
        testing::fakebackend::Json(200, R"({"username":"u","password":"p","endpoint":"tcp://broker.test:1883"})"));
  }
  ~MqttTest() override {
    cancel_();  // the keeper's waits end with the root context
    svc_.reset();
  }
  void Start() {
    svc_ = std::make_unique<Service>(
        root_,
        Service::Dependencies{.sessions = sessions_,
                              .renew = renew_,
                              .dsp = posture_,
                              .kill_switch = ks_,
                              .state = state_,
                              .api_base_url = backend_.URL(),
                              .http_client = testing::apiclient::ClientFor(backend_),
                              .logger = logs_.Logger(),
                              .clock = clock_,
                              .brokers = [this](const BrokerOptions& o) -> base::Result<std::unique_ptr<Broker>> {
                                options_ = o;
                                auto b = std::make_unique<FakeBroker>();
                                broker_ = b.get();
                                // The service destroys a broker it drops: tests wait on a handle of their own.
                                disconnected_ = b->disconnected;
                                made_.TrySend(true);
                                return std::unique_ptr<Broker>(std::move(b));
                              },
                              .machine_id = [] { return base::Result<std::string>("0123456789abcdef\n"); }});
  }
  void Deliver(const std::string& payload) { svc_->HandleMessage(*broker_, payload); }

  testing::fakebackend::Backend backend_;
  core::data::State state_;
  testing::fakeappsessions::AppSessions sessions_;
  testing::renewservice::FakeRenewService renew_;
  testing::fakedsp::Dsp posture_;
  testing::fakekillswitch::KillSwitch ks_;
  testing::logcapture::Capture logs_;
  fakeclock::FakeClock clock_;
  std::pair<base::Context, base::CancelFunc> root_pair_ = base::WithCancel(base::Background());
  base::Context root_ = root_pair_.first;
  base::CancelFunc cancel_ = root_pair_.second;
  BrokerOptions options_;
  FakeBroker* broker_ = nullptr;
  base::Channel<bool> disconnected_;
  base::Channel<bool> made_{10};
  std::unique_ptr<Service> svc_;
};

TEST_F(MqttTest, ConnectsWithFetchedDetailsAndDropsOnVpnChange) {
  state_.SetLoginStatus(core::LoginStatus::kLoggedIn);
  Start();
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(10s);  // the first wait
  ASSERT_TRUE(made_.RecvFor(10s));
  auto reqs = backend_.WaitForRequests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            "{\"app_user_uid\":\"" + ClientID("0123456789abcdef\n", "user-7") + "\",\"platform_id\":\"500\"}\n");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic dG9rZW46YWNjZXNzLTEyMw==");  // token:access-123
  EXPECT_EQ(options_.endpoint, "tcp://broker.test:1883");
  EXPECT_EQ(options_.client_id.size(), 20u);
  EXPECT_EQ(options_.username, "u");
  EXPECT_EQ(state_.MQTTDetails().Endpoint, "tcp://broker.test:1883");
  ASSERT_TRUE(broker_->subscribed.RecvFor(10s));
  EXPECT_EQ(broker_->topics, Topics());
  EXPECT_EQ(broker_->topics.size(), 9u);

  state_.SetVPNStatus(core::VPNStatus::kConnecting);
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(10s);
  ASSERT_TRUE(disconnected_.RecvFor(10s));
  EXPECT_TRUE(logs_.Contains("vpn status changed"));
  // The next connection waits twice as long.
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(19s);
  EXPECT_FALSE(made_.RecvFor(100ms));
  clock_.Advance(1s);
  EXPECT_TRUE(made_.RecvFor(10s));
}

TEST_F(MqttTest, RefusedTokensBackOffTo60Seconds) {
  backend_.Reply("POST", "/v1/notifications/tokens",
                 testing::fakebackend::Json(200, R"({"code":101234,"error":"nope"})"));
  state_.SetLoginStatus(core::LoginStatus::kLoggedIn);
  Start();
  size_t seen = 0;
  for (auto wait : {10s, 20s, 40s, 60s, 60s}) {
    ASSERT_TRUE(clock_.BlockUntil(1));
    clock_.Advance(wait - 1s);
    EXPECT_EQ(backend_.Requests().size(), seen);
    clock_.Advance(1s);
    ASSERT_EQ(backend_.WaitForRequests(++seen).size(), seen);
  }
  EXPECT_TRUE(logs_.Contains("nope"));
  EXPECT_FALSE(made_.TryRecv());
}

std::string Notification(const std::string& type, const std::string& id) {
  return R"({"message":{"data":{"event":{"type":")" + type +
         R"(","attributes":{}},"metadata":{"acked":false,"message_id":")" + id +
         R"(","target_uid":"t"}},"notification":{}}})";
}

TEST_F(MqttTest, NotificationsActAndAreConfirmed) {
  Start();  // logged out: the keeper only waits
  broker_ = new FakeBroker;
  std::unique_ptr<FakeBroker> owned(broker_);
  struct Case {
    std::string type;
    std::function<bool(MqttTest&)> acted;
  };
  auto calls = [](MqttTest& t) { return t.renew_.gateway_calls.load(); };
  const std::vector<Case> cases = {
      {"olmavex_teams.gateway.updated", [&](MqttTest& t) { return calls(t) == 1; }},
      {"olmavex_teams.team.member_detached", [&](MqttTest& t) { return calls(t) == 2; }},
      {"olmavex_teams.member.activated", [&](MqttTest& t) { return calls(t) == 3; }},
      {"olmavex_teams.member.logout", [](MqttTest& t) { return t.sessions_.logouts == 1; }},
      {"olmavex_teams.setting.saved",
       [](MqttTest& t) { return t.posture_.settings.RecvFor(10s).has_value() && t.ks_.Calls("OnDataUpdate") == 1; }},
      {"olmavex_teams.device_security_posture.rules.updated",
       [](MqttTest& t) { return t.posture_.rules.RecvFor(10s).has_value(); }},
      {"olmavex_teams.device_security_posture.device.confirmed",
       [](MqttTest& t) { return t.posture_.confirmed.RecvFor(10s).has_value(); }},
      {"olmavex_teams.gateway.UPDATED",
       [](MqttTest& t) { return t.logs_.Contains("unknown notification: olmavex_teams.gateway.UPDATED"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string id = "m" + std::to_string(++n);
    Deliver(Notification(c.type, id));
    EXPECT_TRUE(c.acted(*this));
    auto confirmation = broker_->published.RecvFor(10s);
    ASSERT_TRUE(confirmation);
    EXPECT_EQ(*confirmation, "delivered {\"message_id\":\"" + id + "\"}");
  }
  // A logout while the posture blocks the device says so.
  posture_.enabled = true;
  posture_.compliant = false;
  Deliver(Notification("olmavex_teams.member.removed", "m99"));
  EXPECT_TRUE(logs_.Contains("user was logged out, because device is blocked"));
  ASSERT_TRUE(broker_->published.RecvFor(10s));

  // What cannot be decoded is logged once and not confirmed; the service goes on.
  for (const std::string& bad :
       {std::string("not json"), std::string(70000, '['), std::string(500, '[') + "1", std::string("[1,2]")}) {
    logs_.Clear();
    Deliver(bad);
    EXPECT_FALSE(broker_->published.TryRecv());
    EXPECT_EQ(logs_.Lines().size(), 1u) << logs_.Text();
  }
  Deliver(Notification("olmavex_teams.dns_server.updated", "m100"));
  EXPECT_TRUE(broker_->published.RecvFor(10s));
  broker_ = nullptr;
}

TEST(ClientIdentifier, TwentyCharactersPerMachineAndUser) {
  const auto a = ClientID("machine-a\n", "user-1");
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(a, ClientID("machine-a\n", "user-1"));
  EXPECT_NE(a, ClientID("machine-b\n", "user-1"));
  EXPECT_NE(a, ClientID("machine-a\n", "user-2"));
  EXPECT_EQ(ClientID("", "user-1").size(), 20u);
}

}  // namespace
}  // namespace mqtt
