// The Settings service: the catalogue of user settings as display texts with their choices and
// organisation locks, and the change of one setting with what the change sets off.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/settings.pb.h"
#include "rpc/dependencies.h"
#include "rpc/service.h"

namespace rpc {

// The domain the service's proxy hosts are named under, and the older one that proxy host
// names and service user names may still carry; both matched only at the end of a text.
inline constexpr std::string_view kProxyDomain = "proxy.skyfarrow.net";
inline constexpr std::string_view kLegacyProxyDomain = "skyfarrow-proxy.com";

// One entry of the catalogue.
struct SettingChoice {
  std::string ID;
  core::UserSettingKey Key;
  std::string Name;
  std::string Description;
  bool Reconnectable = false;
  std::vector<std::string> Choices;
};

// The entries offered to this account, choices filled in: seven always, the proxy servers
// when the account's "proxy" service is active.
std::vector<SettingChoice> AvailableSettings(const core::Gateways& gateways, const core::Services& services,
                                             base::Time now);

// The gateway identifier a chosen always-connect-to text names; empty for none.
std::string ParseAlwaysConnectTo(std::string_view text);

class SettingsService {
 public:
  struct Deps {
    std::shared_ptr<core::data::State> DataState;
    std::shared_ptr<event::Interface> Events;
    std::shared_ptr<core::GatewayStore> Gateways;
    std::shared_ptr<core::Settings> Settings;
    std::shared_ptr<core::TrustedNetworks> Networks;
    std::shared_ptr<core::Sessions> Sessions;
    std::shared_ptr<api::client::smartaccess::DnsRegistration> DnsRegistration;
    std::shared_ptr<core::SmartAccess> SmartAccess;
    std::shared_ptr<killswitch::Interface> KillSwitch;
    std::shared_ptr<appsettings::Interface> SettingsAnalytics;
    std::shared_ptr<core::RenewService> RenewService;
    // The country list the proxy servers are labelled from.
    std::string CountriesPath;
    logging::LoggerPtr Logger;
    base::Clock* Clock = nullptr;
  };
  explicit SettingsService(Deps deps) : d_(std::move(deps)) {}

  static void Register(Registrar& r, std::shared_ptr<SettingsService> s);

 private:
  base::Result<void> Get(const Call& call, const ::SettingsGetRequest& req, ::SettingsGetResponse& resp);
  base::Result<void> Set(const Call& call, const ::SettingsSetRequest& req, ::SettingsSetResponse& resp);
  // Organisation setting identifier to value; a failure is 13 INTERNAL.
  base::Result<std::map<std::string, std::string>> OrgSettingsMap(const base::Context& ctx);
  // The proxy setting's value; none when no gateway has a qualifying proxy server.
  std::optional<::Combo> ProxyList(const core::Gateways& gateways);

  Deps d_;
};

}  // namespace rpc
