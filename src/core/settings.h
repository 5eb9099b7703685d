// User settings: seven kinds, each a type of its own over its value, and each with a fixed key.
// The key depends only on the kind, never on the value.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "core/types.h"

namespace core {

inline const UserSettingKey kKeyVPNProtocol{"vpn_protocol"};
inline const UserSettingKey kKeyAutoConnect{"auto_connect"};
inline const UserSettingKey kKeyAlwaysConnectTo{"always_connect_to"};
inline const UserSettingKey kKeyThreatBlock{"threat_block"};
inline const UserSettingKey kKeyAlwaysOn{"always_on"};
inline const UserSettingKey kKeySmartAccess{"smart_access"};
inline const UserSettingKey kKeyTrustedNetworks{"trusted_networks"};

// A protocol name; empty means automatic choice.
struct VPNProtocolSetting {
  VPNProtocol Value;
  UserSettingKey Key() const { return kKeyVPNProtocol; }
  friend bool operator==(const VPNProtocolSetting&, const VPNProtocolSetting&) = default;
};

struct AutoConnectSetting {
  AutoConnect Value = AutoConnect::kDisabled;
  UserSettingKey Key() const { return kKeyAutoConnect; }
  friend bool operator==(const AutoConnectSetting&, const AutoConnectSetting&) = default;
};

// Identifier of the gateway that automatic connections use.
struct AlwaysConnectToSetting {
  std::string Value;
  UserSettingKey Key() const { return kKeyAlwaysConnectTo; }
  friend bool operator==(const AlwaysConnectToSetting&, const AlwaysConnectToSetting&) = default;
};

// Use the threat-blocking DNS servers.
struct VizidoRorovSetting {
  bool Value = false;
  UserSettingKey Key() const { return kKeyThreatBlock; }
  friend bool operator==(const VizidoRorovSetting&, const VizidoRorovSetting&) = default;
};

// Keep the kill switch in force.
struct AlwaysOnSetting {
  bool Value = false;
  UserSettingKey Key() const { return kKeyAlwaysOn; }
  friend bool operator==(const AlwaysOnSetting&, const AlwaysOnSetting&) = default;
};

// The device name that smart remote access registers.
struct SmartAccessSetting {
  std::string Value;
  UserSettingKey Key() const { return kKeySmartAccess; }
  friend bool operator==(const SmartAccessSetting&, const SmartAccessSetting&) = default;
};

struct TrustedNetworksSetting {
  std::vector<SSID> Value;
  UserSettingKey Key() const { return kKeyTrustedNetworks; }
  friend bool operator==(const TrustedNetworksSetting&, const TrustedNetworksSetting&) = default;
};

// Any one setting.
using UserSetting = std::variant<VPNProtocolSetting, AutoConnectSetting, AlwaysConnectToSetting, VizidoRorovSetting,
                                 AlwaysOnSetting, SmartAccessSetting, TrustedNetworksSetting>;

// The key of whichever kind s holds. (Named apart from the context-key enum Key.)
inline UserSettingKey SettingKey(const UserSetting& s) {
  return std::visit([](const auto& v) { return v.Key(); }, s);
}

// One user's settings, all but the trusted networks, which are kept per network.
struct UserSettings {
  std::string UserID;
  core::VPNProtocolSetting VPNProtocolSetting;
  core::AutoConnectSetting AutoConnectSetting;
  core::AlwaysConnectToSetting AlwaysConnectToSetting;
  core::VizidoRorovSetting VizidoRorovSetting;
  core::AlwaysOnSetting AlwaysOnSetting;
  core::SmartAccessSetting SmartAccessSetting;
};

}  // namespace core

// A setting prints as its bare value, the way it appears in event logs.
template <>
struct fmt::formatter<core::UserSetting> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const core::UserSetting& s, fmt::format_context& ctx) const;
};
