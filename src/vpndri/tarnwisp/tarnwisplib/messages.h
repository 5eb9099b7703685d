// The netlink requests of the library as plain bytes, built apart from any socket so each one is
// checked byte for byte; rtnl.h sends them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace vpndri::tarnwisp::tarnwisplib {

inline constexpr uint32_t kRoutingTable = 51820;
inline constexpr uint32_t kFWMark = 51820;
inline constexpr uint32_t kMainTable = 254;

using Bytes = std::vector<uint8_t>;

// Appends a netlink message: header, fixed header, attributes (4-byte aligned), nests.
class NlBuilder {
 public:
  NlBuilder(uint16_t type, uint16_t flags, uint32_t seq);
  void Fixed(const void* hdr, size_t len);
  void Attr(uint16_t type, const void* data, size_t len);
  void U8(uint16_t type, uint8_t v) { Attr(type, &v, 1); }
  void U16(uint16_t type, uint16_t v) { Attr(type, &v, 2); }
  void U32(uint16_t type, uint32_t v) { Attr(type, &v, 4); }
  void Str(uint16_t type, std::string_view s);  // with its terminating zero
  size_t BeginNest(uint16_t type);
  void EndNest(size_t at);
  Bytes Finish();

 private:
  Bytes b_;
};

// ---- links and addresses ----

// RTM_NEWLINK setting IFF_UP on the index.
Bytes LinkUpMessage(int index, uint32_t seq);
// RTM_NEWADDR (create, exclusive) of prefix's address with its length on the index.
Bytes AddrAddMessage(int index, const base::IPPrefix& prefix, uint32_t seq);
// RTM_NEWLINK (request, ack, create, exclusive: 0x605) of a "wireguard" link, flags NOARP|MULTICAST.
Bytes NewWireGuardLinkMessage(std::string_view name, int mtu, uint32_t seq);
// RTM_DELLINK of the index.
Bytes DelLinkMessage(int index, uint32_t seq);

// ---- policy routing ----

// 0.0.0.0/0 through the index in table 51820: RTM_NEWROUTE (create, exclusive) or RTM_DELROUTE.
Bytes DefaultRouteMessage(bool add, int oif, uint32_t seq);

enum class RuleKind {
  NotMark,       // not fwmark 51820 -> table 51820
  MainSuppress,  // table main, suppress_prefixlength 0
};
// RTM_NEWRULE (create) or RTM_DELRULE of the IPv4 rule; no priority.
Bytes RuleMessage(bool add, RuleKind kind, uint32_t seq);
// RTM_GETRULE dump of the IPv4 rules.
Bytes RuleDumpMessage(uint32_t seq);
// Whether an RTM_NEWRULE message of a dump is the rule of that kind.
bool IsRule(const uint8_t* msg, size_t len, RuleKind kind);

// ---- WireGuard over generic netlink ----

// CTRL_CMD_GETFAMILY for "wireguard".
Bytes GetFamilyMessage(uint32_t seq);
// The family id in the controller's answer, if it carries one.
std::optional<uint16_t> ParseFamilyId(const uint8_t* msg, size_t len);

struct WgAllowedIP {
  base::IPPrefix prefix;
};
struct WgPeer {
  uint8_t public_key[32] = {};
  bool remove = false;
  std::optional<base::IPAddrPort> endpoint;
  std::optional<uint16_t> keepalive;  // seconds
  std::vector<base::IPPrefix> allowed_ips;
};
struct WgSettings {
  std::optional<std::array<uint8_t, 32>> private_key;
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<WgPeer> peers;
};
// WG_CMD_SET_DEVICE for the named device. The result holds the private key: wipe it after use.
Bytes SetDeviceMessage(uint16_t family, std::string_view ifname, const WgSettings& s, uint32_t seq);

}  // namespace vpndri::tarnwisp::tarnwisplib
