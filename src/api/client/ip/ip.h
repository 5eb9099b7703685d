// What the backend sees of the device's public address, as three layers (Remote, ErrorHandling,
// Retry) that each implement Manager; the start-up stacks Retry over ErrorHandling over Remote.
#pragma once

#include <memory>
#include <string>

#include "api/client/common/common.h"
#include "core/api.h"

namespace api::client::ip {

class Manager : public core::IPInsightsApi {};
using ManagerPtr = std::shared_ptr<Manager>;

class Remote final : public Manager {
 public:
  explicit Remote(common::Endpoint ep) : ep_(std::move(ep)) {}
  base::Result<core::IPInsights> GetIPInsights(const base::Context& ctx) override;

 private:
  common::Endpoint ep_;  // url: base + "/v1/users/current/insights"
};

class ErrorHandling final : public Manager {
 public:
  ErrorHandling(ManagerPtr inner, errmap::ErrorMap err_map) : inner_(std::move(inner)), err_map_(std::move(err_map)) {}
  base::Result<core::IPInsights> GetIPInsights(const base::Context& ctx) override;

 private:
  ManagerPtr inner_;
  errmap::ErrorMap err_map_;
};

class Retry final : public Manager {
 public:
  Retry(ManagerPtr inner, httpext::Retry retry, base::Clock& clock = base::SystemClock())
      : inner_(std::move(inner)), retry_(std::move(retry)), clock_(clock) {}
  base::Result<core::IPInsights> GetIPInsights(const base::Context& ctx) override;

 private:
  ManagerPtr inner_;
  httpext::Retry retry_;
  base::Clock& clock_;
};

// A null client or logger is replaced and logged; a null clock is the real one.
std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger,
                                  base::Clock* clock = nullptr);
std::shared_ptr<ErrorHandling> NewErrorHandling(ManagerPtr inner, errmap::ErrorMap err_map);
std::shared_ptr<Retry> NewRetry(ManagerPtr inner, httpext::Retry retry, base::Clock& clock = base::SystemClock());

}  // namespace api::client::ip
