// A renewal cache that answers from fields the test sets; a failure set for a resource is
// returned instead of its value. Counts calls per resource.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "core/services.h"

namespace testing::renewservice {

class FakeRenewService final : public core::RenewService {
 public:
  void AfterLogin() override {}
  base::Result<core::Gateways> FetchGateways(const base::Context&, bool) override {
    std::lock_guard lk(mu);
    ++gateway_calls;
    if (gateways_error) return base::Fail(gateways_error);
    return gateways;
  }
  base::Result<core::IPInsights> FetchIPInsights(const base::Context&, bool) override {
    std::lock_guard lk(mu);
    if (insights_error) return base::Fail(insights_error);
    return insights;
  }
  base::Result<core::OrgSettings> FetchOrgSettings(const base::Context&, bool) override {
    std::lock_guard lk(mu);
    return org_settings;
  }
  base::Result<core::TBServers> FetchTBServers(const base::Context&, bool) override {
    std::lock_guard lk(mu);
    if (tb_error) return base::Fail(tb_error);
    return tb_servers;
  }
  base::Result<core::User> FetchUser(const base::Context&, bool) override {
    std::lock_guard lk(mu);
    return user;
  }
  base::Result<core::Credentials> FetchUserCredentials(const base::Context& ctx, bool) override {
    if (before_credentials) before_credentials(ctx);
    std::lock_guard lk(mu);
    if (credentials_error) return base::Fail(credentials_error);
    return credentials;
  }
  base::Result<core::Services> FetchUserServices(const base::Context&, bool) override {
    std::lock_guard lk(mu);
    return services;
  }
  void OnDataUpdate(const base::Context&) override {}

  std::mutex mu;
  core::Gateways gateways;
  base::Error gateways_error;
  core::IPInsights insights;
  base::Error insights_error;
  core::OrgSettings org_settings;
  core::TBServers tb_servers;
  base::Error tb_error;
  core::User user;
  core::Credentials credentials{"eap-user", "eap-pass", {}};
  base::Error credentials_error;
  core::Services services;
  std::function<void(const base::Context&)> before_credentials;  // runs unlocked
  std::atomic<int> gateway_calls{0};
};

}  // namespace testing::renewservice
