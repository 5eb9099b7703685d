// Faults a user meets, on one tarnwisp lab: the backend answering 500 for a while, the gateway
// vanishing mid-session, the daemon stopped or killed while connected. Each time the daemon and
// `skyfarrow` say clearly what is going on, recover once the fault is gone, and leave the client's
// DNS and routes as they were before the connection.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/lab/lab.h"
#include "testing/lab/status_watch.h"

namespace testing::lab {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Describe(const Outcome& o) { return fmt::format("status {}\n{}\n{}", o.status, o.out, o.err); }

// What the daemon may change on the host and must put back: the resolver file and the routing.
struct HostNet {
  std::string resolv, routes4, rules4, routes6, rules6;
};

// One lab and one login for the whole program: every scenario starts logged in and
// disconnected, and leaves it so.
class LabEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) return;
    // Backend requests spaced 200 ms apart: the reconnections below do not wait for tokens.
    auto up = Lab::Up({.protocol = "tarnwisp", .id = fmt::format("fault-{}", ::getpid()), .backend_refill = "200ms"});
    if (up) lab = std::move(*up);
    else error = up.error().Text();
  }
  void TearDown() override { lab.reset(); }

  std::unique_ptr<Lab> lab;
  std::string error;
};
LabEnvironment* const kEnv = static_cast<LabEnvironment*>(::testing::AddGlobalTestEnvironment(new LabEnvironment));

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces)";
    ASSERT_TRUE(kEnv->lab) << kEnv->error;
  }

  static Lab& L() { return *kEnv->lab; }
  static std::string Logs() {
    return "\ndaemon log (tail):\n" + Tail(L().StateFile("daemon.log"), 60) + "\nbackend log (tail):\n" +
           Tail(L().StateFile("backend.log"), 20);
  }
  static std::string Tail(const std::string& text, size_t lines) {
    size_t at = text.size();
    for (size_t n = 0; at > 0 && n <= lines; --at) {
      if (text[at - 1] == '\n') ++n;
    }
    return text.substr(at);
  }

  static Outcome Status() { return L().Client({"skyfarrow", "--silent", "status"}); }
  static bool LoggedIn() { return Status().out.find("Login: Logged in") != std::string::npos; }
  static void EnsureLoggedIn() {
    if (LoggedIn()) return;
    auto login = L().Login();
    ASSERT_EQ(login.status, 0) << Describe(login) << Logs();
  }
  static Outcome Connect() { return L().Client({"skyfarrow", "--silent", "connect", kGatewayID}); }
  // Waits for the end of the teardown: DNS and routes are put back before "Disconnected".
  static Outcome Disconnect() {
    auto o = L().Client({"skyfarrow", "--silent", "disconnect"});
    std::string last;
    if (o.status == 0) {
      EXPECT_TRUE(L().AwaitStatus("VPN: Disconnected", 30s, &last)) << last;
    }
    return o;
  }
  static bool Reaches() {
    for (int i = 0; i < 5; ++i) {
      if (L().Client({"ping", "-c", "1", "-W", "2", kTestHost}).status == 0) return true;
    }
    return false;
  }

  static HostNet Snapshot() {
    auto ip = [](std::vector<std::string> args) {
      args.insert(args.begin(), "ip");
      return L().Client(args).out;
    };
    // The daemon holds an IPv6 blackhole route from its start to the end of the first tunnel
    // (and again from every tunnel's start to its end): it is the daemon's, not the host's.
    return {.resolv = L().StateFile("client/resolv.conf"),
            .routes4 = ip({"-4", "route", "show", "table", "all"}),
            .rules4 = ip({"-4", "rule"}),
            .routes6 = WithoutLines(ip({"-6", "route", "show", "table", "all"}), "blackhole"),
            .rules6 = ip({"-6", "rule"})};
  }
  static void ExpectSameHostNet(const HostNet& before, const HostNet& after, const std::string& when,
                                bool rules = true) {
    EXPECT_EQ(after.resolv, before.resolv) << "resolv.conf " << when;
    EXPECT_EQ(after.routes4, before.routes4) << "IPv4 routes " << when;
    EXPECT_EQ(after.routes6, before.routes6) << "IPv6 routes " << when;
    if (!rules) return;
    EXPECT_EQ(after.rules4, before.rules4) << "IPv4 rules " << when;
    EXPECT_EQ(after.rules6, before.rules6) << "IPv6 rules " << when;
  }
};

bool Is(const DaemonState& s, Vpn v) { return s.vpn == v; }

TEST_F(Faults, BackendAnswering500RefusesLoginClearlyUntilItIsBack) {
  ASSERT_EQ(L().BackendFail(true).status, 0);
  auto refused = L().Login();
  ASSERT_EQ(L().BackendFail(false).status, 0);
  EXPECT_NE(refused.status, 0) << Describe(refused);
  EXPECT_FALSE(refused.err.empty() && refused.out.empty()) << "the CLI says why";
  EXPECT_THAT(Status().out, HasSubstr("Login: Not logged in"));

  auto login = L().Login();
  ASSERT_EQ(login.status, 0) << Describe(login) << Logs();
  EXPECT_TRUE(LoggedIn());
}

TEST_F(Faults, BackendAnswering500WhileConnectedLeavesTheTunnelUp) {
  EnsureLoggedIn();
  auto connect = Connect();
  ASSERT_EQ(connect.status, 0) << Describe(connect) << Logs();
  StatusWatch watch(L().Socket());
  ASSERT_TRUE(watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected); }, 10s)) << watch.History();
  const size_t from = watch.Count();

  ASSERT_EQ(L().BackendFail(true).status, 0);
  // A command that must ask the backend fails clearly meanwhile; the tunnel does not care.
  auto gateways = L().Client({"skyfarrow", "--silent", "gateways"}, "", 60s);
  EXPECT_TRUE(Reaches()) << Logs();
  ASSERT_EQ(L().BackendFail(false).status, 0);
  EXPECT_FALSE(watch.WaitFor([](const DaemonState& s) { return !Is(s, Vpn::kConnected); }, 0ms, from))
      << watch.History() << "\ngateways: " << Describe(gateways) << Logs();

  auto disconnect = Disconnect();
  EXPECT_EQ(disconnect.status, 0) << Describe(disconnect) << Logs();
}

TEST_F(Faults, GatewayGoneMidSessionIsReportedAndTheTunnelComesBack) {
  EnsureLoggedIn();
  const HostNet before = Snapshot();
  auto connect = Connect();
  ASSERT_EQ(connect.status, 0) << Describe(connect) << Logs();
  StatusWatch watch(L().Socket());
  ASSERT_TRUE(watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected); }, 10s)) << watch.History();
  const size_t connected_at = watch.Count();

  ASSERT_EQ(L().GatewayLink(false).status, 0);
  // Traffic into the dead tunnel makes the engine look for the peer; its handshakes go
  // unanswered, and the daemon reports the tunnel lost (failed, then connecting again).
  std::optional<size_t> lost;
  for (auto deadline = std::chrono::steady_clock::now() + 100s; !lost && std::chrono::steady_clock::now() < deadline;) {
    L().Client({"ping", "-c", "1", "-W", "1", kTestHost});
    lost = watch.WaitFor([](const DaemonState& s) { return !Is(s, Vpn::kConnected); }, 0ms, connected_at);
  }
  ASSERT_TRUE(lost) << "still connected without a gateway: " << watch.History() << Logs();
  EXPECT_THAT(L().StateFile("daemon.log"), HasSubstr("Handshake timeout"));
  EXPECT_THAT(Status().out, AnyOf(HasSubstr("VPN: Failed"), HasSubstr("VPN: Connecting"))) << watch.History();

  ASSERT_EQ(L().GatewayLink(true).status, 0);
  // The daemon keeps trying the user's gateway and connects once it is back.
  EXPECT_TRUE(watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected); }, 90s, *lost + 1))
      << watch.History() << Logs();
  EXPECT_TRUE(Reaches()) << watch.History() << Logs();

  auto disconnect = Disconnect();
  EXPECT_EQ(disconnect.status, 0) << Describe(disconnect) << Logs();
  EXPECT_THAT(Status().out, HasSubstr("VPN: Disconnected"));
  ExpectSameHostNet(before, Snapshot(), "after the disconnect");
}

struct Stop {
  const char* name;
  bool kill;
};
void PrintTo(const Stop& s, std::ostream* os) { *os << s.name; }

class DaemonStopped : public Faults, public ::testing::WithParamInterface<Stop> {};

TEST_P(DaemonStopped, WhileConnectedLeavesDnsAndRoutesAndTheNextStartServes) {
  EnsureLoggedIn();
  const HostNet before = Snapshot();
  auto connect = Connect();
  ASSERT_EQ(connect.status, 0) << Describe(connect) << Logs();
  ASSERT_TRUE(Reaches()) << Logs();

  auto stop = L().DaemonStop(GetParam().kill ? "KILL" : "TERM");
  ASSERT_EQ(stop.status, 0) << Describe(stop) << Logs();
  if (!GetParam().kill) ExpectSameHostNet(before, Snapshot(), "after the daemon's ordered shut-down");
  EXPECT_NE(L().Client({"ping", "-c", "1", "-W", "1", kTestHost}).status, 0) << "no tunnel without the daemon";

  auto start = L().DaemonStart();
  ASSERT_EQ(start.status, 0) << Describe(start) << Logs();
  // The stored session logs the user in again; the connection is not made again by itself
  // (it was the user's, and the user's choice does not outlive the daemon).
  StatusWatch watch(L().Socket());
  EXPECT_TRUE(watch.WaitFor([](const DaemonState& s) { return s.logged_in; }, 60s)) << watch.History() << Logs();
  auto status = Status();
  EXPECT_THAT(status.out, HasSubstr("Login: Logged in")) << Describe(status);
  EXPECT_THAT(status.out, Not(HasSubstr("VPN: Connected"))) << Describe(status);
  // A killed daemon's tunnel device went with it, and its routes; its policy rules stay, pointing
  // at the emptied table (so no traffic goes astray), until the next tunnel's teardown clears
  // every copy of them. The resolver file is restored at start.
  ExpectSameHostNet(before, Snapshot(), "after the daemon started again", !GetParam().kill);

  connect = Connect();
  ASSERT_EQ(connect.status, 0) << Describe(connect) << Logs();
  EXPECT_TRUE(Reaches()) << Logs();
  auto disconnect = Disconnect();
  EXPECT_EQ(disconnect.status, 0) << Describe(disconnect) << Logs();
  ExpectSameHostNet(before, Snapshot(), "after connecting and disconnecting again");
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStopped, ::testing::Values(Stop{"sigterm", false}, Stop{"sigkill", true}),
                         [](const ::testing::TestParamInfo<Stop>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace testing::lab
