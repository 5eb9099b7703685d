// The service against a real mosquitto broker on loopback (a plain and a TLS listener with a test
// CA made here), with the token endpoint on the fake backend.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/auth/auth.h"
#include "base/channel.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "mqtt/mqtt.h"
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

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Accepting(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

class Mosquitto {
 public:
  Mosquitto(std::string conf, uint16_t port) : conf_(std::move(conf)), port_(port) {}
  ~Mosquitto() { Stop(); }
  // True once the broker accepts on its port; false when it exited or is not accepting after a
  // bound far beyond a normal start, so the test stops there instead of failing later.
  bool Start() {
    auto child = base::Launch("mosquitto", {.args = {"-c", conf_},
                                            .search_path = true,
                                            .fds = {{STDOUT_FILENO, STDOUT_FILENO}, {STDERR_FILENO, STDERR_FILENO}}});
    if (!child) return false;
    child_ = std::move(*child);
    for (int i = 0; i < 600; ++i) {
      if (Accepting(port_)) return true;
      // A short pause that ends at once when the broker exits.
      auto ended = child_.WaitFor(50ms);
      if (!ended || *ended) {
        child_ = base::Child();
        return false;
      }
    }
    return false;
  }
  void Stop() {
    if (!child_.Valid() || child_.Reaped()) return;
    base::IgnoreError(child_.Signal(SIGTERM), "the broker may have ended on its own");
    base::IgnoreError(child_.Wait(), "a stopped broker has nothing to report");
    child_ = base::Child();
  }

 private:
  std::string conf_;
  uint16_t port_;
  base::Child child_;
};

// Publishes a notification from the test's own client until its confirmation comes back.
std::optional<std::string> PublishUntilConfirmed(mqtt::async_client& c, const std::string& id,
                                                 const std::string& type) {
  auto got = std::make_shared<base::Channel<std::string>>(100);
  c.set_message_callback([got](::mqtt::const_message_ptr m) { got->TrySend(m->to_string()); });
  const std::string body =
      R"({"message":{"data":{"event":{"type":")" + type + R"("},"metadata":{"message_id":")" + id + R"("}}}})";
  for (int i = 0; i < 50; ++i) {  // bounded: the service may still be subscribing
    c.publish("gateway_events", body.data(), body.size(), 1, false)->wait_for(5s);
    if (auto m = got->RecvFor(200ms)) return m;
  }
  return std::nullopt;
}

TEST(MqttSystem, TlsBrokerNotificationsConfirmationsAndReconnection) {
  if (base::RunProcess(base::Background(), "/bin/sh", {"-c", "command -v mosquitto"}).exit_error)
    GTEST_SKIP() << "mosquitto not installed";
  char tmpl[] = "/tmp/mqtt-sys-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto pki = base::RunProcess(
      base::Background(), "/bin/sh",
      {"-c", "cd " + dir +
                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=TestCA "
                 "-days 2 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout server.key -out s.csr "
                 "-subj /CN=localhost 2>/dev/null && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > "
                 "ext && openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                 "-days 2 -extfile ext 2>/dev/null"});
  ASSERT_FALSE(pki.start_error || pki.exit_error) << pki.output;
  const uint16_t plain = FreePort(), tls = FreePort();
  {
    std::ofstream conf(dir + "/mosquitto.conf");
    conf << "user root\nper_listener_settings false\nallow_anonymous true\npersistence false\nlog_dest none\n"
         << "listener " << plain << " 127.0.0.1\n"
         << "listener " << tls << " 127.0.0.1\ncafile " << dir << "/ca.pem\ncertfile " << dir << "/server.pem\nkeyfile "
         << dir << "/server.key\n";
  }
  Mosquitto broker(dir + "/mosquitto.conf", tls);
  ASSERT_TRUE(broker.Start());

  testing::fakebackend::Backend backend;
  backend.Reply("POST", "/v1/notifications/tokens",
                testing::fakebackend::Json(200, R"({"username":"u","password":"p","endpoint":"ssl://localhost:)" +
                                                    std::to_string(tls) + R"("})"));
  core::data::State state;
  state.SetUser(core::User{.Identifier = "user-1"});
  state.SetLoginStatus(core::LoginStatus::kLoggedIn);
  testing::fakeappsessions::AppSessions sessions;
  sessions.access_token = "access";
  testing::renewservice::FakeRenewService renew;
  testing::fakedsp::Dsp posture;
  testing::fakekillswitch::KillSwitch ks;
  testing::logcapture::Capture logs;
  fakeclock::FakeClock clock;
  // The service's client reports each loss of its connection here.
  auto lost = std::make_shared<base::Channel<bool>>(8);
  auto [root, cancel] = base::WithCancel(base::Background());
  auto svc = std::make_unique<Service>(
      root, Service::Dependencies{.sessions = sessions,
                                  .renew = renew,
                                  .dsp = posture,
                                  .kill_switch = ks,
                                  .state = state,
                                  .api_base_url = backend.URL(),
                                  .http_client = testing::apiclient::ClientFor(backend),
                                  .logger = logs.Logger(),
                                  .clock = clock,
                                  .brokers =
                                      [lost](const BrokerOptions& o) {
                                        BrokerOptions opts = o;
                                        opts.on_connection_lost = [lost] { lost->TrySend(true); };
                                        return PahoBrokers()(opts);
                                      },
                                  .ca_file = dir + "/ca.pem",
                                  .machine_id = [] { return base::Result<std::string>("m\n"); }});
  // Whatever ends the test, the keeper's waits end first.
  base::ScopeGuard stop([&] { cancel(); });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(10s);
  ASSERT_TRUE(clock.BlockUntil(1)) << logs.Text();  // connected and subscribed: the keeper watches

  ::mqtt::async_client tester("tcp://127.0.0.1:" + std::to_string(plain), "tester");
  ::mqtt::connect_options co;
  co.set_clean_session(true);
  tester.connect(co)->wait();
  tester.subscribe("delivered", 1)->wait();
  auto confirmation = PublishUntilConfirmed(tester, "id-1", "olmavex_teams.gateway.created");
  ASSERT_TRUE(confirmation) << logs.Text();
  EXPECT_EQ(*confirmation, R"({"message_id":"id-1"})");
  EXPECT_GE(renew.gateway_calls, 1);

  // The broker restarts: once the client library has seen the connection drop, the keeper
  // notices at its next check and connects again after its wait. The library sees the drop on
  // its own thread, which a loaded machine may run only after the next check would have come.
  tester.disconnect()->wait();
  broker.Stop();
  ASSERT_TRUE(lost->RecvFor(30s)) << logs.Text();
  clock.Advance(10s);
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_TRUE(logs.Contains("not connected")) << logs.Text();
  ASSERT_TRUE(broker.Start());
  clock.Advance(20s);
  ASSERT_TRUE(clock.BlockUntil(1)) << logs.Text();
  tester.connect(co)->wait();
  tester.subscribe("delivered", 1)->wait();
  confirmation = PublishUntilConfirmed(tester, "id-2", "olmavex_teams.unknown");
  ASSERT_TRUE(confirmation) << logs.Text();
  EXPECT_EQ(*confirmation, R"({"message_id":"id-2"})");
  EXPECT_TRUE(logs.Contains("unknown notification: olmavex_teams.unknown"));
  tester.disconnect()->wait();

  cancel();
  svc.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace mqtt
