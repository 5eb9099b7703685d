// The local-network check against links, addresses and routes in a namespace of the test's own.
// Which links count as plain devices and which are up come from a sysfs tree the test writes,
// since a namespace cannot hold a physical adapter.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/local_network.h"
#include "testing/netns/netns.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  std::vector<std::vector<std::string>> setup;  // ip commands in the namespace
  bool plain_device = true;                     // sysfs shows d0 as an adapter
  std::optional<bool> want;                     // absent: "no active link"
};

TEST(HostLocalNetwork, JudgesActiveLinkAddresses) {
  const std::vector<std::string> up = {"ip", "link", "set", "d0", "up"};
  const std::vector<std::string> route = {"ip", "route", "add", "198.51.100.0/24", "dev", "d0", "metric", "100"};
  const Case cases[] = {
      {"private address", {{"ip", "addr", "add", "10.1.2.3/24", "dev", "d0"}, up, route}, true, true},
      {"public address", {{"ip", "addr", "add", "203.0.113.5/24", "dev", "d0"}, up, route}, true, false},
      {"one public among private",
       {{"ip", "addr", "add", "192.168.1.2/24", "dev", "d0"},
        {"ip", "addr", "add", "172.32.0.1/24", "dev", "d0"},
        up,
        route},
       true,
       false},
      {"no IPv4 address", {up, route}, true, true},
      // A /32 address adds no prefix route, so the route below is the link's first.
      {"unusable metric",
       {{"ip", "addr", "add", "10.1.2.3/32", "dev", "d0"},
        up,
        {"ip", "route", "add", "198.51.100.0/24", "dev", "d0", "metric", "2147483647"}},
       true,
       std::nullopt},
      {"not an adapter", {{"ip", "addr", "add", "10.1.2.3/24", "dev", "d0"}, up, route}, false, std::nullopt},
      {"no route", {{"ip", "addr", "add", "203.0.113.5/32", "dev", "d0"}, up}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto ns = testing::netns::Netns::Create("clinet");
    ASSERT_TRUE(ns) << ns.error().Text();
    ASSERT_TRUE(ns->Exec({"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"})) << c.name;
    for (const auto& cmd : c.setup) {
      auto done = ns->Exec(cmd);
      ASSERT_TRUE(done) << c.name << ": " << done.error().Text();
    }
    const fs::path sys = fs::temp_directory_path() / ("sf-clinet-" + std::to_string(::getpid()));
    fs::remove_all(sys);
    fs::create_directories(sys / "class/net/d0");
    if (c.plain_device) fs::create_directories(sys / "class/net/d0/device");
    std::ofstream(sys / "class/net/d0/operstate") << "up\n";
    // The thread's own view of /proc/net is the namespace's.
    auto got = ns->RunIn([&] { return HostLocalNetwork(sys.string(), "/proc/thread-self").LocalNetworkIP4Private(); });
    fs::remove_all(sys);
    ASSERT_TRUE(got) << c.name;
    if (c.want) {
      ASSERT_TRUE(*got) << c.name << ": " << got->error().Text();
      EXPECT_EQ(**got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(*got) << c.name;
      EXPECT_EQ(got->error(), ErrNoActiveLink) << c.name;
    }
  }
}

}  // namespace
}  // namespace cli
