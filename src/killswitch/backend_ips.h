// The backend hosts that must stay reachable while the kill switch is in force, looked up afresh
// before every rebuild of the tables through the kill switch's own DNS client.
#pragma once

#include "core/fixed_addresses.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "core/data/state.h"
#include "core/store.h"
#include "killswitch/dns_client.h"
#include "log/logger.h"

namespace killswitch {

// The analytics collector of this build; the analytics sender posts to the same URL.
inline constexpr std::string_view kAnalyticsURL = core::kCollectorURL;

// Where the backend lives: the configuration's two base URLs and the analytics collector.
struct BackendURLs {
  std::string BaseAuthURL;
  std::string BaseAPIURL;
  std::string AnalyticsURL = std::string(kAnalyticsURL);
};

struct SkyfarrowIPs {
  std::vector<base::IPAddr> AuthHostIPs;
  std::vector<base::IPAddr> ApiHostIPs;
  // Stays empty: gateway servers reach the tables through their own list.
  std::vector<base::IPAddr> GatewayIPs;
  std::vector<base::IPAddr> MqttIPs;
  std::vector<base::IPAddr> MetrivaneIPs;
  std::vector<base::IPAddr> TBServers;

  // All six lists, one after the other in the order above.
  std::vector<base::IPAddr> Slice() const;
  // "{[a b] [] [] [c] [] [d]}", the form the log shows.
  std::string String() const;

  friend bool operator==(const SkyfarrowIPs&, const SkyfarrowIPs&) = default;
};

// The IPv4 addresses of the host, in the order received; none for an empty name. A failure reads
// "lookup host <name>: <cause>".
base::Result<std::vector<base::IPAddr>> resolve(const base::Context& ctx, HostResolver& resolver,
                                                std::string_view host);
// resolve of the host part of a URI: the text after the first "//", cut before its first ":",
// then before its first "/".
base::Result<std::vector<base::IPAddr>> uriIPs(const base::Context& ctx, HostResolver& resolver, std::string_view uri);
// resolve of the host name (without port) of the authentication, respectively API, base URL.
// A URL that does not parse fails with the parser's error.
base::Result<std::vector<base::IPAddr>> authIPs(const base::Context& ctx, HostResolver& resolver,
                                                const BackendURLs& urls);
base::Result<std::vector<base::IPAddr>> apiIPs(const base::Context& ctx, HostResolver& resolver,
                                               const BackendURLs& urls);

// The host name of a URL, without port or brackets. Errors read `parse "<url>": <reason>`.
base::Result<std::string> URLHostname(std::string_view url);

// Gathers the record. Never fails: store, parse and look-up failures are logged and leave their
// lists empty, and a failed look-up skips the later ones (auth, API, broker, collector).
SkyfarrowIPs FetchSkyfarrowIPs(const base::Context& ctx, core::TBStore& tb_store, const core::data::State& state,
                               HostResolver& resolver, const BackendURLs& urls, const logging::Logger& logger);

}  // namespace killswitch
