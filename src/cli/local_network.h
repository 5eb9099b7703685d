// Whether the local IPv4 addresses of the active link are private, asked before a connection
// so that a public local network does not leak traffic past the tunnel unnoticed.
#pragma once

#include <string>

#include "base/error.h"

namespace cli {

// The daemon's network monitor offers the same answer; the client asks the host itself since
// it never talks to the daemon before the user has agreed.
class LocalNetwork {
 public:
  virtual ~LocalNetwork() = default;
  // True when every IPv4 address of the active link lies in 10.0.0.0/8, 172.16.0.0/12 or
  // 192.168.0.0/16, or when the link has none. ErrNoActiveLink without an active link.
  virtual base::Result<bool> LocalNetworkIP4Private() = 0;
};

extern const base::Error ErrNoActiveLink;  // "no active link"

// Reads the host: the active link is the last plain device or bond (in interface order) that
// is operationally up and has a route in the main table whose metric is below 2147483647.
// sys_root and proc_root are "/sys" and "/proc" outside tests.
class HostLocalNetwork final : public LocalNetwork {
 public:
  explicit HostLocalNetwork(std::string sys_root = "/sys", std::string proc_root = "/proc")
      : sys_(std::move(sys_root)), proc_(std::move(proc_root)) {}
  base::Result<bool> LocalNetworkIP4Private() override;

 private:
  std::string sys_;
  std::string proc_;
};

}  // namespace cli
