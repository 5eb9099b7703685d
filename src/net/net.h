// The host's network as the daemon follows it: which link is the active one, whether it is Wi-Fi
// and on which network, and whether the local network is a private one.
#pragma once

#include "base/error.h"

namespace net {

// "no active link": no link qualifies as the active one.
extern const base::Error ErrNoActiveLink;

class Interface {
 public:
  virtual ~Interface() = default;
  // True when every IPv4 address of the active link is an RFC 1918 address (or it has none).
  [[nodiscard]] virtual base::Result<bool> LocalNetworkIP4Private() = 0;
};

}  // namespace net
