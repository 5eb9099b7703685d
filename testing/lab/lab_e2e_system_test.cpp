// The system as users meet it, one row per protocol: the real `daemon` in the lab's client
// namespaces against the fake backend and a real gateway, driven by the real `skyfarrow`:
// login, connect, traffic to a host behind the gateway, status, disconnect, logout.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/lab/lab.h"

namespace testing::lab {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Row {
  std::string protocol;
  std::string shown;  // the protocol's name in `skyfarrow status`
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.protocol; }

// Each row runs as a ctest of its own (see CMakeLists.txt), so the protocols run side by side.
const Row kRows[] = {
    {"tarnwisp", "TarnWisp"},
    {"openvpn_udp", "OpenVPN UDP"},
    {"openvpn_tcp", "OpenVPN TCP"},
    {"ikev2_ipsec", "IKEv2/IPSec"},
};

bool Reaches(const Lab& lab) {
  for (int i = 0; i < 5; ++i) {
    if (lab.Client({"ping", "-c", "1", "-W", "2", kTestHost}).status == 0) return true;
  }
  return false;
}

std::string Describe(const Outcome& o) { return fmt::format("status {}\n{}\n{}", o.status, o.out, o.err); }

class EndToEnd : public ::testing::TestWithParam<Row> {};

TEST_P(EndToEnd, LoginConnectTrafficStatusDisconnectLogout) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces)";
  const Row& row = GetParam();
  // The login's fetches spend the backend rate limiter's whole burst; at its default refill (a
  // token every 6 s) the connect's own calls would wait about as long as the command's deadline.
  auto lab = Lab::Up({.protocol = row.protocol, .backend_refill = "200ms"});
  ASSERT_TRUE(lab) << lab.error().Text();
  auto& l = **lab;
  auto logs = [&] {
    return "daemon log:\n" + l.StateFile("daemon.log") + "\nbackend log:\n" + l.StateFile("backend.log");
  };

  auto login = l.Login();
  ASSERT_EQ(login.status, 0) << Describe(login);
  auto status = l.Client({"skyfarrow", "--silent", "status"});
  EXPECT_THAT(status.out, HasSubstr("Login: Logged in")) << Describe(status);
  // The member of group skyfarrow gets no advice; root is told to use such a member instead.
  EXPECT_THAT(status.out, Not(HasSubstr("Please add user to group skyfarrow"))) << Describe(status);
  auto as_root = l.Client({l.CliProgram(), "--silent", "status"});
  EXPECT_THAT(as_root.out, HasSubstr("Please add user to group skyfarrow. skyfarrow should never be run as root"))
      << Describe(as_root);
  EXPECT_THAT(as_root.out, HasSubstr("Login: Logged in")) << Describe(as_root);
  // Without a tunnel the host behind the gateway is out of reach.
  EXPECT_NE(l.Client({"ping", "-c", "1", "-W", "1", kTestHost}).status, 0);

  auto connect = l.Client({"skyfarrow", "--silent", "connect", kGatewayID});
  ASSERT_EQ(connect.status, 0) << Describe(connect) << logs();
  EXPECT_TRUE(Reaches(l)) << logs();
  if (row.protocol == "ikev2_ipsec") {
    // What carries the tunnel: the kernel's SAs of the connection's reqid where the lab asked both
    // ends for the kernel's ESP (under Debian's own kernel), else none.
    const char* esp = std::getenv("LAB_IKEV2_ESP");
    const bool kernel = esp != nullptr && std::string(esp) == "kernel";
    auto states = l.Client({"ip", "xfrm", "state"});
    EXPECT_EQ(states.out.find("reqid 2220220220") != std::string::npos, kernel) << Describe(states);
  }
  status = l.Client({"skyfarrow", "--silent", "status"});
  EXPECT_EQ(status.status, 0) << Describe(status);
  for (const std::string& part :
       std::vector<std::string>{"VPN: Connected", "Gateway: Lab gateway", std::string("Server address: ") + kGatewayIP,
                                "Protocol: " + row.shown}) {
    EXPECT_THAT(status.out, HasSubstr(part)) << Describe(status);
  }

  auto disconnect = l.Client({"skyfarrow", "--silent", "disconnect"});
  EXPECT_EQ(disconnect.status, 0) << Describe(disconnect) << logs();
  std::string last;
  EXPECT_TRUE(l.AwaitStatus("VPN: Disconnected", std::chrono::seconds(30), &last)) << last << logs();
  EXPECT_NE(l.Client({"ping", "-c", "1", "-W", "1", kTestHost}).status, 0);

  auto logout = l.Client({"skyfarrow", "--silent", "logout"});
  EXPECT_EQ(logout.status, 0) << Describe(logout) << logs();
  status = l.Client({"skyfarrow", "--silent", "status"});
  EXPECT_THAT(status.out, HasSubstr("Login: Not logged in")) << Describe(status);
  // The session's token was revoked at the backend.
  EXPECT_THAT(l.StateFile("backend.log"), HasSubstr("DELETE /v1/tokens/* 204"));
  EXPECT_THAT(l.StateFile("daemon.log"), Not(HasSubstr(l.StateFile("password"))));
}

INSTANTIATE_TEST_SUITE_P(Protocols, EndToEnd, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.protocol; });

}  // namespace
}  // namespace testing::lab
