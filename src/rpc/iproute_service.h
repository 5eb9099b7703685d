// The IPRoute service: the link, address and route changes that OpenVPN asks for through the
// routing helper. Only root callers (by the connection's peer credentials) are served, and only
// on the OpenVPN tunnel device.
#pragma once

#include <memory>

#include "ipc/iproute.pb.h"
#include "rpc/dependencies.h"
#include "rpc/service.h"

namespace rpc {

// The one device the routing operations may change; a route may also name no device and go
// through its gateway alone.
inline constexpr std::string_view kTunnelDevice = "ovpn0";

class IPRouteService {
 public:
  explicit IPRouteService(std::shared_ptr<RouteOps> ops) : ops_(std::move(ops)) {}
  static void Register(Registrar& r, std::shared_ptr<IPRouteService> s);

 private:
  base::Result<void> LinkSet(const Call& call, const ::LinkSetRequest& req, ::LinkSetResponse& resp);
  base::Result<void> Addr(const Call& call, const ::AddrRequest& req, ::AddrResponse& resp);
  base::Result<void> Table(const Call& call, const ::TableRequest& req, ::TableResponse& resp);
  // ErrNotRoot, ErrDeviceRefused, or the absent error when the call may go on; unnamed_ok lets
  // an empty device through.
  base::Error Check(const Call& call, const std::string& device, bool unnamed_ok = false) const;

  std::shared_ptr<RouteOps> ops_;
};

}  // namespace rpc
