// The organisation's settings, as four layers: Remote, ErrorHandling and Retry implement Manager
// (settings with their expiry), Transform turns them into the domain's OrgSettings and serves
// core::OrgSettingApi. The start-up stacks Transform over Retry over ErrorHandling over Remote.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/client/common/resource.h"
#include "core/api.h"

namespace api::client::settings {

inline const base::Error ErrUnknownType = base::NewError("unknown type");

struct Setting {
  std::string Identifier;
  std::string Group;
  std::string Description;
  // A text as sent, "true"/"false" for a boolean, empty for null.
  std::string Value;

  bool operator==(const Setting&) const = default;
};

struct SettingsAnswer {
  std::vector<Setting> settings;
  base::Time expires;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<SettingsAnswer> Settings(const base::Context& ctx) = 0;
};
using ManagerPtr = std::shared_ptr<Manager>;

// Over base + "/v1/settings".
class Remote final : public common::Remote<Manager> {
 public:
  using common::Remote<Manager>::Remote;
  base::Result<SettingsAnswer> Settings(const base::Context& ctx) override;
};

template <typename Rule>
class Layer final : public common::Layer<Manager, Rule> {
 public:
  using common::Layer<Manager, Rule>::Layer;
  base::Result<SettingsAnswer> Settings(const base::Context& ctx) override {
    return this->Pass(&Manager::Settings, ctx);
  }
};
using ErrorHandling = Layer<common::ErrorHandlingRule>;  // (inner, error-code map)
using Retry = Layer<common::RetryRule>;                  // (inner, intervals, clock = the real one)

class Transform final : public core::OrgSettingApi {
 public:
  explicit Transform(ManagerPtr inner) : inner_(std::move(inner)) {}
  // Settings with all four texts empty are dropped; a 4xx becomes core::ErrNoAuthToken.
  base::Result<std::vector<core::OrgSetting>> Settings(const base::Context& ctx);
  base::Result<core::OrgSettings> GetOrgSettingsByUser(const base::Context& ctx, const std::string& user) override;

 private:
  ManagerPtr inner_;
};

// A null client or logger is replaced and logged; a null clock is the real one.
std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger,
                                  base::Clock* clock = nullptr);
std::shared_ptr<ErrorHandling> NewErrorHandling(ManagerPtr inner, errmap::ErrorMap err_map);
std::shared_ptr<Retry> NewRetry(ManagerPtr inner, httpext::Retry retry, base::Clock& clock = base::SystemClock());
std::shared_ptr<Transform> NewTransform(ManagerPtr inner);

}  // namespace api::client::settings
