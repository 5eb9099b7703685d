// The fixed addresses of this build. They sit in this low layer so that the HTTP transport, the
// kill switch and the VPN drivers read one list without depending on each other.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace core {

// The fixed public DNS resolvers. The shared HTTP client's lookups and the kill switch's own host
// lookups go to the first of them; the kill switch lets them be reached outside a tunnel only by
// sockets that carry kOwnLookupMark. The list is made while the program's static objects are
// initialised and never changes or empties afterwards.
inline const std::vector<base::IPAddr> DefaultDNS = {
    base::IPAddr::From4(1, 1, 1, 1),
    base::IPAddr::From4(1, 0, 0, 1),
};

// The firewall mark of the sockets of the daemon's own name look-ups (and its path probe). The kill
// switch lets packets to the fixed resolvers through only when they carry it, so another program
// (whose resolv.conf may name those resolvers) gets no way around the tunnel. It differs from the engine's
// own mark, so the look-ups route as any unmarked packet does (through the tunnel when one is up).
inline constexpr uint32_t kOwnLookupMark = 53053;

// Puts kOwnLookupMark on a socket of the daemon's own look-ups. A process without the right to
// mark (CAP_NET_ADMIN) sends unmarked: only the daemon, which runs as root, needs the exemption,
// and tests that run as an ordinary user then reach their own servers as before.
base::Result<void> MarkOwnLookup(int fd);

// Where analytics records go. The kill switch lets this host through.
inline constexpr std::string_view kCollectorURL = "https://metrivane.skyfarrow.com/v1/events";

}  // namespace core
