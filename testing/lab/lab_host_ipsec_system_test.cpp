// The daemon's IKEv2 on a client host that runs strongSwan itself: the host's charon, as Debian's
// strongswan-starter starts one, holds UDP 500 and 4500 on every address and has IPsec policies
// and routes of its own. The daemon connects beside it, and neither a disconnect nor the start
// after a killed daemon takes the host's policies, routes or rule.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/lab/lab.h"

namespace testing::lab {
namespace {

using ::testing::HasSubstr;

std::string Describe(const Outcome& o) { return fmt::format("status {}\n{}\n{}", o.status, o.out, o.err); }

// What the host's own IPsec shows: its policies, its routes in table 220 and the rule for them.
struct HostIPsec {
  std::string policies, routes, rule;
  friend bool operator==(const HostIPsec&, const HostIPsec&) = default;
};

HostIPsec Read(const Lab& l) {
  return {l.Client({"ip", "xfrm", "policy"}).out, l.Client({"ip", "route", "show", "table", "220"}).out,
          l.Client({"ip", "rule", "show", "priority", "220"}).out};
}

void PrintTo(const HostIPsec& h, std::ostream* os) {
  *os << "policies:\n" << h.policies << "routes:\n" << h.routes << "rule:\n" << h.rule;
}

TEST(HostIPsec, IKEv2ConnectsBesideTheHostsCharonAndLeavesItsIPsec) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces)";
  auto lab = Lab::Up({.protocol = "ikev2_ipsec", .backend_refill = "200ms"});
  ASSERT_TRUE(lab) << lab.error().Text();
  auto& l = **lab;
  auto logs = [&] {
    return "daemon log:\n" + l.StateFile("daemon.log") + "\nbackend log:\n" + l.StateFile("backend.log");
  };

  // The host's charon, with its pid file and sockets in a folder of its own over /run.
  const std::string dir = l.state() + "/host-charon";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::ofstream(dir + "/strongswan.conf")
      << "charon {\n  load_modular = no\n  load = random nonce openssl kernel-netlink socket-default vici\n"
         "  plugins {\n    vici {\n      socket = unix:///run/charon.vici\n    }\n  }\n}\n";
  auto charon = l.StartClient({"unshare", "-m", "sh", "-c",
                               "mount --bind \"$0\" /run && STRONGSWAN_CONF=/run/strongswan.conf exec "
                               "/usr/lib/ipsec/charon",
                               dir},
                              l.state() + "/host-charon.out");
  ASSERT_TRUE(charon) << charon.error().Text();
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {  // charon needs a moment to come up; bounded
    const std::string udp = l.Client({"ss", "-Hulnp"}).out;
    listening = udp.find(":500 ") != std::string::npos && udp.find(":4500 ") != std::string::npos &&
                l.Client({"ip", "rule", "show", "priority", "220"}).out != "";
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(listening) << "the host's charon holds no UDP 500 and 4500, or no rule for table 220\n"
                         << (*charon)->Output();
  // The host's own connection as its charon installs it: policies of its reqid, a route in 220.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ip",  "xfrm",  "policy", "add",  "src",       "172.16.5.0/24", "dst",        "172.17.0.0/16",
            "dir", "out",   "tmpl",   "src",  "10.77.1.2", "dst",           "10.77.1.77", "proto",
            "esp", "reqid", "1",      "mode", "tunnel"},
           {"ip",  "xfrm",  "policy", "add",  "src",        "172.17.0.0/16", "dst",       "172.16.5.0/24",
            "dir", "in",    "tmpl",   "src",  "10.77.1.77", "dst",           "10.77.1.2", "proto",
            "esp", "reqid", "1",      "mode", "tunnel"},
           {"ip", "route", "add", "blackhole", "172.17.0.0/16", "table", "220"},
       }) {
    auto r = l.Client(args);
    ASSERT_EQ(r.status, 0) << Describe(r);
  }
  const HostIPsec host = Read(l);

  auto login = l.Login();
  ASSERT_EQ(login.status, 0) << Describe(login);
  auto reaches = [&] {
    for (int i = 0; i < 5; ++i) {
      if (l.Client({"ping", "-c", "1", "-W", "2", kTestHost}).status == 0) return true;
    }
    return false;
  };
  auto disconnect = [&] {
    auto r = l.Client({"skyfarrow", "--silent", "disconnect"});
    EXPECT_EQ(r.status, 0) << Describe(r) << logs();
    std::string last;
    EXPECT_TRUE(l.AwaitStatus("VPN: Disconnected", std::chrono::seconds(30), &last)) << last << logs();
  };

  auto connect = l.Client({"skyfarrow", "--silent", "connect", kGatewayID});
  ASSERT_EQ(connect.status, 0) << Describe(connect) << logs();
  EXPECT_TRUE(reaches()) << logs();
  disconnect();
  EXPECT_EQ(Read(l), host) << "after a disconnect";

  // A daemon killed outright while connected: its next start clears what it left, and it
  // connects again.
  connect = l.Client({"skyfarrow", "--silent", "connect", kGatewayID});
  ASSERT_EQ(connect.status, 0) << Describe(connect) << logs();
  auto stop = l.DaemonStop("KILL");
  EXPECT_THAT(stop.out, HasSubstr("daemon exit status 137")) << Describe(stop);
  auto start = l.DaemonStart();
  ASSERT_EQ(start.status, 0) << Describe(start) << logs();
  std::string last;
  ASSERT_TRUE(l.AwaitStatus("Login: Logged in", std::chrono::seconds(30), &last)) << last << logs();
  EXPECT_EQ(Read(l), host) << "after the start that followed a killed daemon";
  connect = l.Client({"skyfarrow", "--silent", "connect", kGatewayID});
  ASSERT_EQ(connect.status, 0) << Describe(connect) << logs();
  EXPECT_TRUE(reaches()) << logs();
  disconnect();
  EXPECT_EQ(Read(l), host) << "after the last disconnect";
  EXPECT_EQ(l.Client({"ip", "route", "show", "table", "2220"}).out, "");
  const std::string udp = l.Client({"ss", "-Hulnp"}).out;
  EXPECT_THAT(udp, HasSubstr(":500 "));
  EXPECT_THAT(udp, HasSubstr(":4500 "));
  EXPECT_EQ((*charon)->Stop(SIGTERM), 0) << (*charon)->Output();
}

}  // namespace
}  // namespace testing::lab
