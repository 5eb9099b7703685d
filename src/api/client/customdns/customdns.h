// The custom DNS servers the organisation assigned to its own gateways' servers, by server host
// name. One request per call; nothing is retried or translated.
#pragma once

#include <memory>
#include <string>

#include "api/client/common/common.h"
#include "core/api.h"

namespace api::client::customdns {

class Remote final : public core::CustomDNSApi {
 public:
  explicit Remote(common::Endpoint ep) : ep_(std::move(ep)) {}
  base::Result<core::ServerDNSAddresses> GetCustomDNS(const base::Context& ctx) override;

 private:
  common::Endpoint ep_;  // url: base + "/v1/custom-dns"
};

// A null client or logger is replaced and logged.
std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger);

}  // namespace api::client::customdns
