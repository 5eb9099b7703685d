// Records that travel with events on the bus. Each travels as one payload value, by value.
// They print the way event logs show them: "{Field:value Field:value}".
#pragma once

#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "core/settings.h"
#include "core/types.h"

namespace core {

struct LoginPayload {
  bool Success = false;
  std::string Method;  // name of the login method used
};

struct LogoutPayload {
  bool ByUser = false;  // false when the daemon logged the user out itself
};

struct OrgIDSubmittedPayload {
  bool Success = false;  // the organisation's login methods were found
};

// The setting before and after the change, of the same kind.
struct UserSettingsUpdatedPayload {
  UserSetting Previous;
  UserSetting Current;
};

struct VpnPayload {
  bool Manual = false;
  VPNProtocol Protocol;
  std::string GatewayID;
  std::string GatewayType;
  bool SmartAccessEnabled = false;
  base::IPAddr LocalIP;  // only in "vpn_connected", and only an IPv4 tunnel address
  std::string ServerIP;
};

// Travels with "credentials_updated" and "gateways_updated": who asked for the fetch that found
// the change. Origin is the fetch's FetchOptions::pass, 0 when it ran for no pass.
struct FetchPayload {
  uint64_t Origin = 0;
};

}  // namespace core

template <>
struct fmt::formatter<core::LoginPayload> : fmt::formatter<std::string_view> {
  auto format(const core::LoginPayload& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{Success:{} Method:{}}}", p.Success, p.Method);
  }
};
template <>
struct fmt::formatter<core::LogoutPayload> : fmt::formatter<std::string_view> {
  auto format(const core::LogoutPayload& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{ByUser:{}}}", p.ByUser);
  }
};
template <>
struct fmt::formatter<core::OrgIDSubmittedPayload> : fmt::formatter<std::string_view> {
  auto format(const core::OrgIDSubmittedPayload& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{Success:{}}}", p.Success);
  }
};
template <>
struct fmt::formatter<core::UserSettingsUpdatedPayload> : fmt::formatter<std::string_view> {
  auto format(const core::UserSettingsUpdatedPayload& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{Previous:{} Current:{}}}", p.Previous, p.Current);
  }
};
template <>
struct fmt::formatter<core::VpnPayload> : fmt::formatter<std::string_view> {
  auto format(const core::VpnPayload& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "{{Manual:{} Protocol:{} GatewayID:{} GatewayType:{} SmartAccessEnabled:{} LocalIP:{} "
                          "ServerIP:{}}}",
                          p.Manual, p.Protocol, p.GatewayID, p.GatewayType, p.SmartAccessEnabled, p.LocalIP.String(),
                          p.ServerIP);
  }
};
template <>
struct fmt::formatter<core::FetchPayload> : fmt::formatter<std::string_view> {
  auto format(const core::FetchPayload& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{Origin:{}}}", p.Origin);
  }
};
