// Reports the user's client settings (protocol, threat blocking, always-on, auto-connect and its
// gateway) to the backend's device-settings API, where administrators see them: the full list
// once per daemon run, then each setting when the user changes it. Failures are only logged.
#pragma once

#include <optional>
#include <string>

#include "api/client/appsettings/appsettings.h"
#include "base/context.h"
#include "base/error.h"
#include "core/data/state.h"
#include "core/settings.h"
#include "core/store.h"
#include "log/logger.h"

namespace appsettings {

class Interface {
 public:
  virtual ~Interface() = default;
  // The full report; after the first one that the backend took, nothing more.
  virtual void OnDataUpdate(const base::Context& ctx) = 0;
  // Reports one changed setting (two entries for the auto-connect mode).
  virtual void OnSettingUpdate(const base::Context& ctx, const core::UserSetting& setting) = 0;
};

struct Dependencies {
  core::data::State& state;
  api::client::appsettings::Interface& client;
  core::Sessions& sessions;
  core::Settings& settings;
  core::GatewayStore& gateways;
  logging::LoggerPtr logger;  // component "app settings analytics"
};

class Analytics final : public Interface {
 public:
  explicit Analytics(Dependencies deps) : d_(std::move(deps)) {}

  void OnDataUpdate(const base::Context& ctx) override;
  void OnSettingUpdate(const base::Context& ctx, const core::UserSetting& setting) override;

 private:
  // The reported entries of one setting; an error for a lookup failure or a setting that is not
  // reported.
  base::Result<api::client::appsettings::Settings> Entries(const base::Context& ctx,
                                                           const core::UserSetting& setting) const;
  // The external id of the gateway the auto-connect setting names, or none.
  base::Result<std::optional<uint64_t>> AutoConnectGateway(const base::Context& ctx,
                                                           const std::string& identifier) const;

  Dependencies d_;
  bool on_data_update_called_ = false;  // only the data-update loop touches it
};

inline const base::Error ErrUnknownSetting = base::NewError("unknown setting");

}  // namespace appsettings
