/*
 * Gathers the addresses of the backend hosts into one SkyfarrowIPs record. FetchSkyfarrowIPs first
 * parses the stored TBServers, then runs four look-ups in a fixed order and logs whatever fails.
 * authIPs and apiIPs get their host through URLHostname, uriIPs cuts it out by plain text search,
 * and all three end in resolve, which asks the HostResolver and keeps IPv4 only.
 */
#include "killswitch/backend_ips.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace killswitch {
namespace {

base::Error URLError(std::string_view url, std::string_view reason) {
  return base::Errorf("parse \"{}\": {}", url, reason);
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// An empty list prints as "[]", which keeps each list at its fixed place in the log line.
std::string AddrList(const std::vector<base::IPAddr>& addrs) {
  std::vector<std::string> texts;
  texts.reserve(addrs.size());
  for (const auto& a : addrs) texts.push_back(a.String());
  return fmt::format("[{}]", fmt::join(texts, " "));
}

}  // namespace

std::vector<base::IPAddr> SkyfarrowIPs::Slice() const {
  std::vector<base::IPAddr> out;
  // The sum covers the same six lists as the loop below, so the inserts never reallocate; a new
  // list belongs in both and in String.
  out.reserve(std::max<size_t>(10, AuthHostIPs.size() + ApiHostIPs.size() + GatewayIPs.size() + MqttIPs.size() +
                                       MetrivaneIPs.size() + TBServers.size()));
  for (const auto* list : {&AuthHostIPs, &ApiHostIPs, &GatewayIPs, &MqttIPs, &MetrivaneIPs, &TBServers}) {
    out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

std::string SkyfarrowIPs::String() const {
  // Doubled braces are fmt's escape for a literal brace, so the outer pair ends up in the text.
  return fmt::format("{{{} {} {} {} {} {}}}", AddrList(AuthHostIPs), AddrList(ApiHostIPs), AddrList(GatewayIPs),
                     AddrList(MqttIPs), AddrList(MetrivaneIPs), AddrList(TBServers));
}

base::Result<std::vector<base::IPAddr>> resolve(const base::Context& ctx, HostResolver& resolver,
                                                std::string_view host) {
  // Success rather than an error, so an address without a host does not stop the remaining steps
  // of FetchSkyfarrowIPs.
  if (host.empty()) return std::vector<base::IPAddr>{};
  auto addrs = resolver.LookupHost(ctx, host);
  if (!addrs) return base::Fail(base::Wrap(addrs.error(), fmt::format("lookup host {}", host)));
  std::vector<base::IPAddr> out;
  for (const auto& a : *addrs) {
    // A host with IPv6 addresses only therefore gives an empty list and no failure.
    if (a.Is4()) out.push_back(a);
  }
  return out;
}

base::Result<std::vector<base::IPAddr>> uriIPs(const base::Context& ctx, HostResolver& resolver, std::string_view uri) {
  std::string_view host = uri;
  if (auto at = host.find("//"); at != std::string_view::npos) host = host.substr(at + 2);
  if (auto at = host.find(':'); at != std::string_view::npos) host = host.substr(0, at);
  if (auto at = host.find('/'); at != std::string_view::npos) host = host.substr(0, at);
  return resolve(ctx, resolver, host);
}

base::Result<std::string> URLHostname(std::string_view url) {
  for (char c : url) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would count as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::Fail(URLError(url, "net/url: invalid control character in URL"));
  }
  std::string_view rest = url.substr(0, url.find('#'));
  // A scheme is letters first, then letters, digits, "+", "-" or "."; anything else before the
  // first ":" means there is none.
  bool has_scheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return base::Fail(URLError(url, "missing protocol scheme"));
      has_scheme = true;
      rest = rest.substr(i + 1);
      break;
    }
    // Leaves rest uncut, so "//auth.test" still reaches the authority check below.
    if (!IsSchemeChar(c, i == 0)) break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (has_scheme && !rest.starts_with('/')) return std::string();  // opaque: no host
  if (!rest.starts_with("//")) return std::string();
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because an IPv6 address has colons of its own. In
  // "[2001:db8::1]:443" the "]" is at index 12, so port is ":443" and host is the 11 characters
  // from index 1.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return base::Fail(URLError(url, "missing ']' in host"));
    port = host.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) {
      return base::Fail(URLError(url, fmt::format("invalid port \"{}\" after host", port)));
    }
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    // port still holds its leading colon here, so the check starts one character in. A lone ":"
    // passes, as no characters are left to test.
    bool digits = std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return base::Fail(URLError(url, fmt::format("invalid port \"{}\" after host", port)));
  }
  return std::string(host);
}

base::Result<std::vector<base::IPAddr>> authIPs(const base::Context& ctx, HostResolver& resolver,
                                                const BackendURLs& urls) {
  auto host = URLHostname(urls.BaseAuthURL);
  if (!host) return base::Fail(host.error());
  return resolve(ctx, resolver, *host);
}

base::Result<std::vector<base::IPAddr>> apiIPs(const base::Context& ctx, HostResolver& resolver,
                                               const BackendURLs& urls) {
  auto host = URLHostname(urls.BaseAPIURL);
  if (!host) return base::Fail(host.error());
  return resolve(ctx, resolver, *host);
}

SkyfarrowIPs FetchSkyfarrowIPs(const base::Context& ctx, core::TBStore& tb_store, const core::data::State& state,
                               HostResolver& resolver, const BackendURLs& urls, const logging::Logger& logger) {
  SkyfarrowIPs ips;
  // An unreadable store is only logged; the look-ups below do not depend on it.
  if (auto servers = tb_store.GetTBServers(ctx); !servers) {
    logger.Error(servers.error());
  } else {
    for (const auto& s : *servers) {
      auto a = base::ParseAddr(s.Address);
      if (!a) {
        logger.Error(a.error());
        continue;
      }
      ips.TBServers.push_back(*a);
    }
  }

  // Each step fills one list; the first failure leaves this one and the later ones empty.
  using Step = std::function<base::Result<std::vector<base::IPAddr>>()>;
  // The order here is the order of the queries. The steps hold references to the arguments and run
  // only in the loop below.
  const std::pair<std::vector<base::IPAddr>*, Step> steps[] = {
      {&ips.AuthHostIPs, [&] { return authIPs(ctx, resolver, urls); }},
      {&ips.ApiHostIPs, [&] { return apiIPs(ctx, resolver, urls); }},
      {&ips.MqttIPs, [&] { return uriIPs(ctx, resolver, state.MQTTDetails().Endpoint); }},
      {&ips.MetrivaneIPs, [&] { return uriIPs(ctx, resolver, urls.AnalyticsURL); }},
  };
  for (const auto& [list, step] : steps) {
    auto addrs = step();
    if (!addrs) {
      logger.Error(addrs.error());
      return ips;
    }
    *list = std::move(*addrs);
  }
  // Reached only when all four steps succeeded.
  logger.WithField("ips", logging::FieldValue::Other(ips.String()))->Info(logging::kDebug, "resolve ips");
  return ips;
}

}  // namespace killswitch
