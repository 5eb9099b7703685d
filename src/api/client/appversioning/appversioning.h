// Whether this build of the client is still supported. The running version reaches the backend
// only through the User-Agent every request carries; the request has no authorisation.
#pragma once

#include <memory>
#include <string>

#include "api/client/common/resource.h"
#include "core/types.h"

namespace api::client::appversioning {

class Interface {
 public:
  virtual ~Interface() = default;
  // CheckedVersion is left for the caller to fill.
  virtual base::Result<core::AppVersionSummary> GetStatus(const base::Context& ctx) = 0;
};

// Over base + "/v1/app-versions/status".
class Remote final : public common::Remote<Interface> {
 public:
  using common::Remote<Interface>::Remote;
  base::Result<core::AppVersionSummary> GetStatus(const base::Context& ctx) override;
};

// Appends the path and keeps what it is given; a null logger discards, a null client is the
// default one (neither is logged); a null clock is the real one.
std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger,
                                  base::Clock* clock = nullptr);

}  // namespace api::client::appversioning
