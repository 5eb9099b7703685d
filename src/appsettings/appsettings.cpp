/*
 * Translates the user's stored settings into the entries of the device-settings API and sends them
 * with the access token of the stored session. Entries does the translation for both entry points
 * and asks AutoConnectGateway for the gateway's external id. OnDataUpdate gathers five settings
 * into one Save and falls silent once that has succeeded, while OnSettingUpdate sends an Update
 * for each entry of the one setting it is given.
 */
#include "appsettings/appsettings.h"

#include <memory>
#include <type_traits>
#include <variant>

#include "api/auth/auth.h"

namespace appsettings {
namespace {

namespace client = api::client::appsettings;

}  // namespace

base::Result<std::optional<uint64_t>> Analytics::AutoConnectGateway(const base::Context& ctx,
                                                                    const std::string& identifier) const {
  // An empty identifier means that no gateway is chosen, so there is nothing to look up or warn
  // about.
  if (identifier.empty()) return std::nullopt;
  auto found = d_.gateways.GetGatewaysByUser(ctx, d_.state.User().Identifier, "", identifier);
  if (!found) return base::Fail(found.error());
  // No match and several matches are treated alike. The result is none rather than an error, so
  // the setting is still reported, without a gateway.
  if (found->size() != 1) {
    d_.logger->Infof(logging::kWarn, "gateway '{}' not found", identifier);
    return std::nullopt;
  }
  return found->front().ExternalID;
}

base::Result<client::Settings> Analytics::Entries(const base::Context& ctx, const core::UserSetting& setting) const {
  // The return type is spelled out because the branches return different types, a settings list or
  // a failure.
  return std::visit(
      [&](const auto& s) -> base::Result<client::Settings> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, core::VPNProtocolSetting>) {
          std::string protocol = s.Value.str();
          // An unknown protocol is reported as an empty string after a warning; an empty one
          // passes through without a warning.
          if (!protocol.empty() && protocol != core::kIKEv2IPSec.str() && protocol != core::kOpenVPNTCP.str() &&
              protocol != core::kOpenVPNUDP.str() && protocol != core::kTarnWisp.str()) {
            d_.logger->Infof(logging::kWarn, "unknown VPN protocol: {}", protocol);
            protocol.clear();
          }
          return client::Settings{std::make_shared<client::VPNProtocolSetting>(protocol)};
        } else if constexpr (std::is_same_v<S, core::VizidoRorovSetting>) {
          return client::Settings{std::make_shared<client::VizidoRorovSetting>(s.Value)};
        } else if constexpr (std::is_same_v<S, core::AlwaysOnSetting>) {
          return client::Settings{std::make_shared<client::AlwaysOnVPNSetting>(s.Value)};
        } else if constexpr (std::is_same_v<S, core::AlwaysConnectToSetting>) {
          auto id = AutoConnectGateway(ctx, s.Value);
          if (!id) return base::Fail(id.error());
          return client::Settings{std::make_shared<client::AutoConnectToSetting>(*id)};
        } else if constexpr (std::is_same_v<S, core::AutoConnectSetting>) {
          // One mode becomes two on/off entries: kOnLaunch gives true and false, kDisabled gives
          // false twice. An unknown value logs a warning and also reports both as off.
          bool on_launch = false, untrusted_wifi = false;
          switch (s.Value) {
            case core::AutoConnect::kDisabled: break;
            case core::AutoConnect::kOnLaunch: on_launch = true; break;
            case core::AutoConnect::kUntrustedWifi: untrusted_wifi = true; break;
            default: d_.logger->Infof(logging::kWarn, "unknown auto-connect value: {}", static_cast<int64_t>(s.Value));
          }
          return client::Settings{
              std::make_shared<client::AutoConnectSetting>(core::AutoConnect::kOnLaunch, on_launch),
              std::make_shared<client::AutoConnectSetting>(core::AutoConnect::kUntrustedWifi, untrusted_wifi)};
        } else {
          // A setting type without a branch above compiles and fails only when it is reported.
          return base::Fail(ErrUnknownSetting);
        }
      },
      setting);
}

void Analytics::OnDataUpdate(const base::Context& ctx) {
  // Set only after a successful Save, so a pass that failed at any step is repeated on the next
  // data update.
  if (on_data_update_called_) return;
  auto session = d_.sessions.GetSession(ctx);
  if (!session) {
    d_.logger->Error(session.error());
    return;
  }
  auto settings = d_.settings.GetSettingsByUser(ctx, d_.state.User().Identifier);
  if (!settings) {
    d_.logger->Error(settings.error());
    return;
  }
  client::Settings list;
  for (const core::UserSetting& s :
       {core::UserSetting(settings->VPNProtocolSetting), core::UserSetting(settings->VizidoRorovSetting),
        core::UserSetting(settings->AlwaysOnSetting), core::UserSetting(settings->AlwaysConnectToSetting),
        core::UserSetting(settings->AutoConnectSetting)}) {
    auto entries = Entries(ctx, s);
    // One setting that cannot be translated, for instance because the gateway lookup failed, stops
    // the whole report: the backend gets the full list or nothing.
    if (!entries) {
      d_.logger->Error(entries.error());
      return;
    }
    list.insert(list.end(), entries->begin(), entries->end());
  }
  auto authed = base::WithValue(ctx, api::auth::KeyAccessToken, session->Token);
  if (auto r = d_.client.Save(authed, list); !r) {
    d_.logger->Error(r.error());
    return;
  }
  on_data_update_called_ = true;
}

void Analytics::OnSettingUpdate(const base::Context& ctx, const core::UserSetting& setting) {
  auto session = d_.sessions.GetSession(ctx);
  if (!session) {
    d_.logger->Error(session.error());
    return;
  }
  auto entries = Entries(ctx, setting);
  if (!entries) {
    d_.logger->Error(entries.error());
    return;
  }
  auto authed = base::WithValue(ctx, api::auth::KeyAccessToken, session->Token);
  for (const auto& e : *entries) {
    // Entries are sent one by one, and a failed update does not hold back the next. That matters
    // for the auto-connect mode with its two entries.
    if (auto r = d_.client.Update(authed, *e); !r) d_.logger->Error(r.error());
  }
}

}  // namespace appsettings
