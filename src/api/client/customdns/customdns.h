// The custom DNS servers the organisation assigned to its own gateways' servers, by server host
// name. One request per call; nothing is retried or translated.
#pragma once

#include <memory>
#include <string>

#include "api/client/common/resource.h"
#include "core/api.h"

namespace api::client::customdns {

// Over base + "/v1/custom-dns".
class Remote final : public common::Remote<core::CustomDNSApi> {
 public:
  using common::Remote<core::CustomDNSApi>::Remote;
  base::Result<core::ServerDNSAddresses> GetCustomDNS(const base::Context& ctx) override;
};

// A null client or logger is replaced and logged.
std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger);

}  // namespace api::client::customdns
