/*
 * Event names and numbers are looked up in both directions by scanning one shared table, with an
 * empty optional for a miss, while the one-way conversions compare case by case and fall back to
 * 0.
 */
#include "rpc/vocab.h"

#include <array>
#include <utility>

namespace rpc {
namespace {

// The row count is written out and must match: a larger count would leave a row with an empty name
// and 0, which EventName(0) would then find.
constexpr std::array<std::pair<std::string_view, int>, 6> kEvents = {{
    {"vpn_connecting", 1},
    {"vpn_connected", 2},
    {"vpn_disconnecting", 3},
    {"vpn_disconnected", 4},
    {"vpn_failed", 5},
    {"reconnect_requested", 7},
}};

}  // namespace

std::optional<std::string> EventName(int type) {
  for (const auto& [name, t] : kEvents) {
    if (t == type) return std::string(name);
  }
  return std::nullopt;
}

std::optional<int> EventTypeOf(std::string_view name) {
  for (const auto& [n, t] : kEvents) {
    if (n == name) return t;
  }
  return std::nullopt;
}

int GatewayTypeOf(std::string_view type) {
  if (type == "private") return 1;
  if (type == "shared") return 2;
  return 0;
}

int NetworkTypeOf(std::string_view type) {
  if (type == "wifi") return 1;
  if (type == "mobile") return 2;
  if (type == "satellite") return 3;
  if (type == "wired") return 4;
  return 0;
}

int AppVersionStatusOf(core::AppVersionStatus status) {
  if (status == core::AppVersionStatus::kWarning) return 1;
  if (status == core::AppVersionStatus::kCritical) return 2;
  return 0;
}

int LoginStatusOf(core::LoginStatus status) { return status == core::LoginStatus::kLoggedIn ? 1 : 0; }

}  // namespace rpc
