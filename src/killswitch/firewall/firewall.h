// The kill switch's nftables tables. Each operation opens its own netlink connection to the
// kernel's nftables subsystem and sends one batch, so the kernel applies all of it or nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/logger.h"
#include "base/netip.h"

namespace killswitch::firewall {

class Interface {
 public:
  virtual ~Interface() = default;

  // Builds the plain inet table: traffic through the named interfaces, the host's DHCP by the
  // ports, IPv4 from or to the addresses, and IPv4 to the private and special ranges passes;
  // with a drop port other than 0, UDP and TCP to that port inside those ranges are dropped. IPv4
  // from the tunnel's own addresses (`tunnel`) leaves only through the tunnel or loopback, and the
  // fixed resolvers are reached only by the daemon's marked sockets. Forwarded traffic meets the
  // outbound verdicts, but passes by its destination only: never by its source, nor by DHCP's
  // ports. The inet tables named in `replaces` are removed in the same transaction when they
  // exist, so a rebuild that fails leaves the previous tables in force.
  virtual base::Result<void> NftBlock(std::string_view table, std::span<const std::string> ifaces,
                                      std::span<const base::IPAddr> addrs, std::span<const base::IPAddr> tunnel,
                                      std::span<const uint16_t> ports, uint16_t drop_port,
                                      const logging::Logger& logger, std::span<const std::string> replaces) = 0;

  // Builds the IKEv2 inet table for traffic that leaves as IPsec through the physical
  // interface; packets marked with the inbound (prerouting) or outbound (postrouting) mark pass.
  // A mark of 0 adds no mark rule. IPv4 from the tunnel's own addresses (`tunnel`) passes only
  // into the IPsec transform or through loopback. On the way out, a local address as the source
  // and DHCP to the leasing server count only for the host's own packets, not for forwarded ones.
  // `replaces` as for NftBlock.
  virtual base::Result<void> NftBlockIpSecIntf(std::string_view table, std::span<const base::IPAddr> remote,
                                               std::span<const base::IPAddr> local,
                                               std::span<const base::IPAddr> tunnel, std::span<const uint16_t> ports,
                                               uint16_t drop_port, uint32_t inbound_mark, uint32_t outbound_mark,
                                               const logging::Logger& logger,
                                               std::span<const std::string> replaces) = 0;

  // Delete the inet table of that name with everything in it; the kernel's error when there is
  // none. The three are one operation under three names.
  virtual base::Result<void> NftDeleteTable(std::string_view table) = 0;
  // Whether a table of exactly that name exists in any family.
  virtual base::Result<bool> NftHasTable(std::string_view table) = 0;
  virtual base::Result<void> NftUnblockIntf(std::string_view table) = 0;
  virtual base::Result<void> NftUnblockIpSecIntf(std::string_view table) = 0;
};

// The kernel's nftables. Keeps no state: every answer is read from the kernel.
class Firewall final : public Interface {
 public:
  base::Result<void> NftBlock(std::string_view table, std::span<const std::string> ifaces,
                              std::span<const base::IPAddr> addrs, std::span<const base::IPAddr> tunnel,
                              std::span<const uint16_t> ports, uint16_t drop_port, const logging::Logger& logger,
                              std::span<const std::string> replaces) override;
  base::Result<void> NftBlockIpSecIntf(std::string_view table, std::span<const base::IPAddr> remote,
                                       std::span<const base::IPAddr> local, std::span<const base::IPAddr> tunnel,
                                       std::span<const uint16_t> ports, uint16_t drop_port, uint32_t inbound_mark,
                                       uint32_t outbound_mark, const logging::Logger& logger,
                                       std::span<const std::string> replaces) override;
  base::Result<void> NftDeleteTable(std::string_view table) override;
  base::Result<bool> NftHasTable(std::string_view table) override;
  base::Result<void> NftUnblockIntf(std::string_view table) override;
  base::Result<void> NftUnblockIpSecIntf(std::string_view table) override;
};

// The IPv4 addresses of the list, each once; IPv6 and invalid addresses are left out. The order
// follows the first appearance of each address.
std::vector<base::IPAddr> UniqIPv4(std::span<const base::IPAddr> addrs);

}  // namespace killswitch::firewall
