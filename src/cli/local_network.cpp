/*
 * Finds the host's active link and tells whether its IPv4 addresses are all private.
 * LocalNetworkIP4Private walks the interfaces, filters them through sysfs and the proc route
 * tables, and keeps the name of the last match. It then walks the system's address list for that
 * name and stops at the first address outside the private ranges.
 */
#include "cli/local_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace cli {

const base::Error ErrNoActiveLink = base::NewError("no active link");

namespace {

constexpr uint64_t kUnusableMetric = 2147483647;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A file that cannot be read gives an empty line, which the operstate check takes as not up.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The metric of the first main-table route through dev, IPv4 routes listed before IPv6 ones.
std::optional<uint64_t> FirstRouteMetric(const std::string& proc, const std::string& dev) {
  std::ifstream v4(proc + "/net/route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric;
    if (f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric && iface == dev) {
      return std::stoull(metric, nullptr, 10);
    }
  }
  std::ifstream v6(proc + "/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream f(line);
    std::vector<std::string> cols;
    for (std::string c; f >> c;) cols.push_back(c);
    // This table has no header line and writes the metric in hex: 00000400 is 1024.
    if (cols.size() == 10 && cols[9] == dev) return std::stoull(cols[5], nullptr, 16);
  }
  return std::nullopt;
}

bool IsPrivate(in_addr addr) {
  uint32_t a = ntohl(addr.s_addr);
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

}  // namespace

base::Result<bool> HostLocalNetwork::LocalNetworkIP4Private() {
  struct if_nameindex* links = ::if_nameindex();
  if (!links) return base::Fail(base::ErrnoError(errno, "list links"));
  std::optional<std::string> active;
  for (struct if_nameindex* l = links; l->if_index != 0; ++l) {
    const std::string name = l->if_name;
    const std::string dir = sys_ + "/class/net/" + name;
    const bool plain_or_bond = Exists(dir + "/device") || Exists(dir + "/bonding");
    if (!plain_or_bond || ReadFirstLine(dir + "/operstate") != "up") continue;
    auto metric = FirstRouteMetric(proc_, name);
    // A later match overwrites an earlier one; name is a copy, so it outlives the freed list.
    if (metric && *metric < kUnusableMetric) active = name;
  }
  ::if_freenameindex(links);
  if (!active) return base::Fail(ErrNoActiveLink);

  ifaddrs* addrs = nullptr;
  if (::getifaddrs(&addrs) != 0) return base::Fail(base::ErrnoError(errno, "list addresses"));
  bool all_private = true;
  for (ifaddrs* a = addrs; a; a = a->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before its family
    // is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || *active != a->ifa_name) continue;
    if (!IsPrivate(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)) {
      all_private = false;
      break;
    }
  }
  ::freeifaddrs(addrs);
  return all_private;
}

}  // namespace cli
