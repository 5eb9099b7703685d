// Secrets stay secret at the most verbose log level: a lab whose daemon logs at trace level runs
// login, connect, disconnect and logout with canary values for the member's password, the
// session and renewal tokens and the service credentials (all random, made by the lab), and
// afterwards none of them shows in the daemon's log, in what `skyfarrow` printed, in clear in the
// database or in any file under the daemon's /run/skyfarrow (nor /etc/skyfarrow); the files under
// /run/skyfarrow are also searched while the tunnel is up.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/lab/lab.h"

namespace testing::lab {
namespace {

using ::testing::HasSubstr;

std::string Describe(const Outcome& o) { return fmt::format("status {}\n{}\n{}", o.status, o.out, o.err); }

// NAME=value lines of a lab state file.
std::map<std::string, std::string> Assignments(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Where a secret shows: in whole, or any 16 characters of it in a row (a cut or partly masked
// copy is still a leak).
constexpr size_t kWindow = 16;
std::string Leak(const std::string& haystack, const std::string& secret) {
  if (haystack.find(secret) != std::string::npos) return "whole";
  for (size_t at = 0; at + kWindow <= secret.size(); ++at) {
    if (haystack.find(secret.substr(at, kWindow)) != std::string::npos) return fmt::format("characters {}..", at);
  }
  return "";
}

struct Place {
  std::string name;
  std::string text;
};

// Every regular file below dir, as places named after their path.
void AddFiles(const std::string& dir, const std::string& shown_as, std::vector<Place>& places) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    places.push_back({shown_as + "/" + std::filesystem::relative(it->path(), dir).string(), ss.str()});
  }
}

struct Row {
  std::string protocol;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.protocol; }

class Secrets : public ::testing::TestWithParam<Row> {};

TEST_P(Secrets, NoCanaryInLogsOutputDatabaseOrRunFilesAtTraceLevel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces)";
  const std::string protocol = GetParam().protocol;
  // The configuration's most verbose level (trace).
  auto up = Lab::Up({.protocol = protocol,
                     .id = fmt::format("sec-{}-{}", protocol.substr(0, 4), ::getpid()),
                     .log_level = 6,
                     .backend_refill = "200ms"});
  ASSERT_TRUE(up) << up.error().Text();
  Lab& l = **up;
  auto tokens = Assignments(l.StateFile("tokens"));
  auto service = Assignments(l.StateFile("vpn-credentials"));
  const std::map<std::string, std::string> canaries = {
      {"member password", Trim(l.StateFile("password"))},
      {"session token", tokens["LAB_TOKEN"]},
      {"renewal token", tokens["LAB_RENEW_TOKEN"]},
      {"service password", service["LAB_VPN_PASSWORD"]},
  };
  for (const auto& [name, value] : canaries) ASSERT_GE(value.size(), 24u) << name << " canary missing";

  std::vector<Place> places;
  auto run = [&](const std::vector<std::string>& argv, const std::string& input = "") {
    auto o = l.Client(argv, input);
    places.push_back({"output of skyfarrow " + argv[1], o.out + o.err});
    return o;
  };
  auto login = l.Login();
  places.push_back({"output of skyfarrow login", login.out + login.err});
  ASSERT_EQ(login.status, 0) << Describe(login);
  auto connect = run({"skyfarrow", "connect", kGatewayID});
  ASSERT_EQ(connect.status, 0) << Describe(connect) << l.StateFile("daemon.log");
  run({"skyfarrow", "status"});
  AddFiles(l.RunDir(), "/run/skyfarrow (connected)", places);
  EXPECT_EQ(run({"skyfarrow", "disconnect"}).status, 0);
  EXPECT_EQ(run({"skyfarrow", "logout"}).status, 0);
  // The tokens were in use: the logout revoked the session's token at the backend.
  EXPECT_THAT(l.StateFile("backend.log"), HasSubstr("DELETE /v1/tokens/* 204"));

  const std::string log = l.StateFile("daemon.log");
  EXPECT_THAT(log, HasSubstr("generate db connection")) << "the daemon logs at trace level";
  places.push_back({"daemon.log", log});
  AddFiles(l.RunDir(), "/run/skyfarrow", places);
  AddFiles(l.VarLibDir(), "/var/lib/skyfarrow", places);
  AddFiles(l.EtcDir(), "/etc/skyfarrow", places);
  const std::string db = l.VarLibDir() + "/skyfarrow.db";
  ASSERT_TRUE(std::filesystem::exists(db) && std::filesystem::file_size(db) > 0) << "no database at " << db;

  for (const auto& place : places) {
    for (const auto& [name, value] : canaries) {
      std::string where = Leak(place.text, value);
      EXPECT_EQ(where, "") << "the " << name << " shows in " << place.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Secrets, ::testing::Values(Row{"tarnwisp"}, Row{"openvpn_udp"}, Row{"ikev2_ipsec"}),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.protocol; });

}  // namespace
}  // namespace testing::lab
