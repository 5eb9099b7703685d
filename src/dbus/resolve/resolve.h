// systemd-resolved client: per-link DNS servers and domains.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "dbus/bus/connection.h"
#include "base/netip.h"

namespace dbus::resolve {

inline constexpr char kBusName[] = "org.freedesktop.resolve1";
inline constexpr char kObjectPath[] = "/org/freedesktop/resolve1";
inline constexpr char kInterface[] = "org.freedesktop.resolve1.Manager";

class Manager {
 public:
  virtual ~Manager() = default;
  // The link's DNS servers in the order systemd-resolved lists them; empty when it has none.
  virtual base::Result<std::vector<base::IPAddr>> CurrentDNS(int index) = 0;
  virtual base::Result<> RevertLink(int index) = 0;
  virtual base::Result<> SetLinkDNS(int index, const std::vector<base::IPAddr>& addrs) = 0;
  // Every domain gets the same routing flag.
  virtual base::Result<> SetLinkDomains(int index, const std::vector<std::string>& domains, bool routing) = 0;
};

using Provider = std::function<std::unique_ptr<Manager>(const bus::ConnectionPtr& conn)>;

std::unique_ptr<Manager> NewManager(bus::ConnectionPtr conn);
std::unique_ptr<Manager> DefaultProvider(const bus::ConnectionPtr& conn);

// The address family systemd-resolved expects: 2 for IPv4, 10 for IPv6, 0 for an invalid address.
int GetFamily(const base::IPAddr& ip);

}  // namespace dbus::resolve
