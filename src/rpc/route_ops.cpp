/*
 * Passes the RouteOps calls straight on to the iproute library. Each override hands over its
 * arguments unchanged and returns the library's result as it is, so nothing is checked, logged or
 * retried here. The class holds no state. Callers outside get it only as a RouteOps, through the
 * factory at the end, which makes a new object for each call.
 */
#include "rpc/route_ops.h"

#include "openvpnsupport/iproute/iproute.h"

namespace rpc {
namespace {

namespace ip = openvpnsupport::iproute;

class Kernel final : public RouteOps {
 public:
  base::Result<void> LinkSet(const std::string& device, bool activated, int mtu) override {
    return ip::LinkSet(device, activated, mtu);
  }
  base::Result<void> AddrAdd(const std::string& device, bool ipv6, const std::string& cidr,
                             const std::string& broadcast) override {
    // Addresses share one operation for both families, with the flag choosing the library
    // function, while the table operations have a method for each family.
    return ipv6 ? ip::AddrAdd6(device, cidr, broadcast) : ip::AddrAdd(device, cidr, broadcast);
  }
  base::Result<void> AddrDel6(const std::string& device, const std::string& cidr) override {
    return ip::AddrDel6(device, cidr);
  }
  base::Result<void> TableAdd(const std::string& device, const std::string& dest, const std::string& gateway,
                              int metric) override {
    return ip::TableAdd(device, dest, gateway, metric);
  }
  base::Result<void> TableAdd6(const std::string& device, const std::string& dest, const std::string& gateway,
                               int metric) override {
    return ip::TableAdd6(device, dest, gateway, metric);
  }
  base::Result<void> TableDel(const std::string& device, const std::string& dest, int metric) override {
    return ip::TableDel(device, dest, metric);
  }
  base::Result<void> TableDel6(const std::string& device, const std::string& dest, int metric) override {
    return ip::TableDel6(device, dest, metric);
  }
};

}  // namespace

std::shared_ptr<RouteOps> KernelRouteOps() { return std::make_shared<Kernel>(); }

}  // namespace rpc
