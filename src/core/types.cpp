/*
 * Turns status values into texts and back, works out when fetched data expires, and answers
 * lookups over the lists held by gateways, services and organisation settings. The lookups are
 * linear scans that leave their lists unchanged. Expiry of gateways, services and settings runs
 * through one shared helper, while threat-blocking servers go by their first entry. The last
 * function prints a user setting by its kind.
 */
#include "core/types.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <type_traits>
#include <variant>

#include "core/errors.h"
#include "core/settings.h"

namespace core {

std::string String(LoginStatus s) {
  // No default label, so a compiler can warn about an unhandled enumerator; a value outside the
  // enum falls through to "undefined".
  switch (s) {
    case LoginStatus::kNotLoggedIn: return "not logged in";
    case LoginStatus::kLoggedIn: return "logged in";
  }
  return "undefined";
}

std::string String(VPNStatus s) {
  switch (s) {
    case VPNStatus::kNotConnected: return "not connected";
    case VPNStatus::kConnecting: return "connecting";
    case VPNStatus::kConnected: return "connected";
    case VPNStatus::kDisconnecting: return "disconnecting";
    case VPNStatus::kDisconnected: return "disconnected";
    case VPNStatus::kFailed: return "failed";
  }
  return "undefined";
}

std::string String(AppVersionStatus s) {
  switch (s) {
    case AppVersionStatus::kSupported: return "supported";
    case AppVersionStatus::kWarning: return "warning";
    case AppVersionStatus::kCritical: return "critical";
    case AppVersionStatus::kInvalid: break;
  }
  return "invalid";
}

// Compares with what String produces, so both directions share one spelling. The match is exact,
// and "invalid" itself is refused with ErrAppVersionStatus because kInvalid is not among the
// candidates.
base::Result<AppVersionStatus> ParseAppVersionStatus(std::string_view text) {
  for (auto s : {AppVersionStatus::kSupported, AppVersionStatus::kWarning, AppVersionStatus::kCritical}) {
    if (text == String(s)) return s;
  }
  return base::Fail(ErrAppVersionStatus);
}

namespace {

// The running result is replaced by an element's expiry when that is earlier or when the result
// is still unset; an element without expiry therefore restarts the search.
template <typename List, typename ExpiryOf>
base::Time ListExpiry(const List& list, ExpiryOf expiry_of) {
  // Starts unset, so an empty list has no expiry. Order matters: 5, none, 9 gives 9, while 5, 9,
  // none gives none.
  base::Time result;
  for (const auto& e : list) {
    base::Time t = expiry_of(e);
    if (t.Before(result) || result.IsZero()) result = t;
  }
  return result;
}

}  // namespace

base::Time Expires(const Gateways& gateways) {
  return ListExpiry(gateways, [](const Gateway& g) { return g.Expires(); });
}

base::Time Expires(const TBServers& servers) { return servers.empty() ? base::Time() : servers.front().ExpiresAt; }

base::Time Services::Expires() const {
  return ListExpiry(Services, [](const Service& s) { return s.Expires(); });
}

base::Time OrgSettings::Expires() const {
  return ListExpiry(Settings, [](const OrgSetting& s) { return s.Expires(); });
}

Servers FilterByProto(const Servers& servers, const VPNProtocol& proto) {
  Servers out;
  for (const auto& s : servers) {
    if (s.Technology.str() == proto.str()) out.push_back(s);
  }
  return out;
}

// The result has a key for each of the four protocols, false when no server offers it. A server
// with some other technology adds no key.
std::map<VPNProtocol, bool> Gateway::Protocols() const {
  std::map<VPNProtocol, bool> out;
  for (const auto& p : {kTarnWisp, kIKEv2IPSec, kOpenVPNTCP, kOpenVPNUDP}) {
    bool offered = false;
    for (const auto& s : Servers) {
      if (s.Technology.str() == p.str()) {
        offered = true;
        break;
      }
    }
    out[p] = offered;
  }
  return out;
}

bool Services::ServiceIsActive(const ServiceID& id, base::Time now) const {
  for (const auto& s : Services) {
    // An expired entry does not end the search, so a later entry with the same identifier can
    // still count.
    if (s.Identifier == id && s.ServiceExpiresAt.After(now)) return true;
  }
  return false;
}

// The first match wins; an unknown identifier gives a default OrgSetting rather than an error.
OrgSetting OrgSettings::Get(std::string_view identifier) const {
  for (const auto& s : Settings) {
    if (s.Identifier == identifier) return s;
  }
  return OrgSetting{};
}

}  // namespace core

fmt::format_context::iterator fmt::formatter<core::UserSetting>::format(const core::UserSetting& s,
                                                                        fmt::format_context& ctx) const {
  std::string text = std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The choice is made at compile time for each kind, so every branch need only compile for
        // its own Value type. The enum prints as its number, and networks "home" and "cafe" print
        // as "[home cafe]".
        if constexpr (std::is_same_v<V, core::AutoConnectSetting>) {
          return fmt::format("{}", static_cast<int64_t>(v.Value));
        } else if constexpr (std::is_same_v<V, core::TrustedNetworksSetting>) {
          return fmt::format("[{}]", fmt::join(v.Value, " "));
        } else {
          return fmt::format("{}", v.Value);
        }
      },
      s);
  return base::FormatText(*this, text, ctx);
}
