// Moving between networks on the local lab, one row per protocol, each on a lab of its own with
// Always On set (the kill switch in force): a second link c1 between the client and the router
// plays the Wi-Fi (10.77.3.0/24, its default route of metric 600), c0 the cable. One lab walks
// every move in turn: Wi-Fi joins while docked, then undock; cable back while on Wi-Fi (lower
// metric); Wi-Fi leaves; undock with no other network, then Wi-Fi joins.
//
// Each move is judged on what an application sees: an echo to the host behind the gateway every
// 100 ms (root, unmarked: it goes through the tunnel or nowhere) gives the seconds until traffic
// flows again; the daemon's status stream gives the reconnects (entries into "Connecting") and how
// long it said "Connected" while no echo came back; a program running as nobody sends a marked
// payload to both public hosts every 100 ms, and a capture of the link the move makes the active
// one must find none of it in clear. The table of moves is printed with the machine's load.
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
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/netip.h"
#include "base/unique_fd.h"
#include "testing/lab/capture.h"
#include "testing/lab/lab.h"
#include "testing/lab/pcap.h"
#include "testing/lab/status_watch.h"

namespace testing::lab {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMarker = "SKYFROAMMARK!!!!";
constexpr uint16_t kEchoPort = 7007;
// The Wi-Fi: the client's end and the router's.
constexpr const char* kWifiLink = "c1";
constexpr const char* kWifiIP = "10.77.3.2";
constexpr const char* kWifiRouterIP = "10.77.3.1";
// A gap in the echoes longer than this is traffic that does not flow.
constexpr auto kGap = 1s;

std::string Describe(const Outcome& o) { return fmt::format("status {}\n{}\n{}", o.status, o.out, o.err); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string IdPrefix() {
  const char* v = std::getenv("SF_LAB_ID_PREFIX");
  return v && std::strlen(v) <= 3 ? v : "";
}

double Uptime() {
  std::ifstream in("/proc/uptime");
  double seconds = 0;
  in >> seconds;
  return seconds;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

sockaddr_in SockAddr(const std::string& addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = base::ParseAddr(addr)->ToInAddr();
  return sa;
}

// Runs fn on a thread of its own that joined the namespace /run/netns/<netns>; false when it
// could not join.
bool InNetns(const std::string& netns, const std::function<void()>& fn) {
  bool joined = false;
  std::thread([&] {
    base::UniqueFd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.Get(), CLONE_NEWNET) != 0) return;
    joined = true;
    fn();
  }).join();
  return joined;
}

// A UDP socket of a namespace, bound to addr (nothing: unbound).
base::Result<base::UniqueFd> SocketIn(const std::string& netns, const std::optional<sockaddr_in>& addr) {
  base::Result<base::UniqueFd> result = base::Fail(base::NewError("could not join " + netns));
  InNetns(netns, [&] {
    base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || (addr && ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)) {
      result = base::Fail(base::ErrnoError(errno, "socket in " + netns));
      return;
    }
    result = std::move(fd);
  });
  return result;
}

// The echo: a responder on the test host behind the gateway, and a sender in the client's
// namespace that sends every 100 ms and notes when each answer came. Both threads end with the
// object.
class Echo {
 public:
  static base::Result<std::unique_ptr<Echo>> Start(const Lab& lab) {
    std::unique_ptr<Echo> e(new Echo());
    auto responder = SocketIn("sflab-" + lab.id() + "-gateway", SockAddr(kTestHost, kEchoPort));
    if (!responder) return base::Fail(responder.error());
    auto sender = SocketIn(lab.ClientNetns(), std::nullopt);
    if (!sender) return base::Fail(sender.error());
    e->responder_ = std::move(*responder);
    e->sender_ = std::move(*sender);
    e->respond_ = std::thread([p = e.get()] { p->Respond(); });
    e->send_ = std::thread([p = e.get()] { p->Send(); });
    return e;
  }
  ~Echo() {
    stop_ = true;
    respond_.join();
    send_.join();
  }

  // The times answers came, from `from` on.
  std::vector<Clock::time_point> RepliesSince(Clock::time_point from) const {
    std::lock_guard lk(mu_);
    std::vector<Clock::time_point> out;
    for (auto t : replies_) {
      if (t >= from) out.push_back(t);
    }
    return out;
  }
  std::optional<Clock::time_point> LastReply() const {
    std::lock_guard lk(mu_);
    if (replies_.empty()) return std::nullopt;
    return replies_.back();
  }

 private:
  Echo() = default;

  void Respond() {
    char buf[64];
    while (!stop_) {
      pollfd p{responder_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(responder_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) ::sendto(responder_.Get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  void Send() {
    const sockaddr_in to = SockAddr(kTestHost, kEchoPort);
    char buf[64];
    auto next = Clock::now();
    while (!stop_) {
      if (Clock::now() >= next) {
        ::sendto(sender_.Get(), "echo", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        next += 100ms;
      }
      pollfd p{sender_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      while (::recv(sender_.Get(), buf, sizeof buf, 0) > 0) {
        std::lock_guard lk(mu_);
        // Bounded: ten a second for the few minutes a lab runs.
        if (replies_.size() < 100000) replies_.push_back(Clock::now());
      }
    }
  }

  base::UniqueFd responder_, sender_;
  std::atomic<bool> stop_{false};
  std::thread respond_, send_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> replies_;
};

// The frames of a capture that carry the marker in clear.
int Marked(const std::vector<Frame>& frames) {
  int n = 0;
  for (const Frame& f : frames) n += f.data.find(kMarker) != std::string::npos;
  return n;
}

// A socket listening on TCP port 22 in the client's namespace: the daemon takes a host with an
// SSH server for a server, where the kill switch is in force without an interactive user.
base::Result<base::UniqueFd> ListenAsServer(const Lab& lab) {
  base::Result<base::UniqueFd> result = base::Fail(base::NewError("could not join the client's namespace"));
  InNetns(lab.ClientNetns(), [&] {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(22), .sin_addr = {htonl(INADDR_ANY)}, .sin_zero = {}};
    if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.Get(), 1) != 0) {
      result = base::Fail(base::ErrnoError(errno, "listen on port 22"));
      return;
    }
    result = std::move(fd);
  });
  return result;
}

// What one move gave.
struct MoveResult {
  std::string move;
  std::optional<double> flows_again;  // seconds from the move until the echo answers again; 0: it never stopped
  int reconnects = 0;
  double stale_connected = 0;  // the longest time "Connected" was shown while no echo came back
  // Seconds from the move until the status first left "Connected", and until it last entered it
  // (nothing when it did not).
  std::optional<double> left, back;
  std::optional<int> in_clear;  // marked frames on the link the move made the active one
  std::string link;
};

// Entries into "Connecting" among the states from index `from` on.
int Reconnects(const std::vector<DaemonState>& states, size_t from) {
  int n = 0;
  for (size_t i = from; i < states.size(); ++i) {
    if (states[i].vpn == Vpn::kConnecting && (i == 0 || states[i - 1].vpn != Vpn::kConnecting)) ++n;
  }
  return n;
}

// The gaps in the echo longer than kGap between from and to: (last answer before, first after).
std::vector<std::pair<Clock::time_point, Clock::time_point>> Gaps(const std::vector<Clock::time_point>& replies,
                                                                  Clock::time_point from, Clock::time_point to) {
  std::vector<std::pair<Clock::time_point, Clock::time_point>> gaps;
  Clock::time_point last = from;
  for (auto t : replies) {
    if (t - last > kGap) gaps.emplace_back(last, t);
    last = t;
  }
  if (to - last > kGap) gaps.emplace_back(last, to);
  return gaps;
}

// The longest stretch inside a gap (past its first kGap, the time an answer may take) during
// which the status said "Connected".
double StaleConnected(const std::vector<DaemonState>& states,
                      const std::vector<std::pair<Clock::time_point, Clock::time_point>>& gaps) {
  double longest = 0;
  for (const auto& [a, b] : gaps) {
    const Clock::time_point start = a + kGap;
    for (size_t i = 0; i < states.size(); ++i) {
      if (states[i].vpn != Vpn::kConnected) continue;
      const Clock::time_point until = i + 1 < states.size() ? states[i + 1].at : Clock::time_point::max();
      const Clock::time_point s = std::max(start, states[i].at);
      const Clock::time_point e = std::min(b, until);
      if (e > s) longest = std::max(longest, Seconds(e - s));
    }
  }
  return longest;
}

struct Row {
  std::string protocol;
  // OpenVPN pins its server's route to the link it started on: the cable coming back is no
  // reason for it to move.
  bool pinned_to_its_link;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.protocol; }

const Row kRows[] = {
    {"tarnwisp", false},
    {"openvpn_udp", true},
    {"openvpn_tcp", true},
    {"ikev2_ipsec", false},
};

class Roam : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces)";
    // The daemon holds the kill switch back for the first 5 minutes after boot.
    if (Uptime() < 330) GTEST_SKIP() << "the host booted less than 330 s ago: the kill switch is not in force yet";
    auto up = Lab::Up({.protocol = GetParam().protocol,
                       .id = fmt::format("{}roam-{}-{}", IdPrefix(), GetParam().protocol.substr(0, 4), ::getpid()),
                       .backend_refill = "200ms"});
    ASSERT_TRUE(up) << up.error().Text();
    lab_ = std::move(*up);
  }

  Lab& L() { return *lab_; }
  std::string Logs() {
    const std::string log = L().StateFile("daemon.log");
    return "\ndaemon log (tail):\n" + log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
  }
  void Client(const std::vector<std::string>& argv) {
    auto o = L().Client(argv);
    ASSERT_EQ(o.status, 0) << fmt::format("{}", fmt::join(argv, " ")) << ": " << Describe(o);
  }

  // The Wi-Fi link: a veth pair from the router into the client, its router end up and addressed,
  // the client's end addressed and down until it joins.
  void MakeWifi() {
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "r2", "type", "veth", "peer", "name", kWifiLink, "netns", L().ClientNetns()},
             {"ip", "addr", "add", std::string(kWifiRouterIP) + "/24", "dev", "r2"},
             {"ip", "link", "set", "r2", "up"}}) {
      auto o = L().Router(step);
      ASSERT_EQ(o.status, 0) << Describe(o);
    }
    Client({"ip", "addr", "add", std::string(kWifiIP) + "/24", "dev", kWifiLink});
  }

  // Waits until, for the last 3 s, the status has said "Connected" and the echo has answered
  // without a gap, and at least 3 s have passed since the move (the status and the echo from
  // before it do not count); false when the limit passes first.
  bool Settled(const StatusWatch& watch, const Echo& echo, Clock::time_point move, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      const auto states = watch.States();
      const auto replies = echo.RepliesSince(now - 3s);
      if (now - move >= 3s && !states.empty() && states.back().vpn == Vpn::kConnected && now - states.back().at >= 3s &&
          !replies.empty() && Gaps(replies, now - 3s, now).empty()) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<Lab> lab_;
};

TEST_P(Roam, FollowsTheLinkTheServerRouteTakes) {
  const Row& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeWifi());
  auto server = ListenAsServer(L());
  ASSERT_TRUE(server) << server.error().Text();
  auto login = L().Login();
  ASSERT_EQ(login.status, 0) << Describe(login) << Logs();
  StatusWatch watch(L().Socket());
  // Always On is the second choice; the question whether to enable Auto-Connect too is answered yes.
  auto set = L().Client({"skyfarrow", "--silent", "settings", "set", "alwayson"}, "2\nyes\n");
  ASSERT_EQ(set.status, 0) << Describe(set);
  auto echo = Echo::Start(L());
  ASSERT_TRUE(echo) << echo.error().Text();
  ASSERT_TRUE(Settled(watch, **echo, Clock::now(), 120s)) << "not connected: " << watch.History() << Logs();

  // The program as nobody, marked UDP to both public hosts ten times a second.
  const std::string loop = fmt::format(
      "for ((i = 0; i < 6000; i++)); do printf %s '{0}' >/dev/udp/{1}/9; printf %s '{0}' >/dev/udp/{2}/9; "
      "sleep 0.1; done 2>/dev/null",
      kMarker, kInternetHost, kPublicTestHost);
  auto probes = L().StartClient({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c", loop},
                                L().state() + "/probes.out");
  ASSERT_TRUE(probes) << probes.error().Text();

  struct Move {
    std::string name;
    std::string link;                // the link the move makes the active one ("" for none)
    std::vector<std::string> ready;  // before the capture starts (the link up, without a default route)
    std::vector<std::string> act;
    int most_reconnects;  // how many entries into "Connecting" the move may cause
    bool traffic_after;   // whether a network is left to carry the tunnel
  };
  const std::string cable_default = fmt::format("ip route replace default via {} dev c0 metric 100", kRouterIP);
  const std::string wifi_default =
      fmt::format("ip route replace default via {} dev {} metric 600", kWifiRouterIP, kWifiLink);
  const std::vector<Move> moves = {
      {"Wi-Fi joins while docked", kWifiLink, {"ip link set c1 up"}, {wifi_default}, 0, true},
      {"then undock", kWifiLink, {}, {"ip link set c0 down"}, 1, true},
      {"cable back while on Wi-Fi", "c0", {"ip link set c0 up"}, {cable_default}, row.pinned_to_its_link ? 0 : 1, true},
      {"Wi-Fi leaves", "c0", {}, {"ip link set c1 down"}, row.pinned_to_its_link ? 1 : 0, true},
      // Always On keeps trying while there is no network: any number of attempts.
      {"undock, no other network", "", {}, {"ip link set c0 down"}, 1000, false},
      {"then Wi-Fi joins", kWifiLink, {"ip link set c1 up"}, {wifi_default}, 1, true},
  };

  std::vector<MoveResult> results;
  for (const auto& move : moves) {
    SCOPED_TRACE(move.name);
    for (const auto& step : move.ready) Client({"sh", "-c", step});
    std::unique_ptr<Capture> capture;
    if (!move.link.empty()) {
      auto c = Capture::Start(L(), move.link, fmt::format("roam-{}", results.size()));
      ASSERT_TRUE(c) << c.error().Text();
      capture = std::move(*c);
    }
    const size_t from = watch.Count();
    const auto t0 = Clock::now();
    for (const auto& step : move.act) Client({"sh", "-c", step});

    MoveResult r{.move = move.name, .link = move.link.empty() ? "-" : move.link};
    Clock::time_point end;
    if (move.traffic_after) {
      const bool settled = Settled(watch, **echo, t0, 90s);
      EXPECT_TRUE(settled) << "traffic does not flow through the tunnel again: " << watch.History() << Logs();
      end = Clock::now();
      const auto replies = (*echo)->RepliesSince(t0);
      const auto gaps = Gaps(replies, t0, end);
      r.flows_again = gaps.empty() ? 0.0 : Seconds(gaps.back().second - t0);
      r.stale_connected = StaleConnected(watch.States(), gaps);
    } else {
      // Nothing can carry the tunnel: "Connected" ends at once, and the attempts go on.
      auto left = watch.WaitFor([](const DaemonState& s) { return s.vpn != Vpn::kConnected; }, 20s, from);
      EXPECT_TRUE(left) << "still \"Connected\" without a network: " << watch.History() << Logs();
      std::this_thread::sleep_for(5s);
      end = Clock::now();
      const auto gaps = Gaps((*echo)->RepliesSince(t0), t0, end);
      r.stale_connected = StaleConnected(watch.States(), gaps);
    }
    const auto states = watch.States();
    r.reconnects = Reconnects(states, from);
    for (size_t i = from; i < states.size(); ++i) {
      if (!r.left && states[i].vpn != Vpn::kConnected) r.left = Seconds(states[i].at - t0);
      if (r.left && states[i].vpn == Vpn::kConnected) r.back = Seconds(states[i].at - t0);
    }
    if (capture) {
      auto frames = capture->Stop();
      EXPECT_TRUE(frames) << frames.error().Text();
      if (frames) r.in_clear = Marked(*frames);
    }
    EXPECT_LE(r.reconnects, move.most_reconnects) << watch.History() << Logs();
    EXPECT_LE(r.stale_connected, 5.0) << "\"Connected\" while no traffic passed: " << watch.History() << Logs();
    if (r.in_clear) {
      EXPECT_EQ(*r.in_clear, 0) << "marked payloads in clear on " << move.link;
    }
    if (r.flows_again) {
      EXPECT_LT(*r.flows_again, 20.0) << watch.History() << Logs();
    }
    results.push_back(r);
    if (::testing::Test::HasFatalFailure()) break;
  }
  (*probes)->Stop(SIGTERM);

  const auto secs = [](const std::optional<double>& v) { return v ? fmt::format("{:.1f} s", *v) : std::string("-"); };
  std::string table =
      fmt::format("{}: moves (load {} at the end)\n  {:<28} {:>6} {:>12} {:>10} {:>15} {:>9} {:>13} {:>15}\n",
                  row.protocol, LoadAverage(), "move", "link", "flows again", "reconnects", "stale Connected",
                  "in clear", "left Connected", "Connected again");
  for (const auto& r : results) {
    table += fmt::format("  {:<28} {:>6} {:>12} {:>10} {:>13.1f} s {:>9} {:>13} {:>15}\n", r.move, r.link,
                         secs(r.flows_again), r.reconnects, r.stale_connected,
                         r.in_clear ? std::to_string(*r.in_clear) : std::string("-"), secs(r.left), secs(r.back));
  }
  std::cout << table << std::flush;
}

INSTANTIATE_TEST_SUITE_P(Protocols, Roam, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.protocol; });

}  // namespace
}  // namespace testing::lab
