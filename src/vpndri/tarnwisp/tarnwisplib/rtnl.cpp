/*
 * Carries prepared netlink messages to the kernel and applies the link settings built on them.
 * SetLinkAddress and SetLinkUp share one path: resolve the name to an index, open a route socket
 * for that call alone, and hand the built message to Exchange, returning the first error met.
 */
#include "vpndri/tarnwisp/tarnwisplib/rtnl.h"

#include <cstring>

#include "base/secret.h"
#include "vpndri/tarnwisp/tarnwisplib/tarnwisplib.h"

namespace vpndri::tarnwisp::tarnwisplib {

const base::Error ErrNoInterfaceName = base::NewError("could not find a suitable interface name");

base::Result<void> Exchange(netctl::Socket& sock, Bytes msg) {
  netctl::MessageBuffer buf;
  if (msg.size() > buf.size()) return base::Fail(base::NewError("netlink message too long"));
  std::memcpy(buf.data(), msg.data(), msg.size());
  base::WipeMemory(msg.data(), msg.size());
  auto r = sock.Ack(reinterpret_cast<nlmsghdr*>(buf.data()));
  // Wiped whether or not the kernel accepted the request, because a WireGuard device message holds
  // the private key.
  base::WipeMemory(buf.data(), msg.size());
  return r;
}

base::Result<std::string> PickFreeInterfaceName(std::string_view prefix,
                                                const std::function<bool(const std::string&)>& exists) {
  for (int i = 0; i < 50; ++i) {
    std::string name = std::string(prefix) + std::to_string(i);
    // An empty exists asks the kernel instead. With prefix "qvx" and qvx0 and qvx1 taken, the
    // result is qvx2.
    bool taken = exists ? exists(name) : netctl::GetLinkByName(name).has_value();
    if (!taken) return name;
  }
  return base::Fail(ErrNoInterfaceName);
}

base::Result<void> SetLinkAddress(std::string_view name, const base::IPPrefix& prefix) {
  auto link = netctl::GetLinkByName(name);
  if (!link) return base::Fail(link.error());
  if (!prefix.IsValid()) return base::Fail(base::NewError("invalid address prefix"));
  auto sock = netctl::Socket::Open(NETLINK_ROUTE);
  if (!sock) return base::Fail(sock.error());
  return Exchange(*sock, AddrAddMessage(link->index, prefix, 0));
}

base::Result<void> SetLinkUp(std::string_view name) {
  auto link = netctl::GetLinkByName(name);
  if (!link) return base::Fail(link.error());
  auto sock = netctl::Socket::Open(NETLINK_ROUTE);
  if (!sock) return base::Fail(sock.error());
  return Exchange(*sock, LinkUpMessage(link->index, 0));
}

}  // namespace vpndri::tarnwisp::tarnwisplib
