// A renewal cache that answers from fields the test sets; a failure set for a resource is
// returned instead of its value. Counts the gateway and services fetches and hands every call to
// an optional hook, so a test can note the calls in its own record.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/services.h"

namespace testing::renewservice {

class FakeRenewService final : public core::RenewService {
 public:
  void AfterLogin() override { Note("AfterLogin"); }
  base::Result<core::Gateways> FetchGateways(const base::Context&, core::FetchOptions) override {
    Note("FetchGateways");
    std::lock_guard lk(mu);
    ++gateway_calls;
    if (gateways_error) return base::Fail(gateways_error);
    return gateways;
  }
  base::Result<core::IPInsights> FetchIPInsights(const base::Context& ctx, core::FetchOptions) override {
    Note("FetchIPInsights");
    if (before_insights) {
      before_insights(ctx);
      if (ctx.Done()) return base::Fail(ctx.Err());
    }
    std::lock_guard lk(mu);
    if (insights_error) return base::Fail(insights_error);
    return insights;
  }
  base::Result<core::OrgSettings> FetchOrgSettings(const base::Context&, core::FetchOptions) override {
    Note("FetchOrgSettings");
    std::lock_guard lk(mu);
    if (org_settings_error) return base::Fail(org_settings_error);
    return org_settings;
  }
  base::Result<core::TBServers> FetchTBServers(const base::Context&, core::FetchOptions) override {
    Note("FetchTBServers");
    std::lock_guard lk(mu);
    if (tb_error) return base::Fail(tb_error);
    return tb_servers;
  }
  base::Result<core::User> FetchUser(const base::Context&, core::FetchOptions) override {
    Note("FetchUser");
    std::lock_guard lk(mu);
    if (user_error) return base::Fail(user_error);
    return user;
  }
  base::Result<core::Credentials> FetchUserCredentials(const base::Context& ctx, core::FetchOptions opts) override {
    Note("FetchUserCredentials");
    if (before_credentials) before_credentials(ctx, opts);
    std::lock_guard lk(mu);
    if (credentials_error) return base::Fail(credentials_error);
    return credentials;
  }
  base::Result<core::Services> FetchUserServices(const base::Context&, core::FetchOptions) override {
    Note("FetchUserServices");
    std::lock_guard lk(mu);
    ++services_fetches;
    if (services_error) return base::Fail(services_error);
    return services;
  }
  void OnDataUpdate(const base::Context&) override { Note("OnDataUpdate"); }

  // The organisation settings from now on, as identifier and value pairs.
  void Org(const std::vector<std::pair<std::string, std::string>>& values) {
    std::lock_guard lk(mu);
    org_settings.Settings.clear();
    for (const auto& [id, v] : values) org_settings.Settings.push_back(core::OrgSetting{.Identifier = id, .Value = v});
  }

  // Every failure set to err: a test that hands out only some resources sets the ones it
  // uses afterwards.
  void FailAll(const base::Error& err) {
    std::lock_guard lk(mu);
    gateways_error = insights_error = org_settings_error = tb_error = user_error = credentials_error = services_error =
        err;
  }

  std::mutex mu;
  core::Gateways gateways;
  base::Error gateways_error;
  core::IPInsights insights;
  base::Error insights_error;
  core::OrgSettings org_settings;
  base::Error org_settings_error;
  core::TBServers tb_servers;
  base::Error tb_error;
  core::User user;
  base::Error user_error;
  core::Credentials credentials{"eap-user", "eap-pass", {}};
  base::Error credentials_error;
  core::Services services;
  base::Error services_error;
  std::function<void(const base::Context&, core::FetchOptions)> before_credentials;  // runs unlocked
  // Runs unlocked; a context that ended meanwhile ends the call with its error.
  std::function<void(const base::Context&)> before_insights;
  std::atomic<int> gateway_calls{0};
  int services_fetches = 0;  // under mu
  // Runs on the caller's thread with the method's name at every call, before the answer.
  // Set it before the code under test runs.
  std::function<void(std::string_view method)> on_call;

 private:
  void Note(std::string_view method) {
    if (on_call) on_call(method);
  }
};

}  // namespace testing::renewservice
