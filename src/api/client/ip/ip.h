// What the backend sees of the device's public address, as three layers (Remote, ErrorHandling,
// Retry) that each implement Manager; the start-up stacks Retry over ErrorHandling over Remote.
#pragma once

#include <memory>
#include <string>

#include "api/client/common/resource.h"
#include "core/api.h"

namespace api::client::ip {

class Manager : public core::IPInsightsApi {};
using ManagerPtr = std::shared_ptr<Manager>;

// Over base + "/v1/users/current/insights".
class Remote final : public common::Remote<Manager> {
 public:
  using common::Remote<Manager>::Remote;
  base::Result<core::IPInsights> GetIPInsights(const base::Context& ctx) override;
};

template <typename Rule>
class Layer final : public common::Layer<Manager, Rule> {
 public:
  using common::Layer<Manager, Rule>::Layer;
  base::Result<core::IPInsights> GetIPInsights(const base::Context& ctx) override {
    return this->Pass(&Manager::GetIPInsights, ctx);
  }
};
using ErrorHandling = Layer<common::ErrorHandlingRule>;  // (inner, error-code map)
using Retry = Layer<common::RetryRule>;                  // (inner, intervals, clock = the real one)

// A null client or logger is replaced and logged; a null clock is the real one.
std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger,
                                  base::Clock* clock = nullptr);
std::shared_ptr<ErrorHandling> NewErrorHandling(ManagerPtr inner, errmap::ErrorMap err_map);
std::shared_ptr<Retry> NewRetry(ManagerPtr inner, httpext::Retry retry, base::Clock& clock = base::SystemClock());

}  // namespace api::client::ip
