// The daemon's own DNS client: host names of the backend are looked up by asking one fixed
// server over UDP, whatever the host's resolver configuration says.
#pragma once

#include <string>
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

// A failed lookup of a host name, whatever the reason; callers that tell a network failure apart
// (the daemon's IPC errors) find it with base::As. Its text is "lookup <host> on <server>:
// <reason>".
class DNSError final : public base::ErrorBase {
 public:
  DNSError(std::string host, std::string server, base::Error reason)
      : host_(std::move(host)), server_(std::move(server)), reason_(std::move(reason)) {}
  std::string Text() const override;
  std::vector<base::Error> Causes() const override { return {reason_}; }
  const std::string& Host() const { return host_; }

 private:
  std::string host_;
  std::string server_;
  base::Error reason_;
};

// The IPv4 addresses of host, or its IPv6 addresses when it has none, as server answers them.
// Errors read "lookup <host> on <server>: <reason>" ("no such host", "i/o timeout", ...).
base::Result<std::vector<base::IPAddr>> LookupHost(const base::Context& ctx, const base::IPAddrPort& server,
                                                   std::string_view host, base::Duration limit = kDNSExchangeLimit);

// The fixed-resolver lookup: port 53 of the first fixed public resolver.
LookupFunc StaticDNS();
// The same lookup against another server (tests point it at a local one).
LookupFunc StaticDNSAt(base::IPAddrPort server);

}  // namespace httputil::middleware
