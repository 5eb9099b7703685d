// The kill switch's own DNS client. It asks one fixed server directly, so the backend hosts can be
// looked up whatever the host's resolver configuration says and whether or not the resolvers it
// names are reachable (they may well be blocked by the kill switch itself).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/time.h"

namespace killswitch {

// Name look-ups as the kill switch needs them.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The addresses of the host: its A answers, then its AAAA answers, each in the order received.
  // A literal address is its own answer.
  virtual base::Result<std::vector<base::IPAddr>> LookupHost(const base::Context& ctx, std::string_view host) = 0;
};

// Queries over UDP (over TCP when the UDP answer comes back truncated, or from the start when
// asked to), A and AAAA, to one server. Errors read "lookup <host> on <server>: <reason>", with the
// reason "no such host", "server misbehaving", "i/o timeout" or the failed system call.
class DNSClient final : public HostResolver {
 public:
  struct Options {
    // Port 53 of the first fixed public resolver when not valid.
    base::IPAddrPort server;
    // Longest time to set up one connection.
    base::Duration dial_timeout = std::chrono::seconds(10);
    // Longest wait for the answer to one question; a question is asked this many times.
    base::Duration attempt_timeout = std::chrono::seconds(5);
    int attempts = 2;
    // Ask over TCP from the start.
    bool tcp = false;
  };

  DNSClient();
  explicit DNSClient(Options options);

  base::Result<std::vector<base::IPAddr>> LookupHost(const base::Context& ctx, std::string_view host) override;

  const base::IPAddrPort& Server() const { return options_.server; }

 private:
  Options options_;
};

// The port-53 address of the first fixed public resolver.
base::IPAddrPort DefaultDNSServer();

}  // namespace killswitch
