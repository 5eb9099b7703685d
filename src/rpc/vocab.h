// Fixed tables between the daemon's names and the IPC enums, as plain numbers so that this
// header stays free of generated code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/types.h"

namespace rpc {

// Event name <-> EventType: "vpn_connecting" 1 ... "vpn_failed" 5, "reconnect_requested" 7.
// NO_EVENT and other numbers have no name; other names have no number.
std::optional<std::string> EventName(int type);
std::optional<int> EventTypeOf(std::string_view name);

// A gateway's type text -> GatewayType: "private" 1, "shared" 2, anything else 0.
int GatewayTypeOf(std::string_view type);

// The State's network type text -> NetworkType: "wifi" 1, "mobile" 2, "satellite" 3,
// "wired" 4, anything else 0.
int NetworkTypeOf(std::string_view type);

// The daemon's app-version status -> the IPC one: warning 1, critical 2, anything else
// supported 0.
int AppVersionStatusOf(core::AppVersionStatus status);

// Login status -> LOGGED_IN (1) for logged in, else NOT_LOGGED_IN (0).
int LoginStatusOf(core::LoginStatus status);

}  // namespace rpc
