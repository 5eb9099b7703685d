// Direct dealings with the kernel's routing and IPsec tables over netlink: links, addresses,
// MTU, xfrm states and policies, IPv6 routes and the IPv6 blackhole route. Nothing is kept
// between calls; every answer is read from the kernel at the time of the call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "log/logger.h"

namespace netctl {

// A network interface as the kernel lists it.
struct Link {
  std::string name;
  int index = 0;
  int mtu = 0;
  uint32_t flags = 0;  // IFF_* flags
};

base::Result<Link> GetLinkByName(std::string_view name);
// The interface's addresses of one family, in the kernel's order, without prefix lengths. An
// address that cannot be read is logged through logger and left out.
base::Result<std::vector<base::IPAddr>> GetIfaceAddrs4(std::string_view name, const logging::Logger& logger);
base::Result<std::vector<base::IPAddr>> GetIfaceAddrs6(std::string_view name, const logging::Logger& logger);
base::Result<int> GetIfaceMTU(std::string_view name);
base::Result<void> SetIfaceMTU(std::string_view name, int mtu);

// An IPv6 route to add or delete.
struct Route {
  uint8_t type = 1;    // RTN_* route type (1 unicast, 6 blackhole)
  uint32_t table = 0;  // 0: the kernel files the route in the main table (254)
  base::IPPrefix dst;  // invalid: the default destination, ::/0
  int oif = 0;         // output interface index; 0: none given
  friend bool operator==(const Route&, const Route&) = default;
};

// The kernel's main routing table, where a route asked for in table 0 ends up.
inline constexpr uint32_t kMainTable = 254;

// Adds the route (protocol boot, scope universe); fails with the kernel's error when it exists.
// Opens and releases a netlink handle of its own.
base::Result<void> RouteAdd6(const Route& route);
// Deletes the route; the kernel's error when there is none.
base::Result<void> RouteDel6(const Route& route);

// The blackhole route for all of IPv6 (::/0), in the table of the plain IPv6 policy-routing
// rule with the smallest priority number (0 when no rule qualifies).
base::Result<Route> IPv6Blackhole();
// Whether that route is in place.
base::Result<bool> HasIPv6Blackhole();

// Deletes every link whose name owned accepts (tunnel devices a killed run left); the names
// deleted. A link that went meanwhile counts as deleted; the first other failure is returned.
base::Result<std::vector<std::string>> DeleteLinks(const std::function<bool(std::string_view)>& owned);

// Deletes every IPv4 and IPv6 route of the routing table and every policy rule that looks it up
// (the daemon's charon's table after charon was killed); one already gone counts as deleted.
base::Result<void> ClearTable(uint32_t table);

// The first TUN device, by its name, that an IPv4 route of the routing table leads into; empty
// when no route does.
base::Result<std::string> TunDeviceOfTable(uint32_t table);

// The reqid of the daemon's own IPsec connection (its charon's child SA), fixed so that the
// daemon finds that connection's xfrm states and policies by it and leaves the host's own alone;
// far above the reqids another charon hands out itself (counting from 1).
inline constexpr uint32_t kOwnReqid = 2220220220;

// The routing table, and the priority of its policy rule, that the daemon's charon files its
// routes in (throw routes for the servers among them): not the 220 of a charon the host may run
// itself, so the routes in it are the daemon's connection's alone.
inline constexpr uint32_t kOwnRoutingTable = 2220;

// How the daemon's own IPsec connection carries its packets, as the kernel shows it now.
struct IPsecCarrier {
  // The kernel holds xfrm states of the connection: ESP is done in the kernel.
  bool kernel_states = false;
  // Without such states: the TUN device that charon's routes lead into, when there is one.
  // Charon then does ESP itself, in userspace, and the tunnel's packets pass that device.
  std::string device;
  friend bool operator==(const IPsecCarrier&, const IPsecCarrier&) = default;
};

// The operations the kill switch needs; Netctl implements them.
class Interface {
 public:
  virtual ~Interface() = default;
  // Removes the xfrm states and policies of one IPsec connection, found by its reqid (a state's
  // own, a policy's templates'); those of other connections, the host's own among them, stay.
  virtual base::Result<void> ClearIPsec(uint32_t reqid) = 0;
  // Puts output marks on the xfrm states of the reqid's connection that are UDP-encapsulated on
  // an IKE port: the second mark on states whose encapsulation goes to port 500 or 4500, then the
  // first on those whose encapsulation comes from one. Other connections' states (the host's own)
  // are left as they are. Fails with ErrUnexpectedConfiguration unless both directions were found.
  virtual base::Result<void> SetXfrmOutputMarks(uint32_t reqid, uint32_t first, uint32_t second) = 0;
  // What carries the connection of the reqid whose charon routes through the routing table: its
  // xfrm states when the kernel holds any, else the TUN device its IPv4 routes in that table
  // lead into. Neither (nothing set up yet, or charon gone) is no error.
  virtual base::Result<IPsecCarrier> FindIPsecCarrier(uint32_t reqid, uint32_t table) = 0;
};

// "unexpected configuration": no xfrm state carries an IKE port in both directions.
extern const base::Error ErrUnexpectedConfiguration;

class Netctl final : public Interface {
 public:
  // The logger, which may be absent, records the states and policies ClearIPsec fails to delete.
  explicit Netctl(logging::LoggerPtr logger = nullptr) : logger_(std::move(logger)) {}

  base::Result<void> ClearIPsec(uint32_t reqid) override;
  base::Result<void> SetXfrmOutputMarks(uint32_t reqid, uint32_t first, uint32_t second) override;
  base::Result<IPsecCarrier> FindIPsecCarrier(uint32_t reqid, uint32_t table) override;

 private:
  logging::LoggerPtr logger_;
};

}  // namespace netctl
