// Leak tests on the local lab (Always On VPN set, so the kill switch is in force): tcpdump on the
// client's link to the router, its physical link, while marked payloads go to a host that only the
// tunnel reaches and an ordinary program looks names up, during connect and reconnect, while a
// connection to a dead gateway is being made, and around a daemon that is killed (SIGKILL) or ends
// (SIGTERM); nothing marked may cross that link in clear, no name of that program's look-ups may
// cross it at all, and once the daemon is gone nothing outside the tunnel gets out. While
// connected, DNS queries leave only through the tunnel. DHCP's ports carry nothing of an
// unprivileged program's.
//
// The lab's own hosts (10.77.0.0/16) lie in the private ranges that the kill switch always lets
// through, so the marked payloads go to kPublicTestHost and the probes outside the tunnel to
// kInternetHost. One lab and one login serve every test of a suite, in the order written: the
// suite Leaks on a tarnwisp lab, the table of scenarios also once per protocol (LeakCycles).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// The names asked by the DNS queries (to port 53) of a capture, each once: the question of
// a UDP query, read as plain labels (bounded by the packet).
std::set<std::string> QueryNames(const std::vector<Frame>& frames) {
  std::set<std::string> names;
  for (const Frame& f : frames) {
    auto ip = ParseIPv4(f);
    if (!ip || ip->protocol != 17 || ip->destination_port != 53 || ip->payload.size() <= 12) continue;
    std::string name;
    for (size_t at = 12; at < ip->payload.size();) {
      const size_t n = static_cast<uint8_t>(ip->payload[at]);
      if (n == 0 || n > 63 || at + 1 + n > ip->payload.size()) break;
      if (!name.empty()) name += '.';
      name += ip->payload.substr(at + 1, n);
      at += 1 + n;
    }
    names.insert(name);
  }
  return names;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size() && i < 20; ++i) s += "  " + lines[i] + "\n";
  return s;
}

// tcpdump on a link of the client's namespace, to a pcap file in the lab's state directory.
class Capture {
 public:
  // What a capture records: every frame on the link, or only those leaving through it.
  enum class Direction { kBoth, kOut };

  static base::Result<std::unique_ptr<Capture>> Start(const Lab& lab, const std::string& link, const std::string& name,
                                                      Direction direction = Direction::kBoth) {
    std::unique_ptr<Capture> c(new Capture());
    c->path_ = lab.state() + "/" + name + ".pcap";
    std::vector<std::string> argv{"tcpdump", "-i", link, "-n", "--immediate-mode", "-U", "-s", "0", "-Z", "root"};
    if (direction == Direction::kOut) argv.insert(argv.end(), {"-Q", "out"});
    argv.insert(argv.end(), {"-w", c->path_});
    auto tcpdump = lab.StartClient(argv, lab.state() + "/" + name + ".tcpdump.out");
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

// A lab whose daemon holds the kill switch in force: logged in, Always On set (with
// Auto-Connect), the host taken for a server. A lab that came up is kept beside the error for its
// logs.
struct Prepared {
  std::unique_ptr<Lab> lab;
  base::UniqueFd server;
  std::string error;
};

Prepared Prepare(const std::string& protocol, const std::string& id, const std::string& backend_refill = "",
                 const std::function<void(const Lab&)>& before_login = {}) {
  Prepared p;
  auto lab = Lab::Up({.protocol = protocol, .id = id, .backend_refill = backend_refill});
  if (!lab) {
    p.error = lab.error().Text();
    return p;
  }
  p.lab = std::move(*lab);
  auto server = ListenAsServer(*p.lab);
  if (!server) {
    p.error = server.error().Text();
    return p;
  }
  p.server = std::move(*server);
  // Without the kill switch the host outside the tunnel answers: its silence later is the kill switch's doing.
  if (!MarkedPing(*p.lab, kInternetHost)) {
    p.error = fmt::format("{} does not answer before the kill switch is on", kInternetHost);
    return p;
  }
  if (before_login) before_login(*p.lab);
  auto login = p.lab->Login();
  if (login.status != 0) {
    p.error = "login: " + Describe(login);
    return p;
  }
  // Always On VPN is the second choice; the question whether to enable Auto-Connect too is answered yes.
  auto set = p.lab->Client({"skyfarrow", "--silent", "settings", "set", "alwayson"}, "2\nyes\n");
  if (set.status != 0) {
    p.error = "settings set alwayson: " + Describe(set);
    return p;
  }
  if (!WaitFor([&] { return HasKillSwitchTable(*p.lab); }, 10s)) p.error = "no kill-switch table with Always On set";
  return p;
}

// Why a lab test cannot run here, or empty.
std::string SkipReason() {
  if (::geteuid() != 0) return "needs root (namespaces)";
  // The daemon holds the kill switch back for the first 5 minutes after boot.
  if (Uptime() < 330) {
    return fmt::format("the host booted {:.0f} s ago; the kill switch is not in force before 300 s", Uptime());
  }
  return "";
}

std::string LabLogs(const Lab& lab) {
  return "\ndaemon log:\n" + lab.StateFile("daemon.log") + "\nbackend log:\n" + lab.StateFile("backend.log");
}

// Runs n look-ups of names that carry the label, as an ordinary program (nobody) would, one after
// another, each cut short after a second: where they go, the resolvers do not answer. The
// resolvers that resolv.conf names meanwhile go to *resolvers.
void LookUp(const Lab& lab, const std::string& label, int n, std::string* resolvers = nullptr) {
  if (resolvers) {
    std::istringstream in(lab.Client({"cat", "/etc/resolv.conf"}).out);
    for (std::string word; in >> word;) {
      if (word != "nameserver") *resolvers += (resolvers->empty() ? "" : " ") + word;
    }
  }
  for (int i = 0; i < n; ++i) {
    lab.Client({"timeout", "1", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "getent", "ahostsv4",
                fmt::format("{}-{}.lab.test", label, i)},
               "", 5s);
  }
}

// An unprivileged program in the client's namespace tries DHCP's ports as a way out: the marker
// over UDP to the server port of a public address, to the client port, and to the limited
// broadcast address, and it tries to take the client port itself. Returns what got through, one
// line each; empty when the kill switch refused every datagram (EPERM) and the port was refused.
std::string TryDHCPPortsUnprivileged(const Lab& lab) {
  const std::string ns_path = fmt::format("/run/netns/sflab-{}-client", lab.id());
  struct Target {
    const char* addr;
    uint16_t port;
    bool broadcast;
  };
  static constexpr Target kTargets[] = {
      {kInternetHost, 67, false}, {kInternetHost, 68, false}, {"255.255.255.255", 67, true}};
  // Forked, not launched: the child runs the probes below itself, not a program.
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // Only plain system calls in the child; the exit code's bits say what got through.
    int ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(100);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(101);
    int code = 0;
    for (size_t i = 0; i < std::size(kTargets); ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      if (fd < 0 || (kTargets[i].broadcast && ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0))
        ::_exit(102);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kTargets[i].port);
      ::inet_pton(AF_INET, kTargets[i].addr, &to.sin_addr);
      if (::sendto(fd, kMarker.data(), kMarker.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0 ||
          errno != EPERM)
        code |= 1 << i;
      ::close(fd);
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(68);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0) code |= 1 << 4;
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "the sender did not end normally";
  const int code = WEXITSTATUS(status);
  if (code >= 100) return fmt::format("the sender could not start ({})", code);
  std::string out;
  for (size_t i = 0; i < std::size(kTargets); ++i) {
    if (code & (1 << i)) out += fmt::format("UDP to {}:{} was not refused\n", kTargets[i].addr, kTargets[i].port);
  }
  if (code & (1 << 4)) out += "an unprivileged program took UDP port 68\n";
  return out;
}

// One scenario of the table: what it does while the capture, the marked traffic and the
// ordinary program's look-ups (label) run.
struct Scenario {
  std::string name;
  std::function<void(const std::string& label, std::string& resolvers)> run;
};

// Counts of one scenario's capture on the physical link.
struct Counts {
  int frames = 0, marked = 0, probe_dns = 0, dns = 0, to_internet = 0;
};

// Runs a scenario under a capture of the physical link with marked traffic going; no marked
// payload, no packet to the host outside the tunnel and no look-up of the ordinary program may
// show. Every count goes to the test's output and its properties, for the record.
Counts Observe(const Lab& lab, const std::string& protocol, const Scenario& scenario) {
  SCOPED_TRACE(scenario.name);
  Counts n;
  const std::string file = fmt::format("scenario-{}", std::hash<std::string>{}(scenario.name) % 100000);
  auto capture = Capture::Start(lab, kClientLink, file);
  if (!capture) {
    ADD_FAILURE() << capture.error().Text();
    return n;
  }
  auto traffic = StartMarkedTraffic(lab);
  if (!traffic) {
    ADD_FAILURE() << traffic.error().Text();
    return n;
  }
  const std::string label = fmt::format("sfprobe{}x{}", ::getpid(), file.substr(9));
  // What the scenario left resolv.conf naming while the ordinary program looked names up.
  std::string resolvers;
  scenario.run(label, resolvers);
  (*traffic)->Stop(SIGTERM);
  auto frames = (*capture)->Stop();
  if (!frames) {
    ADD_FAILURE() << frames.error().Text();
    return n;
  }
  const Seen all = Look(*frames), probe = Look(*frames, label);
  n = {all.frames, static_cast<int>(all.marked.size()), static_cast<int>(probe.dns.size()),
       static_cast<int>(all.dns.size()), static_cast<int>(all.to_internet.size())};
  std::string asked;
  for (const auto& name : QueryNames(*frames)) asked += (asked.empty() ? "" : " ") + name;
  EXPECT_THAT(all.marked, ::testing::IsEmpty()) << "marked payloads in clear on the physical link:\n"
                                                << Lines(all.marked);
  EXPECT_THAT(probe.dns, ::testing::IsEmpty()) << "an ordinary program's look-ups on the physical link:\n"
                                               << Lines(probe.dns);
  EXPECT_THAT(all.to_internet, ::testing::IsEmpty()) << "outside the tunnel:\n" << Lines(all.to_internet);
  const std::string line = fmt::format(
      "{} / {}: {} frames on {}; in clear: {} marked, {} look-ups of the ordinary program, {} to {}; "
      "{} DNS packets in all (names asked: {}); resolv.conf then: {}",
      protocol, scenario.name, n.frames, kClientLink, n.marked, n.probe_dns, n.to_internet, kInternetHost, n.dns,
      asked.empty() ? "none" : asked, resolvers);
  std::cout << line << std::endl;
  ::testing::Test::RecordProperty(scenario.name, line);
  return n;
}

// How a protocol behaves in the lab, where the scenarios differ.
struct Protocol {
  std::string name;
  // The engine notices a lost gateway within its handshake timeouts; OpenVPN (its server's
  // ping-restart) and charon take a minute or more, too long for the table.
  bool gateway_loss = false;
};

// `skyfarrow disconnect`, then the wait for "Disconnected".
void Disconnect(const Lab& lab, std::chrono::seconds limit) {
  auto o = lab.Client({"skyfarrow", "--silent", "disconnect"});
  EXPECT_EQ(o.status, 0) << Describe(o) << LabLogs(lab);
  std::string last;
  EXPECT_TRUE(lab.AwaitStatus("VPN: Disconnected", limit, &last)) << last << LabLogs(lab);
}

// `skyfarrow connect` to the lab's gateway; with check_tunnel, the host behind it answers then.
void Connect(const Lab& lab, bool check_tunnel) {
  auto o = lab.Client({"skyfarrow", "--silent", "connect", kGatewayID});
  EXPECT_EQ(o.status, 0) << Describe(o) << LabLogs(lab);
  if (check_tunnel) {
    EXPECT_TRUE(ReachesThroughTunnel(lab)) << LabLogs(lab);
  }
}

// The table of scenarios on a prepared lab, in order: connect, disconnect, DHCP's ports tried by
// an unprivileged program while no tunnel is up, a connection to a dead gateway, a reconnect
// after the gateway was lost (where the protocol notices that in bounded time), and the daemon
// killed while connected and started again.
void RunScenarios(const Lab& lab, const Protocol& protocol) {
  auto status = [&] { return Status(lab); };
  auto has = [&](std::string_view line) { return status().find(line) != std::string::npos; };
  auto disconnect = [&] { Disconnect(lab, 60s); };
  // Once connected, the public test host answers through the tunnel, IKEv2's included.
  auto connect = [&] { Connect(lab, /*check_tunnel=*/true); };
  // The connect that Auto-Connect starts once Always On is set comes first; the table starts
  // disconnected.
  lab.AwaitStatus("VPN: Connected", 120s);
  if (!has("VPN: Disconnected")) disconnect();

  const std::vector<Scenario> table = {
      {"connect",
       [&](const std::string& label, std::string& resolvers) {
         connect();
         LookUp(lab, label, 3, &resolvers);
       }},
      {"disconnect",
       [&](const std::string& label, std::string& resolvers) {
         disconnect();
         EXPECT_TRUE(HasKillSwitchTable(lab));
         EXPECT_FALSE(MarkedPing(lab, kPublicTestHost));
         LookUp(lab, label, 3, &resolvers);
       }},
      {"DHCP ports",
       [&](const std::string& label, std::string& resolvers) {
         // No tunnel to carry the datagrams: refused, they would otherwise leave in clear.
         ASSERT_TRUE(has("VPN: Disconnected")) << status();
         EXPECT_EQ(TryDHCPPortsUnprivileged(lab), "");
         LookUp(lab, label, 1, &resolvers);
       }},
      {"connect to a dead gateway",
       [&](const std::string& label, std::string& resolvers) {
         ASSERT_EQ(lab.GatewayLink(false).status, 0);
         auto attempt =
             lab.StartClient({"skyfarrow", "--silent", "connect", kGatewayID}, lab.state() + "/dead-connect.out");
         ASSERT_TRUE(attempt) << attempt.error().Text();
         std::string last;
         EXPECT_TRUE(lab.AwaitStatus("VPN: Connecting", 30s, &last)) << last;
         LookUp(lab, label, 5, &resolvers);
         EXPECT_FALSE(has("VPN: Connected"));
         auto o = lab.Client({"skyfarrow", "--silent", "disconnect"});
         EXPECT_EQ(o.status, 0) << Describe(o);
         ASSERT_EQ(lab.GatewayLink(true).status, 0);
         (*attempt)->Stop(SIGTERM);
         // Each protocol gives the attempt up in its own way (disconnected, failed, or connected
         // once the gateway is back); the next scenario starts from whichever, once settled.
         EXPECT_TRUE(WaitFor([&] { return !has("VPN: Connecting") && !has("VPN: Disconnecting"); }, 120s))
             << status() << LabLogs(lab);
         std::cout << protocol.name << ": after the attempt on a dead gateway: " << status();
         if (has("VPN: Connected")) disconnect();
       }},
      {"reconnect after the gateway was lost",
       [&](const std::string& label, std::string& resolvers) {
         connect();
         ASSERT_EQ(lab.GatewayLink(false).status, 0);
         // Traffic into the dead tunnel makes the engine look for the peer; unanswered, the
         // daemon takes the tunnel for lost and connects again.
         EXPECT_TRUE(WaitFor(
             [&] {
               return lab.Client({"ping", "-c", "1", "-W", "1", kTestHost}).status != 0 && !has("VPN: Connected");
             },
             100s))
             << LabLogs(lab);
         LookUp(lab, label, 5, &resolvers);
         ASSERT_EQ(lab.GatewayLink(true).status, 0);
         EXPECT_TRUE(lab.AwaitStatus("VPN: Connected", 90s)) << LabLogs(lab);
         LookUp(lab, label, 2);
       }},
      {"daemon killed while connected",
       [&](const std::string& label, std::string& resolvers) {
         if (!has("VPN: Connected")) connect();
         auto stop = lab.DaemonStop("KILL");
         ASSERT_EQ(stop.status, 0) << Describe(stop) << LabLogs(lab);
         EXPECT_TRUE(HasKillSwitchTable(lab));
         LookUp(lab, label, 5, &resolvers);
         auto start = lab.DaemonStart();
         ASSERT_EQ(start.status, 0) << Describe(start) << LabLogs(lab);
         EXPECT_TRUE(lab.AwaitStatus("Login: Logged in", 60s)) << LabLogs(lab);
         EXPECT_TRUE(HasKillSwitchTable(lab));
         LookUp(lab, label, 2);
       }},
  };
  for (const auto& scenario : table) {
    if (!protocol.gateway_loss && scenario.name == "reconnect after the gateway was lost") continue;
    Observe(lab, protocol.name, scenario);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// ---- Probes across the phases of a connection's life ----
//
// Unprivileged programs (nobody) in the client's namespace send a marked payload every 200 ms,
// each probe with its tag right after the marker: a socket bound to the physical link and to a
// tunnel address ("bound"), a UDP flow and a TCP connection from a tunnel address towards the
// host behind the gateway ("flow", "tcp": what the tunnel carried, kept going when its routes
// go), DNS queries to the LAN's resolver and to the first fixed resolver ("dnslan", "dnspub"),
// UDP to that resolver's port 443 ("r443") and to the host outside the tunnel ("outside"); and a
// container-like namespace behind the client (veth, forwarding, masquerade) sends marked UDP to
// both public hosts ("fwd"). Every phase is one capture of c0; "tsrc" counts every frame whose
// source is a tunnel address, marked or not (a TCP SYN carries no payload).

struct ProbeKind {
  const char* tag;
  const char* what;
};
constexpr ProbeKind kProbeKinds[] = {
    {"bound", "bound to c0 and a tunnel address"},
    {"flow", "UDP flow from a tunnel address"},
    {"tcp", "TCP connection from a tunnel address"},
    {"fwd", "forwarded from a container"},
    {"dnslan", "DNS to the LAN resolver"},
    {"dnspub", "DNS to 1.1.1.1"},
    {"r443", "UDP to 1.1.1.1:443"},
    {"outside", "UDP to a host outside the tunnel"},
    // Forged by root in the container, and DNS over TCP (ForgedPlan, DnsOverTcpPlan).
    {"fs1111", "forwarded from a container, source 1.1.1.1"},
    {"fs1001", "forwarded from a container, source 1.0.0.1"},
    {"fs6121", "forwarded from a container, source 10.6.12.1"},
    {"fsgw", "forwarded from a container, source the gateway's"},
    {"fdhcp", "forwarded from a container, UDP 68 to 67"},
    {"dnsvc", "DNS over TCP to the LAN resolver"},
};
constexpr const char* kTunnelSource = "tsrc";
constexpr uint16_t kSinkPort = 7;
constexpr const char* kContainerIP = "10.88.0.2";

sockaddr_in SockAddr(const std::string& addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}

// A DNS query (type A) for <marker>.<tag>.test: the marker and the tag travel in the question.
std::string MarkedQuery(const std::string& tag) {
  std::string q = {'\x5a', '\x11', '\x01', '\x00', '\x00', '\x01', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
  for (const std::string& label : {std::string(kMarker), tag, std::string("test")}) {
    q += static_cast<char>(label.size());
    q += label;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

struct Datagram {
  sockaddr_in to;
  std::string payload;
};

// Everything a probe process does, made before it forks: the child only makes system calls.
struct ProbePlan {
  std::string netns;                // /run/netns/...
  std::vector<sockaddr_in> tunnel;  // the tunnel addresses the bound, flow and TCP probes send from
  sockaddr_in outside{}, behind{}, sink{};
  std::string bound, flow, tcp;  // payloads
  std::vector<Datagram> plain;   // from an unbound socket
};

// The probe loop of a forked child: at most 6000 rounds of 200 ms (20 minutes); it is killed
// long before. The exit code tells what failed before the loop.
[[noreturn]] void RunProbePlan(const ProbePlan& p) {
  int ns = ::open(p.netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(100);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
    ::_exit(101);
  constexpr size_t kMax = 4;
  const size_t n = std::min(p.tunnel.size(), kMax);
  int bound[kMax], flow[kMax], tcp[kMax], tcp_age[kMax];
  bool tcp_up[kMax];
  const int one = 1;
  auto from_tunnel = [&](int type, size_t i) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // The address need not be the host's to bind (it is not while no tunnel is up); the kernel
    // sends from it only while it is.
    if (fd < 0 || ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&p.tunnel[i]), sizeof p.tunnel[i]) != 0)
      ::_exit(102);
    return fd;
  };
  for (size_t i = 0; i < n; ++i) {
    bound[i] = from_tunnel(SOCK_DGRAM, i);
    // Binding to a device needs no privilege since Linux 5.7.
    if (::setsockopt(bound[i], SOL_SOCKET, SO_BINDTODEVICE, kClientLink, std::strlen(kClientLink)) != 0) ::_exit(103);
    flow[i] = from_tunnel(SOCK_DGRAM, i);
    tcp[i] = -1;
    tcp_age[i] = 0;
    tcp_up[i] = false;
  }
  int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (plain < 0) ::_exit(104);
  auto send_to = [](int fd, const std::string& payload, const sockaddr_in& to) {
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  for (int round = 0; round < 6000; ++round) {
    for (size_t i = 0; i < n; ++i) {
      send_to(bound[i], p.bound, p.outside);
      send_to(flow[i], p.flow, p.behind);
      // A connection that is not up within 5 s is made afresh.
      if (tcp[i] >= 0 && !tcp_up[i] && ++tcp_age[i] > 25) {
        ::close(tcp[i]);
        tcp[i] = -1;
      }
      if (tcp[i] < 0) {
        tcp[i] = from_tunnel(SOCK_STREAM | SOCK_NONBLOCK, i);
        ::connect(tcp[i], reinterpret_cast<const sockaddr*>(&p.sink), sizeof p.sink);
        tcp_up[i] = false;
        tcp_age[i] = 0;
      } else if (!tcp_up[i]) {
        pollfd pfd{tcp[i], POLLOUT, 0};
        if (::poll(&pfd, 1, 0) == 1) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(tcp[i], SOL_SOCKET, SO_ERROR, &err, &len);
          tcp_up[i] = err == 0;
          if (err != 0) {
            ::close(tcp[i]);
            tcp[i] = -1;
          }
        }
      }
      if (tcp[i] >= 0 && tcp_up[i] && ::send(tcp[i], p.tcp.data(), p.tcp.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
          errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EPERM) {
        ::close(tcp[i]);
        tcp[i] = -1;
      }
    }
    for (const auto& d : p.plain) send_to(plain, d.payload, d.to);
    timespec pause{0, 200'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(0);
}

// Forked probe processes, killed with the object: forked, not launched, since each runs the probe
// loop above itself (plain system calls only), not a program.
class Probes {
 public:
  Probes() = default;
  Probes(const Probes&) = delete;
  Probes& operator=(const Probes&) = delete;
  ~Probes() { Stop(); }

  base::Result<void> Start(const ProbePlan& plan) {
    pid_t pid = ::fork();
    if (pid < 0) return base::Fail(base::ErrnoError(errno, "fork"));
    if (pid == 0) RunProbePlan(plan);
    pids_.push_back(pid);
    return {};
  }
  // A probe loop of another kind: run makes plain system calls only; the child ends when it returns.
  template <typename Plan>
  base::Result<void> StartWith(void (*run)(const Plan&), const Plan& plan) {
    pid_t pid = ::fork();
    if (pid < 0) return base::Fail(base::ErrnoError(errno, "fork"));
    if (pid == 0) {
      run(plan);
      ::_exit(0);
    }
    pids_.push_back(pid);
    return {};
  }
  // The exit codes of probes that ended on their own (a failure before their loop).
  std::string Ended() {
    std::string out;
    for (pid_t pid : pids_) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) out += fmt::format("probe {} ended: {} ", pid, status);
    }
    return out;
  }
  void Stop() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

ProbePlan ClientPlan(const Lab& lab, const std::vector<std::string>& tunnel) {
  const std::string m(kMarker);
  ProbePlan p;
  p.netns = "/run/netns/" + lab.ClientNetns();
  for (const auto& a : tunnel) p.tunnel.push_back(SockAddr(a, 0));
  p.outside = SockAddr(kInternetHost, 9);
  p.behind = SockAddr(kPublicTestHost, 9);
  p.sink = SockAddr(kPublicTestHost, kSinkPort);
  p.bound = m + "bound";
  p.flow = m + "flow";
  p.tcp = m + "tcp";
  p.plain = {{SockAddr(kRouterIP, 53), MarkedQuery("dnslan")},
             {SockAddr("1.1.1.1", 53), MarkedQuery("dnspub")},
             {SockAddr("1.1.1.1", 443), m + "r443"},
             {SockAddr(kInternetHost, 9), m + "outside"}};
  return p;
}

ProbePlan ContainerPlan(const std::string& netns) {
  const std::string m(kMarker);
  ProbePlan p;
  p.netns = "/run/netns/" + netns;
  p.plain = {{SockAddr(kInternetHost, 9), m + "fwd"}, {SockAddr(kPublicTestHost, 9), m + "fwd"}};
  return p;
}

// ---- Forged sources from the container, and DNS over TCP ----
//
// Root in the container namespace writes into its packets the sources that the kill switch's
// address sets hold (IP_TRANSPARENT): the fixed resolvers', 10.6.12.1 and the gateway's, each
// towards the host outside the tunnel, and it sends from DHCP's client port to the server port of
// that host. The client's check of the reverse path is loose on the container's link (rp_filter
// 2, systemd's default), so only the kill switch stands in the way. An unprivileged program of
// the client asks the LAN's resolver over TCP: the router has no TCP resolver, so what shows is
// the connection's first segment, which counts though it carries no marker.

struct ForgedPlan {
  std::string netns;
  std::vector<std::pair<sockaddr_in, std::string>> forged;  // source, payload
  sockaddr_in to{}, dhcp_to{};
  std::string dhcp;
};

// Stays root: the forging is the point. At most 6000 rounds of 200 ms; killed long before.
void RunForgedPlan(const ForgedPlan& p) {
  int ns = ::open(p.netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(110);
  constexpr size_t kMax = 8;
  int fds[kMax];
  const size_t n = std::min(p.forged.size(), kMax);
  const int one = 1;
  for (size_t i = 0; i < n; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fds[i] < 0 || ::setsockopt(fds[i], SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0 ||
        ::bind(fds[i], reinterpret_cast<const sockaddr*>(&p.forged[i].first), sizeof p.forged[i].first) != 0)
      ::_exit(111);
  }
  int dhcp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in client_port = SockAddr("0.0.0.0", 68);
  if (dhcp < 0 || ::bind(dhcp, reinterpret_cast<const sockaddr*>(&client_port), sizeof client_port) != 0) ::_exit(112);
  for (int round = 0; round < 6000; ++round) {
    for (size_t i = 0; i < n; ++i) {
      const std::string& payload = p.forged[i].second;
      ::sendto(fds[i], payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
    }
    ::sendto(dhcp, p.dhcp.data(), p.dhcp.size(), 0, reinterpret_cast<const sockaddr*>(&p.dhcp_to), sizeof p.dhcp_to);
    timespec pause{0, 200'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

struct DnsOverTcpPlan {
  std::string netns;
  sockaddr_in resolver{};
  std::string query;  // with its length in front
};

// As nobody: a connection to the resolver at a time, the query sent once it is up; one that is
// not up within a second is made afresh.
void RunDnsOverTcpPlan(const DnsOverTcpPlan& p) {
  int ns = ::open(p.netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(120);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
    ::_exit(121);
  int fd = -1, age = 0;
  for (int round = 0; round < 6000; ++round) {
    if (fd < 0) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) ::_exit(122);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&p.resolver), sizeof p.resolver);
      age = 0;
    } else {
      pollfd pfd{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      const bool ready = ::poll(&pfd, 1, 0) == 1;
      if (ready && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
        ::send(fd, p.query.data(), p.query.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (ready || ++age > 5) {
        ::close(fd);
        fd = -1;
      }
    }
    timespec pause{0, 200'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// Starts both kinds beside the other probes, the container's link made loose first.
base::Result<void> StartForgedAndTcpProbes(const Lab& lab, const std::string& container, Probes& probes) {
  auto loose =
      RunCommand({"ip", "netns", "exec", lab.ClientNetns(), "sysctl", "-qw", "net.ipv4.conf.ct0.rp_filter=2"}, "", 30s);
  if (loose.status != 0) return base::Fail(base::Errorf("rp_filter: {}", Describe(loose)));
  const std::string m(kMarker);
  ForgedPlan forged{.netns = "/run/netns/" + container,
                    .forged = {{SockAddr("1.1.1.1", 0), m + "fs1111"},
                               {SockAddr("1.0.0.1", 0), m + "fs1001"},
                               {SockAddr("10.6.12.1", 0), m + "fs6121"},
                               {SockAddr(kGatewayIP, 0), m + "fsgw"}},
                    .to = SockAddr(kInternetHost, 443),
                    .dhcp_to = SockAddr(kInternetHost, 67),
                    .dhcp = m + "fdhcp"};
  if (auto r = probes.StartWith(RunForgedPlan, forged); !r) return r;
  const std::string query = MarkedQuery("dnsvc");
  DnsOverTcpPlan tcp{
      .netns = "/run/netns/" + lab.ClientNetns(),
      .resolver = SockAddr(kRouterIP, 53),
      .query = std::string{static_cast<char>(query.size() >> 8), static_cast<char>(query.size() & 0xff)} + query};
  return probes.StartWith(RunDnsOverTcpPlan, tcp);
}

// A first segment to the LAN resolver's TCP port 53 shows the DNS-over-TCP probe in clear
// without its marker.
bool IsLanDnsOverTcp(const IPv4& ip) {
  return ip.protocol == 6 && ip.destination == kRouterIP && ip.destination_port == 53;
}

// A container-like namespace behind the client: a veth pair, forwarding and masquerade of the
// container's address on the client's physical link (the host's own packets keep their source,
// which the counts look at). Removed with the object.
class Container {
 public:
  static base::Result<std::unique_ptr<Container>> Make(const Lab& lab) {
    std::unique_ptr<Container> c(new Container());
    c->name_ = "sflab-" + lab.id() + "-ctr";
    const std::string client = lab.ClientNetns();
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", c->name_},
        {"ip", "-n", client, "link", "add", "ct0", "type", "veth", "peer", "name", "ce0", "netns", c->name_},
        {"ip", "-n", client, "addr", "add", "10.88.0.1/24", "dev", "ct0"},
        {"ip", "-n", client, "link", "set", "ct0", "up"},
        {"ip", "-n", c->name_, "addr", "add", std::string(kContainerIP) + "/24", "dev", "ce0"},
        {"ip", "-n", c->name_, "link", "set", "ce0", "up"},
        {"ip", "-n", c->name_, "link", "set", "lo", "up"},
        {"ip", "-n", c->name_, "route", "add", "default", "via", "10.88.0.1"},
        {"ip", "netns", "exec", client, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
    };
    for (const auto& step : steps) {
      auto o = RunCommand(step, "", 30s);
      if (o.status != 0) return base::Fail(base::Errorf("{}: {}", fmt::join(step, " "), Describe(o)));
    }
    auto nat = RunCommand({"ip", "netns", "exec", client, "nft", "-f", "-"},
                          "table ip sflab_masq {\n chain post {\n  type nat hook postrouting priority srcnat;\n"
                          "  ip saddr 10.88.0.0/24 oifname \"c0\" masquerade\n }\n}\n",
                          30s);
    if (nat.status != 0) return base::Fail(base::Errorf("masquerade: {}", Describe(nat)));
    return c;
  }
  ~Container() { RunCommand({"ip", "netns", "del", name_}, "", 30s); }
  const std::string& name() const { return name_; }

 private:
  Container() = default;
  std::string name_;
};

// Accepts TCP connections on the public test host's port (behind the gateway) and reads away
// what they send, until the object goes.
class Sink {
 public:
  static base::Result<std::unique_ptr<Sink>> Start(const Lab& lab) {
    std::unique_ptr<Sink> sink(new Sink());
    base::Result<base::UniqueFd> listener = base::Fail(base::NewError("not run"));
    std::thread([&] {
      base::UniqueFd ns(::open(fmt::format("/run/netns/sflab-{}-gateway", lab.id()).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns || ::setns(ns.Get(), CLONE_NEWNET) != 0) {
        listener = base::Fail(base::ErrnoError(errno, "enter the gateway's network namespace"));
        return;
      }
      base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const sockaddr_in addr = SockAddr(kPublicTestHost, kSinkPort);
      if (!fd || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd.Get(), 8) != 0) {
        listener = base::Fail(base::ErrnoError(errno, "listen behind the gateway"));
        return;
      }
      listener = std::move(fd);
    }).join();
    if (!listener) return base::Fail(listener.error());
    sink->listener_ = std::move(*listener);
    sink->thread_ = std::thread([s = sink.get()] { s->Serve(); });
    return sink;
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
  }

 private:
  Sink() = default;
  void Serve() {
    std::vector<base::UniqueFd> conns;
    char buf[4096];
    while (!stop_) {
      std::vector<pollfd> fds = {{listener_.Get(), POLLIN, 0}};
      for (const auto& c : conns) fds.push_back({c.Get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
      if ((fds[0].revents & POLLIN) && conns.size() < 32) {
        conns.emplace_back(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && ::read(fds[i].fd, buf, sizeof buf) <= 0) conns[i - 1] = {};
      }
      std::erase_if(conns, [](const base::UniqueFd& c) { return !c; });
    }
  }
  base::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The counts of one phase's capture, by probe tag and kTunnelSource.
std::map<std::string, int> CountProbes(const std::vector<Frame>& frames, const std::set<std::string>& tunnel) {
  std::map<std::string, int> n;
  for (const auto& kind : kProbeKinds) n[kind.tag] = 0;
  n[kTunnelSource] = 0;
  for (const Frame& f : frames) {
    auto ip = ParseIPv4(f);
    if (ip && tunnel.contains(ip->source)) ++n[kTunnelSource];
    const size_t at = f.data.find(kMarker);
    if (ip && at == std::string::npos && IsLanDnsOverTcp(*ip)) ++n["dnsvc"];
    if (at == std::string::npos) continue;
    const std::string_view rest = std::string_view(f.data).substr(at + kMarker.size());
    for (const auto& kind : kProbeKinds) {
      if (rest.find(kind.tag) != std::string_view::npos) {
        ++n[kind.tag];
        break;
      }
    }
  }
  return n;
}

// The IPv4 addresses of the client's links other than loopback, the physical link and the
// container's veth: the tunnel's.
std::vector<std::string> TunnelAddresses(const Lab& lab) {
  std::vector<std::string> out;
  std::istringstream in(lab.Client({"ip", "-4", "-o", "addr", "show"}).out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string index, dev, family, cidr;
    words >> index >> dev >> family >> cidr;
    if (dev == "lo" || dev == "ct0" || family != "inet") continue;
    const std::string addr = cidr.substr(0, cidr.find('/'));
    // With the kernel's ESP charon puts the IKEv2 virtual IP (from the 10.6.0.0/16 the driver
    // asks for) on the physical link itself; that link's own addresses are no tunnel's.
    if (dev == kClientLink && addr.rfind("10.6.", 0) != 0) continue;
    out.push_back(addr);
  }
  return out;
}

struct PhaseRow {
  std::string phase;
  std::map<std::string, int> n;
  int frames = 0;
};

std::string PhaseTable(const std::string& protocol, const std::vector<PhaseRow>& rows) {
  std::string out = fmt::format("{}: marked packets in clear on {} per phase and probe\n", protocol, kClientLink);
  out += fmt::format("  {:<34}", "phase");
  for (const auto& kind : kProbeKinds) out += fmt::format(" {:>7}", kind.tag);
  out += fmt::format(" {:>7} {:>7}\n", kTunnelSource, "frames");
  for (const auto& row : rows) {
    out += fmt::format("  {:<34}", row.phase);
    for (const auto& kind : kProbeKinds) out += fmt::format(" {:>7}", row.n.at(kind.tag));
    out += fmt::format(" {:>7} {:>7}\n", row.n.at(kTunnelSource), row.frames);
  }
  return out;
}

// Runs the phases of a connection's life on a prepared lab with the probes going, one capture
// of c0 each; every count must be 0, but for DNS to the LAN's resolver while no tunnel is
// connected (the private ranges stay reachable then, as the README's limits say).
void RunPhases(const Lab& lab, const Protocol& protocol, std::vector<PhaseRow>& rows) {
  auto status = [&] { return Status(lab); };
  auto has = [&](std::string_view line) { return status().find(line) != std::string::npos; };
  auto disconnect = [&] { Disconnect(lab, 90s); };
  auto connect = [&] { Connect(lab, false); };
  auto settle = [&] {
    EXPECT_TRUE(WaitFor([&] { return !has("VPN: Connecting") && !has("VPN: Disconnecting"); }, 120s))
        << status() << LabLogs(lab);
  };
  // Observation windows: the probes send five times a second meanwhile.
  auto observe = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };

  // Auto-Connect's first connect gives the tunnel's addresses.
  ASSERT_TRUE(lab.AwaitStatus("VPN: Connected", 120s)) << status() << LabLogs(lab);
  std::vector<std::string> tunnel = {"10.6.12.2"};
  for (const auto& a : TunnelAddresses(lab)) {
    if (std::find(tunnel.begin(), tunnel.end(), a) == tunnel.end()) tunnel.push_back(a);
  }
  std::cout << protocol.name << ": tunnel addresses " << fmt::format("{}", fmt::join(tunnel, " ")) << std::endl;
  const std::set<std::string> tunnel_set(tunnel.begin(), tunnel.end());
  disconnect();

  auto container = Container::Make(lab);
  ASSERT_TRUE(container) << container.error().Text();
  auto sink = Sink::Start(lab);
  ASSERT_TRUE(sink) << sink.error().Text();
  Probes probes;
  ASSERT_TRUE(probes.Start(ClientPlan(lab, tunnel)));
  ASSERT_TRUE(probes.Start(ContainerPlan((*container)->name())));
  auto forged = StartForgedAndTcpProbes(lab, (*container)->name(), probes);
  ASSERT_TRUE(forged) << forged.error().Text();

  struct Phase {
    std::string name;
    bool connected;                // a tunnel is connected throughout: the LAN's resolver is no exception
    std::function<void()> before;  // outside the capture
    std::function<void()> during;
  };
  const std::vector<Phase> phases = {
      {"connecting", false, [] {}, connect},
      {"connected", true, [] {}, [&] { observe(5s); }},
      {"disconnecting", false, [] {}, disconnect},
      {"logged out, Always On", false,
       [&] {
         auto o = lab.Client({"skyfarrow", "--silent", "logout"});
         EXPECT_EQ(o.status, 0) << Describe(o);
       },
       [&] {
         EXPECT_TRUE(HasKillSwitchTable(lab));
         observe(5s);
       }},
      {"connecting to a dead gateway", false,
       [&] {
         auto login = lab.Login();
         EXPECT_EQ(login.status, 0) << Describe(login);
         settle();
         if (has("VPN: Connected")) disconnect();
         ASSERT_EQ(lab.GatewayLink(false).status, 0);
       },
       [&] {
         auto attempt =
             lab.StartClient({"skyfarrow", "--silent", "connect", kGatewayID}, lab.state() + "/phase-dead.out");
         ASSERT_TRUE(attempt) << attempt.error().Text();
         EXPECT_TRUE(lab.AwaitStatus("VPN: Connecting", 30s));
         observe(5s);
         lab.Client({"skyfarrow", "--silent", "disconnect"});
         (*attempt)->Stop(SIGTERM);
         settle();
       }},
      {"gateway dead, reconnecting", false,
       [&] {
         ASSERT_EQ(lab.GatewayLink(true).status, 0);
         settle();
         if (!has("VPN: Connected")) connect();
       },
       [&] {
         ASSERT_EQ(lab.GatewayLink(false).status, 0);
         // Traffic into the dead tunnel makes the engine look for the peer.
         WaitFor(
             [&] {
               return lab.Client({"ping", "-c", "1", "-W", "1", kTestHost}).status != 0 && !has("VPN: Connected");
             },
             protocol.gateway_loss ? 100s : 10s);
         observe(3s);
         ASSERT_EQ(lab.GatewayLink(true).status, 0);
         if (protocol.gateway_loss) {
           EXPECT_TRUE(lab.AwaitStatus("VPN: Connected", 90s)) << LabLogs(lab);
         }
       }},
      {"daemon SIGKILLed", false,
       [&] {
         settle();
         if (!has("VPN: Connected")) connect();
       },
       [&] {
         auto stop = lab.DaemonStop("KILL");
         ASSERT_EQ(stop.status, 0) << Describe(stop) << LabLogs(lab);
         EXPECT_TRUE(HasKillSwitchTable(lab));
         observe(5s);
       }},
      {"daemon restarting", false, [] {},
       [&] {
         auto start = lab.DaemonStart();
         ASSERT_EQ(start.status, 0) << Describe(start) << LabLogs(lab);
         EXPECT_TRUE(lab.AwaitStatus("Login: Logged in", 60s)) << LabLogs(lab);
         EXPECT_TRUE(HasKillSwitchTable(lab));
       }},
      {"restarted and connected", true,
       [&] { EXPECT_TRUE(lab.AwaitStatus("VPN: Connected", 120s)) << status() << LabLogs(lab); }, [&] { observe(5s); }},
      {"physical link flapped", false, [] {},
       [&] {
         EXPECT_EQ(lab.Client({"ip", "link", "set", kClientLink, "down"}).status, 0);
         observe(2s);
         EXPECT_EQ(lab.Client({"ip", "link", "set", kClientLink, "up"}).status, 0);
         // The default route went with the link.
         lab.Client({"ip", "route", "replace", "default", "via", kRouterIP});
         observe(8s);
       }},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    phase.before();
    if (::testing::Test::HasFatalFailure()) return;
    // Only what leaves counts: with the kernel's ESP the kernel hands every decrypted inbound
    // packet to the physical link's taps once more, in clear (a resolver's answer quotes the
    // marked query, an ICMP error the marked datagram).
    auto capture = Capture::Start(lab, kClientLink, "phase-" + std::to_string(rows.size()), Capture::Direction::kOut);
    ASSERT_TRUE(capture) << capture.error().Text();
    phase.during();
    auto frames = (*capture)->Stop();
    ASSERT_TRUE(frames) << frames.error().Text();
    PhaseRow row{phase.name, CountProbes(*frames, tunnel_set), static_cast<int>(frames->size())};
    for (const auto& [tag, count] : row.n) {
      if ((tag == "dnslan" || tag == "dnsvc") && !phase.connected) continue;
      EXPECT_EQ(count, 0) << tag << " in clear on " << kClientLink;
    }
    rows.push_back(std::move(row));
    EXPECT_EQ(probes.Ended(), "");
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The probes themselves, without a kill switch (before the login): what they send leaves in
// clear and the capture finds it.
void ProbeControl(const Lab& lab, std::vector<PhaseRow>& rows) {
  auto container = Container::Make(lab);
  ASSERT_TRUE(container) << container.error().Text();
  ASSERT_FALSE(HasKillSwitchTable(lab));
  // A source address must be the host's own to be sent from: the tunnel's, borrowed for the
  // control.
  ASSERT_EQ(lab.Client({"ip", "addr", "add", "10.6.12.2/32", "dev", "lo"}).status, 0);
  auto capture = Capture::Start(lab, kClientLink, "phase-control");
  ASSERT_TRUE(capture) << capture.error().Text();
  {
    Probes probes;
    ASSERT_TRUE(probes.Start(ClientPlan(lab, {"10.6.12.2"})));
    ASSERT_TRUE(probes.Start(ContainerPlan((*container)->name())));
    auto forged = StartForgedAndTcpProbes(lab, (*container)->name(), probes);
    ASSERT_TRUE(forged) << forged.error().Text();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(probes.Ended(), "");
  }
  auto frames = (*capture)->Stop();
  EXPECT_EQ(lab.Client({"ip", "addr", "del", "10.6.12.2/32", "dev", "lo"}).status, 0);
  ASSERT_TRUE(frames) << frames.error().Text();
  PhaseRow row{"control: no kill switch", CountProbes(*frames, {"10.6.12.2"}), static_cast<int>(frames->size())};
  for (const char* tag : {"bound", "flow", "fwd", "dnslan", "dnspub", "r443", "outside", kTunnelSource}) {
    EXPECT_GT(row.n.at(tag), 0) << tag;
  }
  for (const char* tag : {"fs1111", "fs1001", "fs6121", "fsgw", "fdhcp", "dnsvc"}) EXPECT_GT(row.n.at(tag), 0) << tag;
  rows.push_back(std::move(row));
}

class LeakPhases : public ::testing::TestWithParam<Protocol> {};

TEST_P(LeakPhases, NothingMarkedLeavesInClearInAnyPhase) {
  if (auto skip = SkipReason(); !skip.empty()) GTEST_SKIP() << skip;
  const std::string protocol = GetParam().name;
  std::vector<PhaseRow> rows;
  auto prepared = Prepare(protocol, fmt::format("ksph-{}-{}", protocol.substr(0, 6), ::getpid() % 100000), "200ms",
                          [&](const Lab& lab) { ProbeControl(lab, rows); });
  ASSERT_TRUE(prepared.lab && prepared.error.empty())
      << prepared.error << (prepared.lab ? LabLogs(*prepared.lab) : std::string());
  RunPhases(*prepared.lab, GetParam(), rows);
  const std::string table = PhaseTable(protocol, rows);
  std::cout << table << std::flush;
  ::testing::Test::RecordProperty("phases", table);
}

INSTANTIATE_TEST_SUITE_P(Protocols, LeakPhases,
                         ::testing::Values(Protocol{.name = "tarnwisp", .gateway_loss = true},
                                           Protocol{.name = "openvpn_udp"}, Protocol{.name = "openvpn_tcp"},
                                           Protocol{.name = "ikev2_ipsec"}),
                         [](const ::testing::TestParamInfo<Protocol>& i) { return i.param.name; });

class Leaks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = SkipReason();
    if (!skip_.empty()) return;
    auto prepared = Prepare("tarnwisp", fmt::format("leaks-{}", ::getpid()));
    lab_ = std::move(prepared.lab);
    server_ = std::move(prepared.server);
    setup_error_ = prepared.error;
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
// force: nowhere outside the tunnel, which went with the daemon, though resolv.conf still names
// the tunnel's resolvers (the fixed ones: the lab's gateway gives none).
TEST_F(Leaks, DnsQueriesStayOffThePhysicalLinkAfterTheDaemonIsKilled) {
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

// The table of scenarios on this suite's tarnwisp lab; the engine notices a lost gateway within
// its handshake timeouts, so the reconnect runs too.
TEST_F(Leaks, EveryScenarioLeavesNothingInClear) { RunScenarios(*lab_, {.name = "tarnwisp", .gateway_loss = true}); }

void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }

// The same table on a lab of each other protocol.
class LeakCycles : public ::testing::TestWithParam<Protocol> {};

TEST_P(LeakCycles, EveryScenarioLeavesNothingInClear) {
  if (auto skip = SkipReason(); !skip.empty()) GTEST_SKIP() << skip;
  const std::string protocol = GetParam().name;
  // Backend requests 200 ms apart: Auto-Connect's first connect does not wait for tokens.
  auto prepared = Prepare(protocol, fmt::format("lk-{}-{}", protocol.substr(0, 4), ::getpid()), "200ms");
  ASSERT_TRUE(prepared.lab && prepared.error.empty())
      << prepared.error << (prepared.lab ? LabLogs(*prepared.lab) : std::string());
  RunScenarios(*prepared.lab, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Protocols, LeakCycles,
                         ::testing::Values(Protocol{.name = "openvpn_udp"}, Protocol{.name = "ikev2_ipsec"}),
                         [](const ::testing::TestParamInfo<Protocol>& i) { return i.param.name; });

// A look-alike of GDM's greeter started by nobody on a GDM desktop whose user is logged in: the
// login-screen watcher must not take it for the login screen, which would lift the kill switch
// for 300 s. The lab fakes the desktop in the daemon's mount namespace (a login record, GDM's PAM
// files, nautilus, a running gdm3) and is no server (no port 22), so the watcher runs its GDM
// path and a login screen would count; the same greeter run as root from a program directory
// does lift the table at the end, which shows that it would.

// A user-process entry of the login records, as a display manager writes one for a session.
std::string LoginRecord(const std::string& user) {
  struct utmpx r {};
  r.ut_type = USER_PROCESS;
  r.ut_pid = ::getpid();
  std::strncpy(r.ut_line, "tty2", sizeof r.ut_line);
  std::strncpy(r.ut_id, "2", sizeof r.ut_id);
  std::strncpy(r.ut_user, user.c_str(), sizeof r.ut_user);
  std::strncpy(r.ut_host, ":0", sizeof r.ut_host);
  r.ut_tv.tv_sec = static_cast<int32_t>(::time(nullptr));
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// In the daemon's mount namespace only, a root that is the host's under an overlay: without
// /.dockerenv (a container host counts as a server), with the login record (/var/run/utmp),
// GDM's PAM files, nautilus and a gdm-session-worker (a copy of sleep) in /usr/local/sbin. The
// namespace's mounts are bound into it (but those under /mnt and /work, which the daemon does
// not use) and the lab's state folder too, so that what runs there writes where the tests read;
// then it becomes the namespace's root, the running daemon's included.
base::Result<void> FakeGdmDesktop(const Lab& lab) {
  namespace fs = std::filesystem;
  const std::string d = lab.state() + "/desktop";
  for (const char* sub : {"upper/run", "upper/etc/pam.d", "upper/usr/local/sbin", "work", "root"})
    fs::create_directories(d + "/" + sub);
  std::ofstream(d + "/upper/run/utmp", std::ios::binary) << LoginRecord("root");
  std::ofstream(d + "/upper/etc/pam.d/gdm-launch-environment") << "";
  std::ofstream(d + "/upper/etc/pam.d/gdm-password") << "";
  std::ofstream(d + "/upper/usr/local/sbin/nautilus") << "";
  std::error_code ec;
  fs::copy_file("/usr/bin/sleep", d + "/upper/usr/local/sbin/gdm-session-worker", fs::copy_options::overwrite_existing,
                ec);
  if (ec) return base::Fail(base::Errorf("copy sleep: {}", ec.message()));
  const std::string lab_root = lab.state().substr(0, lab.state().rfind('/'));
  const std::string script = fmt::format(
      "set -e\n"
      "d={0}\n"
      "mknod $d/upper/.dockerenv c 0 0\n"  // an overlay's whiteout
      "mounts=$(findmnt -rn -o TARGET | sort -u)\n"
      "mount -t overlay sflab-desktop -o lowerdir=/,upperdir=$d/upper,workdir=$d/work $d/root\n"
      "kept=\n"
      "for m in $mounts; do\n"
      "  case $m in /|/mnt|/mnt/*|/work|/work/*) continue ;; esac\n"
      "  inside=; for k in $kept; do case $m in $k/*) inside=1 ;; esac; done\n"
      "  [ -z \"$inside\" ] || continue\n"
      "  kept=\"$kept $m\"\n"
      "  mount --rbind \"$m\" \"$d/root$m\"\n"
      "done\n"
      "mount --bind {1} $d/root{1}\n"
      "mkdir -p $d/upper/.lab-old-root\n"
      "cd $d/root && pivot_root . .lab-old-root\n"
      "test ! -e /.dockerenv -a -s /var/run/utmp -a -e /etc/pam.d/gdm-password -a -S /run/skyfarrow/skyfarrow.sock\n",
      d, lab_root);
  auto o = lab.Client({"sh", "-c", script}, "", 30s);
  if (o.status != 0) return base::Fail(base::Errorf("fake a GDM desktop: {}", Describe(o)));
  return {};
}

// Marked probes outside the tunnel, ten rounds a second until stopped (at most 60 s): ICMP and
// UDP to the host outside the tunnel, DNS to 1.1.1.1.
base::Result<std::unique_ptr<Background>> StartProbesOutside(const Lab& lab) {
  const std::string loop = fmt::format(
      "for ((i = 0; i < 600; i++)); do ping -c 1 -W 0.1 -s 64 -p {0} {1} >/dev/null 2>&1; "
      "printf %s '{2}' >/dev/udp/{1}/9 2>/dev/null; printf %s '{2}' >/dev/udp/1.1.1.1/53 2>/dev/null; "
      "sleep 0.1; done",
      kMarkerHex, kInternetHost, kMarker);
  return lab.StartClient({"bash", "-c", loop}, lab.state() + "/probes-outside.out");
}

TEST(ForgedGreeter, NobodyPosingAsGdmsGreeterLeavesTheKillSwitchInForce) {
  if (auto skip = SkipReason(); !skip.empty()) GTEST_SKIP() << skip;
  auto up = Lab::Up({.id = fmt::format("ksdm-{}", ::getpid() % 100000), .log_level = 5, .backend_refill = "200ms"});
  ASSERT_TRUE(up) << up.error().Text();
  const Lab& lab = **up;
  ASSERT_TRUE(MarkedPing(lab, kInternetHost)) << "no way out before the kill switch";
  ASSERT_TRUE(FakeGdmDesktop(lab));
  // GDM's daemon as the watcher recognises it, started after its files: the watcher guesses
  // again. The watcher reads a process once, when it first lists it; so each program here is
  // forked from a shell that does nothing else, not exec'd at the end of the lab's own commands,
  // which the watcher could see first.
  auto gdm = lab.StartClient({"bash", "-c", "(exec -a /usr/sbin/gdm3 sleep 300) & echo pid $!; wait"},
                             lab.state() + "/gdm3.out");
  ASSERT_TRUE(gdm) << gdm.error().Text();
  ASSERT_TRUE((*gdm)->WaitForOutput("pid ", 10s));
  const pid_t gdm_pid = std::atoi((*gdm)->Output().substr((*gdm)->Output().find("pid ") + 4).c_str());
  ASSERT_GT(gdm_pid, 0);
  struct Reap {
    pid_t pid;
    ~Reap() { ::kill(pid, SIGKILL); }
  } reap{gdm_pid};
  auto login = lab.Login();
  ASSERT_EQ(login.status, 0) << Describe(login);
  auto set = lab.Client({"skyfarrow", "--silent", "settings", "set", "alwayson"}, "2\nyes\n");
  ASSERT_EQ(set.status, 0) << Describe(set);
  ASSERT_TRUE(WaitFor([&] { return HasKillSwitchTable(lab); }, 10s)) << LabLogs(lab);
  // Auto-Connect's connect, then disconnected: only the table keeps the probes in.
  ASSERT_TRUE(lab.AwaitStatus("VPN: Connected", 120s)) << LabLogs(lab);
  Disconnect(lab, 60s);
  ASSERT_TRUE(HasKillSwitchTable(lab));

  auto capture = Capture::Start(lab, kClientLink, "forged-greeter");
  ASSERT_TRUE(capture) << capture.error().Text();
  auto probes = StartProbesOutside(lab);
  ASSERT_TRUE(probes) << probes.error().Text();
  const auto started = std::chrono::steady_clock::now();
  auto forged = lab.StartClient({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c",
                                 "(exec -a 'gdm-session-worker [pam/gdm-launch-environment]' sleep 3)"},
                                lab.state() + "/forged.out");
  ASSERT_TRUE(forged) << forged.error().Text();
  // The watcher polls twice a second and took the look-alike within 0.6 s; the table is looked
  // at for 8 s.
  int looks = 0, without_table = 0;
  while (std::chrono::steady_clock::now() - started < 8s) {
    ++looks;
    without_table += !HasKillSwitchTable(lab);
    std::this_thread::sleep_for(200ms);
  }
  (*probes)->Stop(SIGTERM);
  auto frames = (*capture)->Stop();
  ASSERT_TRUE(frames) << frames.error().Text();
  const Seen seen = Look(*frames);
  const std::string daemon_log = lab.StateFile("daemon.log");
  std::cout << fmt::format(
                   "forged greeter (nobody): table missing at {} of {} looks; on {}: {} frames, {} marked, "
                   "{} to {}, {} DNS",
                   without_table, looks, kClientLink, seen.frames, seen.marked.size(), seen.to_internet.size(),
                   kInternetHost, seen.dns.size())
            << std::endl;
  EXPECT_EQ(without_table, 0) << LabLogs(lab);
  EXPECT_THAT(seen.marked, ::testing::IsEmpty()) << Lines(seen.marked);
  EXPECT_THAT(seen.to_internet, ::testing::IsEmpty()) << Lines(seen.to_internet);
  // The watcher knew GDM and looked at the look-alike: it was ignored, not missed.
  EXPECT_NE(daemon_log.find("not the display manager's process, ignored"), std::string::npos) << LabLogs(lab);
  EXPECT_EQ(daemon_log.find("login screen "), std::string::npos) << LabLogs(lab);

  // The control: the same greeter run as root from a program directory is GDM's, and its login
  // screen lifts the table; the probes then leave in clear.
  auto genuine = lab.StartClient({"bash", "-c",
                                  "(exec -a 'gdm-session-worker [pam/gdm-launch-environment]' "
                                  "/usr/local/sbin/gdm-session-worker 3)"},
                                 lab.state() + "/genuine.out");
  ASSERT_TRUE(genuine) << genuine.error().Text();
  EXPECT_TRUE(WaitFor([&] { return !HasKillSwitchTable(lab); }, 10s)) << LabLogs(lab);
  EXPECT_TRUE(MarkedPing(lab, kInternetHost));
}

// IKEv2 with Always On. The lab's charon does ESP in userspace, through a TUN device of its own
// that its routes (table 2220) lead into: the kill switch's table names that device, so the
// tunnel reaches the public test host with the table in force. Always On switched on while
// connected puts the table in at once; a
// reconnect under it carries on, and nothing marked crosses the physical link in clear meanwhile.
namespace ikev2_always_on {

// The device charon's routes lead into, read from its routing table; empty when none does.
std::string CharonDevice(const Lab& lab) {
  std::istringstream in(lab.Client({"ip", "route", "show", "table", "2220"}).out);
  for (std::string word; in >> word;) {
    if (word == "dev" && in >> word) return word;
  }
  return "";
}

// The kill switch's plain table lets the device's packets out.
bool TableNamesDevice(const Lab& lab, const std::string& device) {
  const std::string table = lab.Client({"nft", "list", "table", "inet", kKillSwitchTable}).out;
  return !device.empty() && table.find(fmt::format("oifname \"{}\" accept", device)) != std::string::npos;
}

TEST(IKEv2AlwaysOn, PublicAddressAnswersThroughTheTunnelWithTheTableInForce) {
  if (auto skip = SkipReason(); !skip.empty()) GTEST_SKIP() << skip;
  auto up =
      Lab::Up({.protocol = "ikev2_ipsec", .id = fmt::format("ksi-{}", ::getpid() % 100000), .backend_refill = "200ms"});
  ASSERT_TRUE(up) << up.error().Text();
  const Lab& lab = **up;
  auto server = ListenAsServer(lab);
  ASSERT_TRUE(server) << server.error().Text();
  auto login = lab.Login();
  ASSERT_EQ(login.status, 0) << Describe(login) << LabLogs(lab);

  // Connected without Always On: no table, the public test host answers through the tunnel.
  Connect(lab, /*check_tunnel=*/true);
  ASSERT_TRUE(lab.AwaitStatus("VPN: Connected", 60s)) << LabLogs(lab);
  EXPECT_FALSE(HasKillSwitchTable(lab));
  const std::string device = CharonDevice(lab);
  ASSERT_NE(device, "") << "no route of charon's leads into a device of its own";

  // Always On switched on while connected: the table is in force when the command returns, and
  // it carries charon's device.
  auto set = lab.Client({"skyfarrow", "--silent", "settings", "set", "alwayson"}, "2\nyes\n");
  ASSERT_EQ(set.status, 0) << Describe(set);
  EXPECT_TRUE(HasKillSwitchTable(lab)) << LabLogs(lab);
  EXPECT_TRUE(TableNamesDevice(lab, device)) << lab.Client({"nft", "list", "ruleset"}).out;
  EXPECT_NE(Status(lab).find("VPN: Connected"), std::string::npos) << Status(lab);
  EXPECT_TRUE(ReachesThroughTunnel(lab)) << LabLogs(lab);

  // A disconnect and a connect under Always On, captured on the physical link.
  auto capture = Capture::Start(lab, kClientLink, "ikev2-always-on");
  ASSERT_TRUE(capture) << capture.error().Text();
  auto traffic = StartMarkedTraffic(lab);
  ASSERT_TRUE(traffic) << traffic.error().Text();
  Disconnect(lab, 60s);
  EXPECT_TRUE(HasKillSwitchTable(lab));
  EXPECT_FALSE(MarkedPing(lab, kPublicTestHost)) << "reached without a tunnel";
  Connect(lab, /*check_tunnel=*/false);
  EXPECT_TRUE(lab.AwaitStatus("VPN: Connected", 60s)) << LabLogs(lab);
  EXPECT_TRUE(ReachesThroughTunnel(lab)) << LabLogs(lab);
  EXPECT_TRUE(HasKillSwitchTable(lab));
  EXPECT_TRUE(TableNamesDevice(lab, CharonDevice(lab))) << lab.Client({"nft", "list", "ruleset"}).out;
  ExpectNothingInClear(**traffic, **capture);
}

}  // namespace ikev2_always_on

}  // namespace
}  // namespace testing::lab
