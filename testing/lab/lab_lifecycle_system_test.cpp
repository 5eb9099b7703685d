// A connection's life and its ends, one row per protocol, each on a lab of its own: the first
// connect after a login is not called off by the credentials its own set-up fetched; connect and
// disconnect cycles leave the host's routes, rules, links, IPsec state and firewall exactly as
// before; a tunnel program killed while connected ends "Connected" and the daemon connects
// again; a daemon killed while connected leaves nothing that stops the next one from connecting
// again by itself (auto-connect); a daemon stopped while connected leaves the host as it was
// while disconnected. Apart from those, a daemon restarted during a backend outage connects with
// what it stored (Outage, for the WireGuard-based protocol and OpenVPN).
//
// SF_LAB_CYCLES sets the number of connect and disconnect cycles (5 by default: CI runs the rows
// side by side on two cores; 20 for a longer run by hand).
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/lab/lab.h"
#include "testing/lab/status_watch.h"

namespace testing::lab {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Row {
  std::string protocol;
  // Where the daemon records the tunnel program's process number (under its /run/skyfarrow);
  // empty: the tunnel lives inside the daemon.
  std::string program_pid;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.protocol; }

const Row kRows[] = {
    {"tarnwisp", ""},
    {"openvpn_udp", ".openvpn/openvpn.pid"},
    {"openvpn_tcp", ".openvpn/openvpn.pid"},
    // Charon's own pid file (the process behind skyfarrow-charon).
    {"ikev2_ipsec", ".ikev2/charon.pid"},
};

std::string Describe(const Outcome& o) { return fmt::format("status {}\n{}\n{}", o.status, o.out, o.err); }

int Cycles() {
  const char* v = std::getenv("SF_LAB_CYCLES");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 5;
}

bool Is(const DaemonState& s, Vpn v) { return s.vpn == v; }

class Lifecycle : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces)";
    auto up = Lab::Up({.protocol = GetParam().protocol,
                       .id = fmt::format("life-{}-{}", GetParam().protocol.substr(0, 4), ::getpid()),
                       .backend_refill = "200ms"});
    ASSERT_TRUE(up) << up.error().Text();
    lab_ = std::move(*up);
  }

  Lab& L() { return *lab_; }
  std::string Logs() {
    auto tail = [](const std::string& text, size_t lines) {
      size_t at = text.size();
      for (size_t n = 0; at > 0 && n <= lines; --at) {
        if (text[at - 1] == '\n') ++n;
      }
      return text.substr(at);
    };
    return "\ndaemon log (tail):\n" + tail(L().StateFile("daemon.log"), 80);
  }
  Outcome Connect() { return L().Client({"skyfarrow", "--silent", "connect", kGatewayID}, "", 180s); }
  void Disconnect() {
    auto o = L().Client({"skyfarrow", "--silent", "disconnect"});
    ASSERT_EQ(o.status, 0) << Describe(o) << Logs();
    std::string last;
    ASSERT_TRUE(L().AwaitStatus("VPN: Disconnected", 30s, &last)) << last << Logs();
  }
  bool Reaches() {
    for (int i = 0; i < 5; ++i) {
      if (L().Client({"ping", "-c", "1", "-W", "2", kTestHost}).status == 0) return true;
    }
    return false;
  }

  // What a connection may change on the host and must put back. The daemon holds an IPv6
  // blackhole route from its start to the end of the first tunnel: the daemon's, not the host's.
  std::string HostState() {
    std::string out;
    for (auto args : std::vector<std::vector<std::string>>{{"ip", "-4", "route", "show", "table", "all"},
                                                           {"ip", "-6", "route", "show", "table", "all"},
                                                           {"ip", "-4", "rule"},
                                                           {"ip", "-6", "rule"},
                                                           {"ip", "-o", "link", "show"},
                                                           {"ip", "xfrm", "state"},
                                                           {"ip", "xfrm", "policy"},
                                                           {"nft", "list", "ruleset"}}) {
      auto o = L().Client(args);
      EXPECT_EQ(o.status, 0) << Describe(o);
      std::string text = o.out;
      // The link-local address (and its route) come once duplicate detection is done, whenever
      // that is: the host's, not the daemon's.
      if (args[1] == "-6") text = WithoutLines(WithoutLines(text, "blackhole"), "fe80::");
      // Link counters and states that move on their own.
      if (args[2] == "link") text = WithoutLines(text, "lo:");
      out += "== " + fmt::format("{}", fmt::join(args, " ")) + "\n" + text;
    }
    return out + "== resolv.conf\n" + L().StateFile("client/resolv.conf");
  }

  // Kills the tunnel program from outside; empty when it was found.
  std::string KillTunnelProgram() {
    std::ifstream in(L().RunDir() + "/" + GetParam().program_pid);
    long pid = 0;
    in >> pid;
    if (pid <= 1) return "no process recorded";
    // The number is the program's as long as it runs: the daemon reaps it only after this.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return fmt::format("kill {}: {}", pid, std::strerror(errno));
    return "";
  }

  std::unique_ptr<Lab> lab_;
};

TEST_P(Lifecycle, ConnectsCyclesCleanlyAndRecoversFromKilledPrograms) {
  const Row& row = GetParam();
  auto login = L().Login();
  ASSERT_EQ(login.status, 0) << Describe(login) << Logs();
  const std::string before = HostState();

  // The first connect after the login fetches the service credentials, which the daemon did not
  // have: that change is the pass's own and does not call the pass off.
  {
    StatusWatch watch(L().Socket());
    auto connect = Connect();
    ASSERT_EQ(connect.status, 0) << Describe(connect) << Logs();
    ASSERT_TRUE(watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected); }, 30s))
        << watch.History() << Logs();
    EXPECT_FALSE(watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kDisconnecting); }, 0ms))
        << "the connect was called off on the way: " << watch.History();
    EXPECT_THAT(L().StateFile("daemon.log"), ::testing::Not(HasSubstr("context canceled")));
    ASSERT_TRUE(Reaches()) << Logs();
    Disconnect();
    EXPECT_EQ(HostState(), before) << "after the first connection";
  }

  for (int i = 0; i < Cycles(); ++i) {
    SCOPED_TRACE(fmt::format("cycle {}", i + 1));
    auto connect = Connect();
    ASSERT_EQ(connect.status, 0) << Describe(connect) << Logs();
    Disconnect();
    ASSERT_EQ(HostState(), before) << Logs();
  }

  // The tunnel program killed while connected: "Connected" ends, and the daemon connects again.
  if (!row.program_pid.empty()) {
    auto connect = Connect();
    ASSERT_EQ(connect.status, 0) << Describe(connect) << Logs();
    StatusWatch watch(L().Socket());
    ASSERT_TRUE(watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected); }, 10s)) << watch.History();
    const size_t connected = watch.Count();
    ASSERT_EQ(KillTunnelProgram(), "");
    auto lost = watch.WaitFor([](const DaemonState& s) { return !Is(s, Vpn::kConnected); }, 30s, connected);
    ASSERT_TRUE(lost) << "still connected without its program: " << watch.History() << Logs();
    EXPECT_TRUE(watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected); }, 90s, *lost + 1))
        << watch.History() << Logs();
    EXPECT_TRUE(Reaches()) << Logs();
    Disconnect();
    EXPECT_EQ(HostState(), before) << "after the program was killed" << Logs();
  }

  // The daemon killed while connected, with auto-connect on: the next daemon clears what the
  // killed one left and connects by itself.
  {
    auto set = L().Client({"skyfarrow", "--silent", "settings", "set", "autoconnect"}, "1\n");
    ASSERT_EQ(set.status, 0) << Describe(set);
    auto connect = Connect();
    ASSERT_EQ(connect.status, 0) << Describe(connect) << Logs();
    ASSERT_EQ(L().DaemonStop("KILL").status, 0);
    auto start = L().DaemonStart();
    ASSERT_EQ(start.status, 0) << Describe(start) << Logs();
    StatusWatch watch(L().Socket());
    EXPECT_TRUE(watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected); }, 120s))
        << watch.History() << Logs();
    EXPECT_TRUE(Reaches()) << Logs();
    Disconnect();
    auto unset = L().Client({"skyfarrow", "--silent", "settings", "set", "autoconnect"}, "3\n");
    EXPECT_EQ(unset.status, 0) << Describe(unset);
    // A killed daemon cannot put the resolver file back; the next start does. The rest must be
    // as before once the reconnected tunnel was taken down.
    EXPECT_EQ(HostState(), before) << "after a killed daemon's successor disconnected" << Logs();
  }

  // The daemon stopped while connected: its shut-down takes the tunnel down first.
  {
    auto connect = Connect();
    ASSERT_EQ(connect.status, 0) << Describe(connect) << Logs();
    auto stop = L().DaemonStop("TERM");
    ASSERT_EQ(stop.status, 0) << Describe(stop) << Logs();
    EXPECT_THAT(L().StateFile("daemon.log"), ::testing::Not(HasSubstr("database is closed")));
    EXPECT_EQ(HostState(), before) << "after an ordered stop while connected" << Logs();
    ASSERT_EQ(L().DaemonStart().status, 0);
  }

  // The same with the kill switch in force (Always On): the table left in force is the one for
  // the disconnected state, not the connected one that drops DNS outside the tunnel.
  {
    StatusWatch watch(L().Socket());
    ASSERT_TRUE(watch.WaitFor([](const DaemonState& s) { return s.logged_in; }, 60s)) << watch.History() << Logs();
    auto set = L().Client({"skyfarrow", "--silent", "settings", "set", "alwayson"}, "2\nyes\n");
    ASSERT_EQ(set.status, 0) << Describe(set);
    // Always On turns auto-connect on: the daemon connects by itself.
    ASSERT_TRUE(watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected); }, 120s))
        << watch.History() << Logs();
    Disconnect();
    const std::string disconnected = L().Client({"nft", "list", "ruleset"}).out;
    ASSERT_THAT(disconnected, HasSubstr("qv_killswitch")) << "the kill switch is in force";
    auto connect = Connect();
    ASSERT_EQ(connect.status, 0) << Describe(connect) << Logs();
    auto stop = L().DaemonStop("TERM");
    ASSERT_EQ(stop.status, 0) << Describe(stop) << Logs();
    EXPECT_EQ(L().Client({"nft", "list", "ruleset"}).out, disconnected) << Logs();
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Lifecycle, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.protocol; });

// Always On, then the daemon restarted while every backend request fails: the stored session,
// gateways and service credentials (and the tunnel key uploaded before) carry the connection.
// Once the backend answers again, the daemon's next session check reaches it and the tunnel
// stays up.
class Outage : public Lifecycle {};

TEST_P(Outage, RestartDuringABackendOutageConnectsWithTheStoredData) {
  auto login = L().Login();
  ASSERT_EQ(login.status, 0) << Describe(login) << Logs();
  {
    StatusWatch watch(L().Socket());
    auto set = L().Client({"skyfarrow", "--silent", "settings", "set", "alwayson"}, "2\nyes\n");
    ASSERT_EQ(set.status, 0) << Describe(set);
    ASSERT_TRUE(watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected); }, 120s))
        << watch.History() << Logs();
  }

  auto stop = L().DaemonStop("TERM");
  ASSERT_EQ(stop.status, 0) << Describe(stop) << Logs();
  ASSERT_EQ(L().BackendFail(true).status, 0);
  const size_t outage_from = L().StateFile("backend.log").size();
  auto start = L().DaemonStart();
  ASSERT_EQ(start.status, 0) << Describe(start) << Logs();
  StatusWatch watch(L().Socket());
  auto connected = watch.WaitFor([](const DaemonState& s) { return s.logged_in && Is(s, Vpn::kConnected); }, 120s);
  ASSERT_TRUE(connected) << watch.History() << Logs();
  EXPECT_TRUE(Reaches()) << Logs();
  // The daemon did ask, and got nothing: the tunnel stands on what was stored.
  std::istringstream asked(L().StateFile("backend.log").substr(outage_from));
  size_t requests = 0;
  for (std::string line; std::getline(asked, line); ++requests) EXPECT_TRUE(line.ends_with(" 500")) << line;
  EXPECT_GT(requests, 0u);

  const size_t back_from = L().StateFile("backend.log").size();
  ASSERT_EQ(L().BackendFail(false).status, 0);
  // The data-update loop runs every minute (give or take ten seconds); its session check is due.
  EXPECT_TRUE(L().AwaitStateFile("backend.log", "GET /v1/users/current 200", back_from, 150s)) << Logs();
  EXPECT_THAT(L().Client({"skyfarrow", "--silent", "status"}).out, HasSubstr("Login: Logged in"));
  EXPECT_FALSE(watch.WaitFor([](const DaemonState& s) { return !Is(s, Vpn::kConnected); }, 0ms, *connected))
      << "the tunnel went down on the way: " << watch.History();
  Disconnect();
}

// Always On with the IKEv2 driver is not settled yet (see the Always On stop above).
INSTANTIATE_TEST_SUITE_P(Protocols, Outage, ::testing::Values(kRows[0], kRows[1]),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.protocol; });

}  // namespace
}  // namespace testing::lab
