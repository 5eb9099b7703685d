// The daemon's own DNS client: host names of the backend are looked up by asking one fixed
// server over UDP, whatever the host's resolver configuration says.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/time.h"
#include "httputil/transport.h"

namespace httputil::middleware {

// How long one question may wait for its answer.
inline constexpr base::Duration kDNSExchangeLimit = std::chrono::seconds(5);

// The IPv4 addresses of host, or its IPv6 addresses when it has none, as server answers them.
// Errors read "lookup <host> on <server>: <reason>" ("no such host", "i/o timeout", ...).
[[nodiscard]] base::Result<std::vector<base::IPAddr>> LookupHost(const base::Context& ctx, const base::IPAddrPort& server,
                                                                 std::string_view host,
                                                                 base::Duration limit = kDNSExchangeLimit);

// The fixed-resolver lookup: port 53 of the first fixed public resolver.
LookupFunc StaticDNS();
// The same lookup against another server (tests point it at a local one).
LookupFunc StaticDNSAt(base::IPAddrPort server);

}  // namespace httputil::middleware
