// The kill-switch tables as plain values: what the kernel is asked to hold, in the order the
// messages go out. Building them touches nothing; batch.h turns them into netlink messages.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace killswitch::firewall {

// Names of the objects inside the tables; they stay the same whatever the table is called.
inline constexpr std::string_view kUsedAddrsSet = "qv-used-addrs";
inline constexpr std::string_view kUsedPortsSet = "qv-used-ports";
inline constexpr std::string_view kInputChain = "qvinput";
inline constexpr std::string_view kOutputChain = "qvoutput";
inline constexpr std::string_view kForwardChain = "qvforward";
inline constexpr std::string_view kIpsecRemoteSet = "qv-ipsec-vpn-ip-remote";
inline constexpr std::string_view kIpsecLocalSet = "qv-ipsec-vpn-ip-local";
inline constexpr std::string_view kIpsecPortsSet = "qv-ipsec-used-ports";
inline constexpr std::string_view kPreroutingChain = "qvprerouting_ipsec";
inline constexpr std::string_view kPostroutingChain = "qvpostrouting_ipsec";

// The name prefix of the WireGuard-based tunnel's devices.
inline constexpr std::string_view kTunnelDevicePrefix = "qvx";

// Set key types as nftables numbers them.
inline constexpr uint32_t kIPv4AddrType = 7;
inline constexpr uint32_t kInetServiceType = 13;

using IPv4Bytes = std::array<uint8_t, 4>;

// One expression of a rule. Every operand is loaded into register 1 and compared there.
struct Expr {
  enum class Kind { kMeta, kPayload, kCmp, kLookup, kVerdict, kRoute, kFib };
  Kind kind = Kind::kMeta;
  uint32_t key = 0;           // meta key, route key, or fib result
  uint32_t base = 0;          // payload base (1 network, 2 transport header)
  uint32_t offset = 0;        // payload offset
  uint32_t len = 0;           // payload length
  uint32_t op = 0;            // comparison (0 equal, 3 less or equal, 5 greater or equal)
  std::vector<uint8_t> data;  // comparison operand
  std::string set;            // lookup set name
  uint32_t verdict = 0;       // 0 drop, 1 accept
  uint32_t flags = 0;         // fib lookup flags (NFTA_FIB_F_*)
  friend bool operator==(const Expr&, const Expr&) = default;
};

struct Rule {
  std::string chain;
  std::vector<Expr> exprs;
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Set {
  std::string name;
  uint32_t key_type = 0;
  uint32_t key_len = 0;
  std::vector<std::vector<uint8_t>> elements;  // each key_len bytes, in insertion order
};

struct Chain {
  std::string name;
  uint32_t hook = 0;  // NF_INET_* hook number
  int32_t priority = 0;
};

// A filter table of the inet family whose chains drop what no rule accepts.
struct Table {
  std::string name;
  std::vector<Set> sets;
  std::vector<Chain> chains;
  std::vector<Rule> rules;  // every rule of the first chain, then of the second
};

// The fixed resolvers: their addresses stay in the address sets so that the daemon's own
// look-ups and its path probe reach them, but every packet to them that lacks the mark of the
// daemon's own sockets is dropped on the way out, whatever its protocol or port. Another program
// (whose resolv.conf may name them while a tunnel is being made, or after the daemon died) gets
// neither a name nor any data out around the tunnel that way. The drops come right before the
// rules that accept by the address set, in the outbound chains only; tunnel traffic is accepted
// before them.
struct OwnLookups {
  std::vector<IPv4Bytes> resolvers;
  uint32_t mark = 0;
};

// The plain table: tunnels with an interface of their own. Fails when an interface name cannot
// be compared as the kernel stores names (more than 16 bytes).
//
// The forward chain holds the outbound chain's rules but the two that would let a packet out by
// its source: the address-set rule that tests the source, and the DHCP rules. What a container or
// a virtual machine behind this host sends out through a link other than the tunnel leaves only
// to the private ranges or to an allowed address: its source is whatever it wrote there (root in
// a container may write 1.1.1.1 or the gateway's address), and the host's own DHCP client is no
// program behind it. The host's own programs cannot send from an address that is not the host's.
//
// A packet from one of the tunnel's own addresses (tunnel) leaves only through the tunnel's
// interface (or stays on the host through loopback): a socket bound to that address and to the
// physical link, or a flow the tunnel carried whose routes have gone, is dropped instead of
// leaving in clear, though the address is in the address set. The devices of the WireGuard-based
// tunnel all bear the prefix kTunnelDevicePrefix; any of them counts as the tunnel.
//
// The port rules carry DHCP and nothing else: out, UDP from port 68 to port 67 through an
// Ethernet-type link, to the limited broadcast address (the source port rule) or to the server
// that leased the address (the destination port rule); in, the same from 67 to 68. Only a
// privileged program can send from port 68, so an ordinary one has no way out by these rules.
base::Result<Table> PlainTable(std::string_view name, std::span<const std::string> ifaces,
                               std::span<const IPv4Bytes> addrs, std::span<const IPv4Bytes> tunnel,
                               std::span<const uint16_t> ports, uint16_t drop_port, const OwnLookups& own);

// The IKEv2 table: traffic leaves through the physical interface as IPsec, and the packets the
// kernel's IPsec processing has marked pass. A packet from one of the tunnel's own addresses
// (tunnel: the virtual IP) passes postrouting only on its way into the IPsec transform (its route
// is an xfrm bundle) or through loopback; anywhere else it is dropped. The postrouting chain sees
// forwarded packets as well, so it needs no forward chain: there the rule that accepts by a local
// address as the source, and the DHCP rule to the leasing server, hold only for packets whose
// source is one of the host's own addresses, which no forwarded packet has (the kernel drops one
// that arrives with such a source). Port rules and resolver drops as in the plain table.
[[nodiscard]] Table IpsecTable(std::string_view name, std::span<const IPv4Bytes> remote,
                               std::span<const IPv4Bytes> local, std::span<const IPv4Bytes> tunnel,
                               std::span<const uint16_t> ports, uint16_t drop_port, uint32_t inbound_mark,
                               uint32_t outbound_mark, const OwnLookups& own);

// The rules of one private or special-purpose range: with a drop port, first the rules that drop
// UDP and then TCP to that port inside the range, then the one that accepts the range.
std::vector<Rule> AcceptRange(std::string_view chain, IPv4Bytes low, IPv4Bytes high, uint16_t drop_port);

// An address set and a port set as the tables hold them.
Set IPSet4(std::string_view name, std::span<const IPv4Bytes> addrs);
Set PortSet(std::string_view name, std::span<const uint16_t> ports);

}  // namespace killswitch::firewall
