/*
 * Fetches the threat-blocking DNS servers in one request and stamps each address with the expiry
 * of the whole answer. A failed fetch is returned as it came, with no layer to retry it.
 */
#include "api/client/vizidororov/vizidororov.h"

#include "api/httpext/json.h"

namespace api::client::vizidororov {
namespace {

struct Entry {
  std::string ip_address;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("ip_address", ip_address).Done();
  }
};

}  // namespace

base::Result<core::TBServers> Remote::GetTBServers(const base::Context& ctx) {
  std::vector<Entry> body;
  // No path is given, because the endpoint built in NewRemote already includes it.
  auto header = resource_.Fetch(ctx, {.checks = common::Checks::kBeforeBuild}, body);
  if (!header) return base::Fail(header.error());
  base::Time expires = resource_.Expiry(*header);
  core::TBServers out;
  out.reserve(body.size());
  for (const auto& e : body) out.push_back(core::TBServer{e.ip_address, expires});
  return out;
}

std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger,
                                  base::Clock* clock) {
  // Has to happen before MakeEndpoint, which would otherwise get the null logger and choose its
  // own replacement.
  if (!logger) logger = logging::Nop();
  return std::make_shared<Remote>(
      common::MakeEndpoint(base_url + "/v1/dns/wardlume", std::move(client), std::move(logger), clock));
}

}  // namespace api::client::vizidororov
