/*
 * Fetches the host entries of the custom DNS endpoint in one request and turns them into a map
 * from host name to split addresses, or returns the request's error unchanged.
 */
#include "api/client/customdns/customdns.h"

#include "api/httpext/json.h"
#include "base/strings.h"

namespace api::client::customdns {
namespace {

struct Entry {
  std::string hostname, custom_dns;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("hostname", hostname).Read("custom_dns", custom_dns).Done();
  }
};

}  // namespace

base::Result<core::ServerDNSAddresses> Remote::GetCustomDNS(const base::Context& ctx) {
  std::vector<Entry> body;
  auto header = resource_.Fetch(ctx, {.checks = common::Checks::kBeforeBuild}, body);
  if (!header) return base::Fail(header.error());
  core::ServerDNSAddresses out;
  for (const auto& e : body) {
    // The backend joins addresses with ", "; the pieces are taken as they are.
    auto pieces = base::Split(e.custom_dns, ", ");
    if (pieces.front().empty()) continue;
    // A repeated host name overwrites its earlier addresses, so the last entry wins.
    out[e.hostname] = std::move(pieces);
  }
  return out;
}

std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger) {
  return std::make_shared<Remote>(
      common::MakeEndpoint(base_url + "/v1/custom-dns", std::move(client), std::move(logger)));
}

}  // namespace api::client::customdns
