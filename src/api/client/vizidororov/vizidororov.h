// The threat-blocking DNS servers. One request per call; nothing is retried or translated.
#pragma once

#include <memory>
#include <string>

#include "api/client/common/resource.h"
#include "core/api.h"

namespace api::client::vizidororov {

// Over base + "/v1/dns/wardlume".
class Remote final : public common::Remote<core::TBApi> {
 public:
  using common::Remote<core::TBApi>::Remote;
  base::Result<core::TBServers> GetTBServers(const base::Context& ctx) override;
};

// A null client is replaced by the default one; a null logger by one that discards everything,
// so the fallback notices go nowhere. A null clock is the real one.
std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger,
                                  base::Clock* clock = nullptr);

}  // namespace api::client::vizidororov
