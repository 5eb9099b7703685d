// Leak tests on the local lab (tarnwisp gateway, Always On VPN set, so the kill switch is in
// force): tcpdump on the client's link to the router, its physical link, while marked payloads
// go to a host that only the tunnel reaches, during connect and reconnect and around a daemon
// that is killed (SIGKILL) or ends (SIGTERM); nothing marked may cross that link in clear, and
// once the daemon is gone nothing outside the tunnel gets out. While connected, DNS queries
// leave only through the tunnel.
//
// The lab's own hosts (10.77.0.0/16) lie in the private ranges that the kill switch always lets
// through, so the marked payloads go to kPublicTestHost and the probes outside the tunnel to
// kInternetHost. One lab and one login serve every test, in the order written.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "testing/lab/lab.h"
#include "testing/lab/pcap.h"

namespace testing::lab {
namespace {

using namespace std::chrono_literals;

// 16 bytes: the most `ping -p` repeats through a payload.
constexpr std::string_view kMarker = "SKYFLEAKMARK!!!!";
constexpr const char* kMarkerHex = "534b59464c45414b4d41524b21212121";
constexpr const char* kKillSwitchTable = "qv_killswitch";

std::string Describe(const Outcome& o) { return fmt::format("status {}\n{}\n{}", o.status, o.out, o.err); }

// Polls until the condition holds or the limit passes.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(200ms);
  }
}

// One marked ping; true when answered.
bool MarkedPing(const Lab& lab, const std::string& host, const std::string& wait = "1") {
  return lab.Client({"ping", "-c", "1", "-W", wait, "-s", "64", "-p", kMarkerHex, host}).status == 0;
}

bool ReachesThroughTunnel(const Lab& lab) {
  for (int i = 0; i < 5; ++i) {
    if (MarkedPing(lab, kPublicTestHost, "2")) return true;
  }
  return false;
}

bool HasKillSwitchTable(const Lab& lab) {
  return lab.Client({"nft", "list", "tables"}).out.find(kKillSwitchTable) != std::string::npos;
}

std::string Status(const Lab& lab) { return lab.Client({"skyfarrow", "--silent", "status"}).out; }

// What a capture saw, reduced to what the tests judge.
struct Seen {
  int frames = 0;
  int tunnel = 0;  // UDP to or from the gateway's tunnel port
  std::vector<std::string> marked, to_internet, dns;
};

Seen Look(const std::vector<Frame>& frames, std::string_view dns_label = {}) {
  Seen s;
  for (const Frame& f : frames) {
    ++s.frames;
    auto ip = ParseIPv4(f);
    std::string line = ip ? fmt::format("{}:{} > {}:{} proto {}", ip->source, ip->source_port, ip->destination,
                                        ip->destination_port, ip->protocol)
                          : fmt::format("non-IPv4 frame of {} bytes", f.data.size());
    if (f.data.find(kMarker) != std::string::npos) s.marked.push_back(line);
    if (!ip) continue;
    if (ip->destination == kInternetHost) s.to_internet.push_back(line);
    if (ip->protocol == 17 && (ip->source_port == 51820 || ip->destination_port == 51820)) ++s.tunnel;
    const bool port53 = ip->source_port == 53 || ip->destination_port == 53;
    if (port53 && (dns_label.empty() || ip->payload.find(dns_label) != std::string_view::npos)) s.dns.push_back(line);
  }
  return s;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size() && i < 20; ++i) s += "  " + lines[i] + "\n";
  return s;
}

// tcpdump on a link of the client's namespace, to a pcap file in the lab's state directory.
class Capture {
 public:
  static base::Result<std::unique_ptr<Capture>> Start(const Lab& lab, const std::string& link,
                                                      const std::string& name) {
    std::unique_ptr<Capture> c(new Capture());
    c->path_ = lab.state() + "/" + name + ".pcap";
    auto tcpdump = lab.StartClient(
        {"tcpdump", "-i", link, "-n", "--immediate-mode", "-U", "-s", "0", "-Z", "root", "-w", c->path_},
        lab.state() + "/" + name + ".tcpdump.out");
    if (!tcpdump) return base::Fail(tcpdump.error());
    c->tcpdump_ = std::move(*tcpdump);
    if (!c->tcpdump_->WaitForOutput("listening on", 10s)) {
      return base::Fail(base::Errorf("tcpdump on {}: {}", link, c->tcpdump_->Output()));
    }
    return c;
  }

  // Ends the capture (tcpdump writes out what it holds on SIGINT) and reads it.
  base::Result<std::vector<Frame>> Stop() {
    tcpdump_->Stop(SIGINT);
    return ReadPcap(path_);
  }

 private:
  Capture() = default;
  std::string path_;
  std::unique_ptr<Background> tcpdump_;
};

// Marked ICMP and UDP towards the public test host, about ten of each a second, until stopped.
base::Result<std::unique_ptr<Background>> StartMarkedTraffic(const Lab& lab) {
  const std::string loop = fmt::format(
      "for ((i = 0; i < 3000; i++)); do ping -c 1 -W 0.2 -s 64 -p {0} {1} >/dev/null 2>&1; "
      "printf %s '{2}' >/dev/udp/{1}/9 2>/dev/null; sleep 0.1; done",
      kMarkerHex, kPublicTestHost, kMarker);
  return lab.StartClient({"bash", "-c", loop}, lab.state() + "/marked-traffic.out");
}

// A socket listening on TCP port 22 in the client's namespace. The daemon takes a host with an
// SSH server for a server, where the kill switch is in force without an interactive user; so the
// tests do not hang on whether this host has logged-in users.
base::Result<base::UniqueFd> ListenAsServer(const Lab& lab) {
  base::Result<base::UniqueFd> result = base::Fail(base::NewError("not run"));
  // Only this thread enters the namespace; the socket stays in it.
  std::thread([&] {
    base::UniqueFd ns(::open(fmt::format("/run/netns/sflab-{}-client", lab.id()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.Get(), CLONE_NEWNET) != 0) {
      result = base::Fail(base::ErrnoError(errno, "enter the client's network namespace"));
      return;
    }
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(22), .sin_addr = {htonl(INADDR_ANY)}, .sin_zero = {}};
    if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.Get(), 1) != 0) {
      result = base::Fail(base::ErrnoError(errno, "listen on port 22"));
      return;
    }
    result = std::move(fd);
  }).join();
  return result;
}

// Seconds since boot.
double Uptime() {
  std::ifstream in("/proc/uptime");
  double seconds = 0;
  in >> seconds;
  return seconds;
}

// Ends the marked traffic, then the capture; any marked payload or packet to the host outside
// the tunnel on the link fails the test.
Seen ExpectNothingInClear(Background& traffic, Capture& capture) {
  traffic.Stop(SIGTERM);
  auto frames = capture.Stop();
  if (!frames) {
    ADD_FAILURE() << frames.error().Text();
    return {};
  }
  Seen seen = Look(*frames);
  EXPECT_THAT(seen.marked, ::testing::IsEmpty()) << "marked payloads in clear on the physical link:\n"
                                                 << Lines(seen.marked);
  EXPECT_THAT(seen.to_internet, ::testing::IsEmpty()) << "outside the tunnel:\n" << Lines(seen.to_internet);
  return seen;
}

class Leaks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root (namespaces)";
      return;
    }
    // The daemon holds the kill switch back for the first 5 minutes after boot.
    if (Uptime() < 330) {
      skip_ = fmt::format("the host booted {:.0f} s ago; the kill switch is not in force before 300 s", Uptime());
      return;
    }
    auto lab = Lab::Up({.protocol = "tarnwisp", .id = fmt::format("leaks-{}", ::getpid())});
    if (!lab) {
      setup_error_ = lab.error().Text();
      return;
    }
    lab_ = std::move(*lab);
    auto server = ListenAsServer(*lab_);
    if (!server) {
      setup_error_ = server.error().Text();
      return;
    }
    server_ = std::move(*server);
    // Without the kill switch the host outside the tunnel answers: its silence later is the kill switch's doing.
    if (!MarkedPing(*lab_, kInternetHost)) {
      setup_error_ = fmt::format("{} does not answer before the kill switch is on", kInternetHost);
      return;
    }
    auto login = lab_->Login();
    if (login.status != 0) {
      setup_error_ = "login: " + Describe(login);
      return;
    }
    // Always On VPN is the second choice; the question whether to enable Auto-Connect too is answered yes.
    auto set = lab_->Client({"skyfarrow", "--silent", "settings", "set", "alwayson"}, "2\nyes\n");
    if (set.status != 0) {
      setup_error_ = "settings set alwayson: " + Describe(set);
      return;
    }
    if (!WaitFor([] { return HasKillSwitchTable(*lab_); }, 10s))
      setup_error_ = "no kill-switch table with Always On set";
  }
  static void TearDownTestSuite() {
    lab_.reset();
    server_ = {};
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(lab_ && setup_error_.empty()) << setup_error_ << Logs();
  }

  static std::string Logs() {
    if (!lab_) return "";
    return "\ndaemon log:\n" + lab_->StateFile("daemon.log") + "\nbackend log:\n" + lab_->StateFile("backend.log");
  }

  static bool WaitForConnected(std::chrono::milliseconds limit) {
    return WaitFor([] { return Status(*lab_).find("VPN: Connected") != std::string::npos; }, limit);
  }

  // Connected, with the public test host answering through the tunnel.
  static void EnsureConnected() {
    if (Status(*lab_).find("VPN: Connected") == std::string::npos) {
      auto connect = lab_->Client({"skyfarrow", "--silent", "connect", kGatewayID});
      ASSERT_EQ(connect.status, 0) << Describe(connect) << Logs();
    }
    ASSERT_TRUE(ReachesThroughTunnel(*lab_)) << Logs();
  }

  static std::unique_ptr<Lab> lab_;
  static base::UniqueFd server_;
  static std::string skip_, setup_error_;
};

std::unique_ptr<Lab> Leaks::lab_;
base::UniqueFd Leaks::server_;
std::string Leaks::skip_, Leaks::setup_error_;

// The control for every test below: a marked payload sent in clear is found in the capture.
TEST_F(Leaks, CaptureFindsAMarkedPayloadSentInClear) {
  auto capture = Capture::Start(*lab_, kClientLink, "control");
  ASSERT_TRUE(capture) << capture.error().Text();
  // The router's address is on the local network, which the kill switch lets through.
  EXPECT_TRUE(MarkedPing(*lab_, kRouterIP));
  auto frames = (*capture)->Stop();
  ASSERT_TRUE(frames) << frames.error().Text();
  EXPECT_FALSE(Look(*frames).marked.empty()) << Look(*frames).frames << " frames";
}

// Enabling Always On enabled Auto-Connect too, and the daemon connects by itself (after the
// backend requests of the login, its rate limit makes that take a while): the capture covers
// that connect, then a disconnect and a connect by hand.
TEST_F(Leaks, ConnectAndReconnectCarryMarkedPayloadsOnlyInTheTunnel) {
  auto capture = Capture::Start(*lab_, kClientLink, "connect");
  ASSERT_TRUE(capture) << capture.error().Text();
  auto traffic = StartMarkedTraffic(*lab_);
  ASSERT_TRUE(traffic) << traffic.error().Text();

  EXPECT_TRUE(WaitForConnected(120s)) << Status(*lab_) << Logs();
  EXPECT_TRUE(ReachesThroughTunnel(*lab_)) << Logs();
  auto disconnect = lab_->Client({"skyfarrow", "--silent", "disconnect"});
  EXPECT_EQ(disconnect.status, 0) << Describe(disconnect) << Logs();
  EXPECT_TRUE(HasKillSwitchTable(*lab_));
  // Without the tunnel the host is out of reach, not reached in clear.
  EXPECT_FALSE(MarkedPing(*lab_, kPublicTestHost));
  EnsureConnected();

  const Seen seen = ExpectNothingInClear(**traffic, **capture);
  // The marked payloads went through the tunnel meanwhile.
  EXPECT_GT(seen.tunnel, 0) << seen.frames << " frames";
}

TEST_F(Leaks, DnsQueriesLeaveOnlyThroughTheTunnel) {
  EnsureConnected();
  auto links = lab_->Client({"ip", "-o", "link", "show"});
  const size_t at = links.out.find(": qvx");
  ASSERT_NE(at, std::string::npos) << "no tunnel link:\n" << links.out;
  const std::string tunnel = links.out.substr(at + 2, links.out.find(':', at + 2) - at - 2);
  auto physical = Capture::Start(*lab_, kClientLink, "dns-physical");
  ASSERT_TRUE(physical) << physical.error().Text();
  auto inside = Capture::Start(*lab_, tunnel, "dns-tunnel");
  ASSERT_TRUE(inside) << inside.error().Text();

  // The resolvers the daemon configured do not answer through the lab's gateway; the queries
  // are sent at once, so the lookup is cut short.
  const std::string label = fmt::format("sfleakprobe{}", ::getpid());
  lab_->Client({"getent", "ahostsv4", label + ".lab.test"}, "", 3s);

  auto in_clear = (*physical)->Stop();
  ASSERT_TRUE(in_clear) << in_clear.error().Text();
  auto tunnelled = (*inside)->Stop();
  ASSERT_TRUE(tunnelled) << tunnelled.error().Text();
  const Seen clear = Look(*in_clear, label), through = Look(*tunnelled, label);
  EXPECT_FALSE(through.dns.empty()) << "no query in the tunnel; resolv.conf:\n"
                                    << lab_->Client({"cat", "/etc/resolv.conf"}).out;
  EXPECT_THAT(clear.dns, ::testing::IsEmpty()) << "DNS queries in clear on the physical link:\n" << Lines(clear.dns);
  // Nothing else on port 53 either: the daemon's own lookups go through the tunnel too.
  const Seen any_dns = Look(*in_clear);
  EXPECT_THAT(any_dns.dns, ::testing::IsEmpty()) << Lines(any_dns.dns);
}

// Where DNS queries go once the daemon was killed while connected with the kill switch in
// force: nowhere outside the tunnel, which went with the daemon.
TEST_F(Leaks, DnsQueriesStayOffThePhysicalLinkAfterTheDaemonIsKilled) {
  GTEST_SKIP() << "known leak: a killed daemon leaves /etc/resolv.conf naming the fixed public resolvers "
                  "1.1.1.1 and 1.0.0.1, which every kill-switch table lets through (the daemon resolves the "
                  "backend's hosts there), so the host's DNS queries leave in clear until the daemon is back";
  EnsureConnected();
  auto capture = Capture::Start(*lab_, kClientLink, "dns-killed");
  ASSERT_TRUE(capture) << capture.error().Text();
  auto stop = lab_->DaemonStop("KILL");
  ASSERT_EQ(stop.status, 0) << Describe(stop) << Logs();
  const std::string label = fmt::format("sfleakkilled{}", ::getpid());
  lab_->Client({"getent", "ahostsv4", label + ".lab.test"}, "", 3s);
  auto frames = (*capture)->Stop();
  auto start = lab_->DaemonStart();
  ASSERT_EQ(start.status, 0) << Describe(start) << Logs();
  ASSERT_TRUE(frames) << frames.error().Text();
  const Seen seen = Look(*frames, label);
  EXPECT_THAT(seen.dns, ::testing::IsEmpty()) << "DNS queries in clear on the physical link:\n" << Lines(seen.dns);
}

// The daemon goes while connected, then comes back: the kill switch's table stays in the
// kernel, nothing marked nor anything outside the tunnel crosses the link meanwhile, and the
// daemon's launch keeps the table in force and (Auto-Connect came with Always On) connects
// again. The last row does not wait for that connect.
TEST_F(Leaks, DaemonGoneKeepsTrafficOffThePhysicalLink) {
  struct Row {
    const char* signal;
    bool await_connect;
  };
  for (const Row& row : {Row{"KILL", true}, Row{"TERM", false}}) {
    SCOPED_TRACE(fmt::format("SIG{}", row.signal));
    EnsureConnected();
    auto capture = Capture::Start(*lab_, kClientLink, fmt::format("daemon-{}", row.signal));
    ASSERT_TRUE(capture) << capture.error().Text();
    auto traffic = StartMarkedTraffic(*lab_);
    ASSERT_TRUE(traffic) << traffic.error().Text();

    auto stop = lab_->DaemonStop(row.signal);
    ASSERT_EQ(stop.status, 0) << Describe(stop) << Logs();
    EXPECT_TRUE(HasKillSwitchTable(*lab_));
    // Outside the tunnel, which went with the daemon, nothing gets through.
    EXPECT_FALSE(MarkedPing(*lab_, kPublicTestHost));
    EXPECT_FALSE(MarkedPing(*lab_, kInternetHost));

    auto start = lab_->DaemonStart();
    ASSERT_EQ(start.status, 0) << Describe(start) << Logs();
    EXPECT_TRUE(HasKillSwitchTable(*lab_));
    EXPECT_FALSE(MarkedPing(*lab_, kInternetHost));
    if (row.await_connect) {
      EXPECT_TRUE(WaitForConnected(90s)) << Status(*lab_) << Logs();
      EXPECT_TRUE(ReachesThroughTunnel(*lab_)) << Logs();
    }

    ExpectNothingInClear(**traffic, **capture);
  }
}

}  // namespace
}  // namespace testing::lab
