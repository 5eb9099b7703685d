// A connection's life and its ends, one row per protocol, each on a lab of its own: the first
// connect after a login is not called off by the credentials its own set-up fetched; connect and
// disconnect cycles leave the host's routes, rules, links, IPsec state and firewall exactly as
// before; a tunnel program killed while connected ends "Connected" and the daemon connects
// again; a daemon killed while connected leaves nothing that stops the next one from connecting
// again by itself (auto-connect); a daemon stopped while connected, or while a connect is under
// way, ends in order and leaves the host as it was while disconnected, with a resolver on the
// local network answering again when the kill switch is on; a gateway that goes away while
// connected ends "Connected", and the daemon connects again once it is back. Apart from those,
// a daemon restarted during a backend outage connects with what it stored (Outage, for the
// WireGuard-based protocol and OpenVPN).
//
// SF_LAB_CYCLES sets the number of connect and disconnect cycles (5 by default: CI runs the rows
// side by side on two cores; 20 for a longer run by hand).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "dnsmsg/dnsmsg.h"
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
  // How soon the protocol notices a gateway that answers nothing any more, with traffic going
  // into the tunnel.
  std::chrono::seconds gone_noticed;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.protocol; }

const Row kRows[] = {
    // Unanswered traffic starts a handshake 15 s later, and five unanswered initiations give up
    // 25 to 27 s after the first.
    {"tarnwisp", "", 60s},
    // The client's configuration leaves the dead-peer timeout to the server, which pushes its
    // ping-restart: 60 s from the lab's gateway (keepalive 10 60).
    {"openvpn_udp", ".openvpn/openvpn.pid", 90s},
    {"openvpn_tcp", ".openvpn/openvpn.pid", 90s},
    // Charon's own pid file (the process behind skyfarrow-charon). Its liveness check begins
    // after 10 s without a packet from the gateway and gives up about 14 s later.
    {"ikev2_ipsec", ".ikev2/charon.pid", 30s},
};

std::string Describe(const Outcome& o) { return fmt::format("status {}\n{}\n{}", o.status, o.out, o.err); }

int Cycles() {
  const char* v = std::getenv("SF_LAB_CYCLES");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 5;
}

bool Is(const DaemonState& s, Vpn v) { return s.vpn == v; }

// SF_LAB_ID_PREFIX goes before the lab's id, so that the labs of several people on one machine
// can be told apart (a lab id has at most 20 characters).
std::string IdPrefix() {
  const char* v = std::getenv("SF_LAB_ID_PREFIX");
  return v && std::strlen(v) <= 3 ? v : "";
}

// Asks the resolver at address (port 53) for name's A record from the lab's client network
// namespace, over UDP, as any program on the client would: whether an answer came within a
// second. The socket is made on a thread of its own that joined the namespace. Not through the
// kill switch's DNS client: its queries carry the daemon's firewall mark, and this one must be
// any program's, unmarked.
bool LocalLookUpAnswered(const Lab& lab, const std::string& address, const std::string& name) {
  bool answered = false;
  std::thread t([&] {
    base::UniqueFd ns(::open(("/run/netns/" + lab.ClientNetns()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.Get(), CLONE_NEWNET) != 0) return;
    base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto at = base::ParseAddr(address);
    const dnsmsg::Question q{.name = name, .type = dnsmsg::kTypeA, .id = static_cast<uint16_t>(::getpid())};
    auto query = dnsmsg::BuildQuery(q);
    if (!sock || !at || !query) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr = at->ToInAddr();
    if (::sendto(sock.Get(), query->data(), query->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      pollfd p{.fd = sock.Get(), .events = POLLIN, .revents = 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (::poll(&p, 1, static_cast<int>(left) + 1) != 1) continue;
      uint8_t buf[512];
      ssize_t n = ::recv(sock.Get(), buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto reply = dnsmsg::ParseReply(q, std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (reply && *reply) {
        answered = true;
        return;
      }
    }
  });
  t.join();
  return answered;
}

class Lifecycle : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces)";
    auto up = Lab::Up({.protocol = GetParam().protocol,
                       .id = fmt::format("{}life-{}-{}", IdPrefix(), GetParam().protocol.substr(0, 4), ::getpid()),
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

  // The router drops every packet it would forward between the client and the gateway (true),
  // silently, as a gateway that answers nothing; false lets them through again.
  Outcome HoldGateway(bool hold) {
    if (!hold) return L().Router({"nft", "delete", "table", "inet", "hold_gateway"});
    return L().Router({"nft",
                       "add table inet hold_gateway; "
                       "add chain inet hold_gateway forward { type filter hook forward priority 0; policy drop; }"});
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
    EXPECT_THAT(stop.out, HasSubstr("daemon exit status 0")) << Describe(stop) << Logs();
    EXPECT_THAT(L().StateFile("daemon.log"), ::testing::Not(HasSubstr("database is closed")));
    EXPECT_EQ(HostState(), before) << "after an ordered stop while connected" << Logs();
    ASSERT_EQ(L().DaemonStart().status, 0);
  }
}

// The daemon stopped (SIGTERM) while a connect is under way, and while connected with the kill
// switch on: each time the shut-down ends in order and leaves the host as while disconnected.
TEST_P(Lifecycle, StopsInOrderDuringAConnectAndWithTheKillSwitchOn) {
  auto login = L().Login();
  ASSERT_EQ(login.status, 0) << Describe(login) << Logs();
  const std::string before = HostState();

  // A connect under way: the cancelled tunnel goes at once, so the shut-down ends in order well
  // before its watchdog, and nothing of the half-made tunnel (link, route, rule, IPsec state,
  // resolver) stays behind. The next start serves (the block below connects through it). The
  // router drops what goes to and from the gateway meanwhile, so that however fast the connect
  // would be, it is still under way when the stop lands, and still without an answer that could
  // end it sooner.
  for (auto into : {300ms, 1000ms}) {
    SCOPED_TRACE(fmt::format("stopped {} ms into a connect", into.count()));
    StatusWatch watch(L().Socket());
    ASSERT_TRUE(watch.WaitFor([](const DaemonState& s) { return s.logged_in; }, 60s)) << watch.History() << Logs();
    auto hold = HoldGateway(true);
    ASSERT_EQ(hold.status, 0) << Describe(hold);
    auto connect = L().StartClient({"skyfarrow", "--silent", "connect", kGatewayID}, L().state() + "/connect.out");
    ASSERT_TRUE(connect) << connect.error().Text();
    auto connecting = watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnecting); }, 30s);
    ASSERT_TRUE(connecting) << watch.History() << Logs();
    // Where in the connect the stop lands; nothing waits on it.
    std::this_thread::sleep_for(into);
    auto stop = L().DaemonStop("TERM");
    ASSERT_EQ(stop.status, 0) << Describe(stop) << Logs();
    // The stream ends with the daemon: by then every state the daemon sent is in.
    watch.WaitFor([](const DaemonState&) { return false; }, 10s);
    EXPECT_TRUE(watch.Ended()) << "the stream outlived the daemon: " << watch.History();
    EXPECT_FALSE(watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected) || Is(s, Vpn::kFailed); }, 0ms,
                               *connecting))
        << "the connect ended before the stop landed: " << watch.History() << Logs();
    // A shut-down the watchdog had to end exits with status 1.
    EXPECT_THAT(stop.out, HasSubstr("daemon exit status 0")) << Describe(stop) << Logs();
    ASSERT_EQ(HoldGateway(false).status, 0);
    EXPECT_EQ(HostState(), before) << "after a stop during a connect" << Logs();
    ASSERT_EQ(L().DaemonStart().status, 0);
  }

  // Connected with the kill switch in force (Always On): the table left in force is the one for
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
    // A resolver on the local network, on the router as a home router has one: answered while
    // disconnected (the kill switch lets the private ranges through), and again once the daemon
    // has gone.
    auto resolver =
        L().StartRouter({L().build() + "/testing/fakedns/skyfarrow-fakedns", "--listen",
                         fmt::format("{}:53", kRouterIP), "--name", fmt::format("router.lab.test={}", kRouterIP)},
                        L().state() + "/local-dns.out");
    ASSERT_TRUE(resolver) << resolver.error().Text();
    ASSERT_TRUE((*resolver)->WaitForOutput("ready", 10s)) << (*resolver)->Output();
    EXPECT_TRUE(LocalLookUpAnswered(L(), kRouterIP, "router.lab.test")) << "while disconnected";
    auto connect = Connect();
    ASSERT_EQ(connect.status, 0) << Describe(connect) << Logs();
    auto stop = L().DaemonStop("TERM");
    ASSERT_EQ(stop.status, 0) << Describe(stop) << Logs();
    EXPECT_THAT(stop.out, HasSubstr("daemon exit status 0")) << Describe(stop) << Logs();
    EXPECT_EQ(L().Client({"nft", "list", "ruleset"}).out, disconnected) << Logs();
    EXPECT_TRUE(LocalLookUpAnswered(L(), kRouterIP, "router.lab.test")) << "after the daemon stopped" << Logs();
  }
}

// The gateway gone while connected: the link to it cut, so that nothing answers any more, not
// even with a refusal. With traffic going into the tunnel, "Connected" ends within the
// protocol's bound, and the daemon connects again once the gateway is back.
TEST_P(Lifecycle, GatewayGoneEndsConnectedAndTheTunnelComesBack) {
  const Row& row = GetParam();
  auto login = L().Login();
  ASSERT_EQ(login.status, 0) << Describe(login) << Logs();
  const std::string before = HostState();
  auto connect = Connect();
  ASSERT_EQ(connect.status, 0) << Describe(connect) << Logs();
  StatusWatch watch(L().Socket());
  ASSERT_TRUE(watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected); }, 10s)) << watch.History();
  const size_t connected = watch.Count();

  ASSERT_EQ(L().GatewayLink(false).status, 0);
  const auto cut = std::chrono::steady_clock::now();
  std::optional<size_t> lost;
  while (!lost && std::chrono::steady_clock::now() - cut < row.gone_noticed) {
    L().Client({"ping", "-c", "1", "-W", "1", kTestHost});
    lost = watch.WaitFor([](const DaemonState& s) { return !Is(s, Vpn::kConnected); }, 0ms, connected);
  }
  const auto noticed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cut);
  ASSERT_TRUE(lost) << "still connected " << noticed.count() << " s after the gateway went: " << watch.History()
                    << Logs();
  fmt::print("{}: the gateway's loss ended \"Connected\" within {} s\n", row.protocol, noticed.count());

  ASSERT_EQ(L().GatewayLink(true).status, 0);
  EXPECT_TRUE(watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected); }, 180s, *lost + 1))
      << watch.History() << Logs();
  EXPECT_TRUE(Reaches()) << Logs();
  Disconnect();
  EXPECT_EQ(HostState(), before) << "after the gateway came back and the tunnel went down" << Logs();
}

// How long the gateway stays away (SF_LAB_GONE_SECONDS, 90 by default).
std::chrono::seconds GoneFor() {
  const char* v = std::getenv("SF_LAB_GONE_SECONDS");
  int n = v ? std::atoi(v) : 0;
  return std::chrono::seconds(n > 0 ? n : 90);
}

// Always On, and the gateway gone for a while while connected: every attempt meanwhile fails,
// however it fails (a start that cannot reach the gateway included), and the daemon keeps trying
// by itself; once the gateway is back it connects again within a minute, with no one's help.
TEST_P(Lifecycle, AlwaysOnConnectsAgainOnceTheGatewayIsBack) {
  const Row& row = GetParam();
  const auto gone = GoneFor();
  auto login = L().Login();
  ASSERT_EQ(login.status, 0) << Describe(login) << Logs();
  StatusWatch watch(L().Socket());
  auto set = L().Client({"skyfarrow", "--silent", "settings", "set", "alwayson"}, "2\nyes\n");
  ASSERT_EQ(set.status, 0) << Describe(set);
  auto connected = watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected); }, 120s);
  ASSERT_TRUE(connected) << watch.History() << Logs();

  ASSERT_EQ(L().GatewayLink(false).status, 0);
  const auto cut = std::chrono::steady_clock::now();
  std::optional<size_t> lost;
  while (!lost && std::chrono::steady_clock::now() - cut < row.gone_noticed) {
    L().Client({"ping", "-c", "1", "-W", "1", kTestHost});
    lost = watch.WaitFor([](const DaemonState& s) { return !Is(s, Vpn::kConnected); }, 0ms, *connected + 1);
  }
  const auto noticed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cut);
  ASSERT_TRUE(lost) << "still connected " << noticed.count() << " s after the gateway went: " << watch.History()
                    << Logs();
  // The outage lasts as long as the scenario says; nothing is awaited here.
  std::this_thread::sleep_until(cut + gone);
  size_t attempts = 0;
  for (size_t from = *lost;;) {
    auto i = watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnecting); }, 0ms, from);
    if (!i) break;
    ++attempts;
    from = *i + 1;
  }
  EXPECT_FALSE(watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected); }, 0ms, *lost))
      << "connected while the gateway was gone: " << watch.History();
  const size_t back_from = watch.Count();

  ASSERT_EQ(L().GatewayLink(true).status, 0);
  const auto back = std::chrono::steady_clock::now();
  const auto again = watch.WaitFor([](const DaemonState& s) { return Is(s, Vpn::kConnected); }, 60s,
                                   back_from > 0 ? back_from - 1 : 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  fmt::print(
      "{}: gateway gone {} s: loss noticed within {} s, {} attempts while gone, connected {:.1f} s after its "
      "return\n",
      row.protocol, gone.count(), noticed.count(), attempts, took.count() / 1000.0);
  ASSERT_TRUE(again) << "not connected a minute after the gateway came back: " << watch.History() << Logs();
  EXPECT_GE(attempts, 1u) << "no attempt while the gateway was gone: " << watch.History();
  EXPECT_TRUE(Reaches()) << Logs();
  Disconnect();
}

int RaceRounds() {
  const char* v = std::getenv("SF_LAB_RACE_ROUNDS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 20;
}

// A connect and a disconnect from two clients at once, or the disconnect a little into the
// connect: the connect command always ends, connected (the disconnect came first) or with the
// line that the connection was cancelled and its own exit status.
TEST_P(Lifecycle, ConnectCalledOffByADisconnectEnds) {
  const Row& row = GetParam();
  auto login = L().Login();
  ASSERT_EQ(login.status, 0) << Describe(login) << Logs();
  {
    auto connect = Connect();
    ASSERT_EQ(connect.status, 0) << Describe(connect) << Logs();
    Disconnect();
  }
  const std::chrono::milliseconds offsets[] = {0ms, 200ms, 500ms, 1000ms};
  int cancelled = 0;
  int connected = 0;
  std::chrono::milliseconds slowest{0};
  for (int round = 0; round < RaceRounds(); ++round) {
    const auto offset = offsets[round % std::size(offsets)];
    SCOPED_TRACE(fmt::format("round {}, disconnect {} ms into the connect", round + 1, offset.count()));
    Outcome connect;
    std::thread connecting([&] { connect = L().Client({"skyfarrow", "--silent", "connect", kGatewayID}, "", 150s); });
    // Where in the connect the disconnect lands; nothing waits on it.
    std::this_thread::sleep_for(offset);
    auto disconnect = L().Client({"skyfarrow", "--silent", "disconnect"});
    const auto severed = std::chrono::steady_clock::now();
    connecting.join();
    const auto ended =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - severed);
    ASSERT_FALSE(connect.timed_out) << "the connect command hung: " << Describe(connect) << Logs();
    if (connect.status == 0) {
      ++connected;
    } else {
      ASSERT_EQ(connect.status, 2) << Describe(connect) << "\ndisconnect: " << Describe(disconnect) << Logs();
      EXPECT_EQ(connect.err, "The connection was cancelled.\n");
      ++cancelled;
      slowest = std::max(slowest, ended);
    }
    // Disconnected again for the next round, whatever the race gave.
    L().Client({"skyfarrow", "--silent", "disconnect"});
    std::string last;
    ASSERT_TRUE(L().AwaitStatus("VPN: Disconnected", 60s, &last)) << last << Logs();
  }
  fmt::print(
      "{}: {} rounds: {} cancelled, {} connected first; a cancelled connect ended at most {:.1f} s after the "
      "disconnect\n",
      row.protocol, RaceRounds(), cancelled, connected, slowest.count() / 1000.0);
  EXPECT_GT(cancelled, 0) << "no round called a connect off";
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
  const auto started = std::chrono::steady_clock::now();
  auto start = L().DaemonStart();
  ASSERT_EQ(start.status, 0) << Describe(start) << Logs();
  StatusWatch watch(L().Socket());
  auto connected = watch.WaitFor([](const DaemonState& s) { return s.logged_in && Is(s, Vpn::kConnected); }, 120s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  fmt::print("{}: restarted during the outage, connected {:.1f} s after the start ({})\n", GetParam().protocol,
             took.count() / 1000.0, watch.History());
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
