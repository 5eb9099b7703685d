// The IPv6 blackhole: a route of type blackhole for all of IPv6 (::/0), in place while the
// daemon runs and while a tunnel is up, so IPv6 traffic that no more specific route catches is
// dropped instead of leaving outside the tunnel.
#pragma once

#include <memory>

#include "base/error.h"
#include "log/logger.h"
#include "netctl/netctl.h"

namespace ipv6 {

// The route operations the hooks use; the kernel's by default.
class RouteOps {
 public:
  virtual ~RouteOps() = default;
  virtual base::Result<bool> Has() = 0;
  virtual base::Result<netctl::Route> Build() = 0;
  virtual base::Result<void> Add(const netctl::Route& route) = 0;
  virtual base::Result<void> Del(const netctl::Route& route) = 0;
};

// RouteOps over netctl's HasIPv6Blackhole, IPv6Blackhole, RouteAdd6 and RouteDel6.
std::shared_ptr<RouteOps> KernelRouteOps();

class Blackhole {
 public:
  Blackhole(logging::LoggerPtr logger, std::shared_ptr<RouteOps> ops) : l_(std::move(logger)), ops_(std::move(ops)) {}

  // Each adds the route when it is missing (an existing one is kept) or removes it when present;
  // a route already in the wanted state is left alone and the call succeeds.
  base::Result<void> AfterLaunch() { return Add(); }
  base::Result<void> AfterVPNConnect() { return Add(); }
  base::Result<void> AfterVPNDisconnect() { return Del(); }
  base::Result<void> BeforeExit() { return Del(); }

 private:
  base::Result<void> Add();
  base::Result<void> Del();

  logging::LoggerPtr l_;  // the hooks log nothing themselves; kept for the callers' component
  std::shared_ptr<RouteOps> ops_;
};

Blackhole NewBlackhole(logging::LoggerPtr logger);

}  // namespace ipv6
