// The daemon's vocabulary: named scalar types, statuses, context keys and the records that the
// backend clients produce, the store keeps, the shared State holds and services pass around.
// Everything here is a plain value with pure operations; nothing does input or output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "base/netip.h"
#include "base/time.h"
#include "core/text.h"
#include "core/version.h"

namespace core {

// Named scalar types.
using VPNProtocol = Text<struct VPNProtocolTag>;
using Technology = Text<struct TechnologyTag>;
using ServiceID = Text<struct ServiceIDTag>;
using SSID = Text<struct SSIDTag>;
using NetworkType = Text<struct NetworkTypeTag>;
using UserSettingKey = Text<struct UserSettingKeyTag>;

// The four tunnel protocols; a server's technology uses the same names.
inline const VPNProtocol kTarnWisp{"tarnwisp"};
inline const VPNProtocol kIKEv2IPSec{"ikev2_ipsec"};
inline const VPNProtocol kOpenVPNTCP{"openvpn_tcp"};
inline const VPNProtocol kOpenVPNUDP{"openvpn_udp"};

inline const ServiceID kVPNService{"vpn"};

inline const NetworkType kNetworkWifi{"wifi"};
inline const NetworkType kNetworkWired{"wired"};

// Status enumerations are open: a stored or received number outside the named values is kept as
// it is and reads as "undefined" (or "invalid").
enum class LoginStatus : int64_t { kNotLoggedIn = 0, kLoggedIn = 1 };
enum class VPNStatus : int64_t {
  kNotConnected = 0,
  kConnecting = 1,
  kConnected = 2,
  kDisconnecting = 3,
  kDisconnected = 4,
  kFailed = 5,
};
enum class AppVersionStatus : int64_t { kInvalid = 0, kSupported = 1, kWarning = 2, kCritical = 3 };

std::string String(LoginStatus s);
std::string String(VPNStatus s);
std::string String(AppVersionStatus s);

// The stored and received text of an app-version status back into the status; only "supported",
// "warning" and "critical" are accepted, anything else gives ErrAppVersionStatus.
base::Result<AppVersionStatus> ParseAppVersionStatus(std::string_view text);

// Value of the auto-connect setting; the supervisor has a strategy for OnLaunch and
// UntrustedWifi only.
enum class AutoConnect : int64_t { kDisabled = 0, kOnLaunch = 1, kUntrustedWifi = 2 };

// Keys of values carried in a base::Context.
enum Key : int64_t {
  KeyUserID = 0,  // std::string: the current user's identifier, for the backend clients
};

struct Session {
  std::string Token;
  std::string RenewToken;
  std::string Organization;
  base::Time ExpiresAt;
  base::Time RenewExpiresAt;

  base::Time Expires() const { return ExpiresAt; }
  // A session lives as long as it can be renewed.
  bool Expired(base::Time now) const { return RenewExpiresAt.Before(now); }
};

struct User {
  std::string Identifier;
  std::string Name;
  std::string Email;
  bool IsProvisioned = false;
  bool TermsOfServiceAccepted = false;
  bool AltTFAMethodShown = false;
  base::Time ExpiresAt;
  base::Time LastLogin;

  base::Time Expires() const { return ExpiresAt; }
};

// VPN service credentials; kept in the State and, for a start without the backend, in the store.
struct Credentials {
  std::string Username;
  std::string Password;
  base::Time ExpiresAt;

  base::Time Expires() const { return ExpiresAt; }
};

// Access to the push-notification broker; kept in memory only.
struct MQTTDetails {
  std::string Username;
  std::string Password;
  std::string Endpoint;
  base::Time ExpiresAt;

  base::Time Expires() const { return ExpiresAt; }
};

// Degrees; (0, 0) means that no location is known.
struct Location {
  float Lat = 0;
  float Lon = 0;

  // Exactly zero: a coordinate that is not a number does not count as unknown.
  bool IsZero() const { return Lat == 0 && Lon == 0; }
};

struct IPInsights {
  std::string IP;
  std::string Country;
  std::string CountryCode;
  std::string City;
  std::string ISP;
  bool Protected = false;
  core::Location Location;
  base::Time ExpiresAt;

  base::Time Expires() const { return ExpiresAt; }
};

// One server of a gateway under one technology; a server offering several technologies is
// listed once for each.
struct Server {
  std::string Address;
  std::string Hostname;
  core::Technology Technology;
  core::Location Location;
  std::string PublicKey;
  std::string TarnWispLocalIP;
  std::vector<std::string> CustomDNS;
};
using Servers = std::vector<Server>;

// The servers whose technology is the protocol, in their order.
Servers FilterByProto(const Servers& servers, const VPNProtocol& proto);

struct Gateway {
  uint64_t ExternalID = 0;
  base::Time ExpiresAt;
  std::string Type;  // "private" or "shared"
  std::string Name;
  std::string Identifier;
  std::string UserID;
  core::Servers Servers;
  bool SmartAccessEnabled = false;

  base::Time Expires() const { return ExpiresAt; }
  // Always the four protocol names, each true when some server offers it.
  std::map<VPNProtocol, bool> Protocols() const;
};
using Gateways = std::vector<Gateway>;

inline const std::string kGatewayPrivate = "private";
inline const std::string kGatewayShared = "shared";

struct Service {
  base::Time ExpiresAt;
  base::Time ServiceExpiresAt;
  bool IgnoreExpiresAt = false;
  std::string Name;
  ServiceID Identifier;

  // A service whose cache lifetime is ignored never expires (zero).
  base::Time Expires() const { return IgnoreExpiresAt ? base::Time() : ExpiresAt; }
};

struct Services {
  std::string UserID;
  std::vector<Service> Services;

  base::Time Expires() const;
  // True when some service with that identifier runs past now; the cache lifetime plays no part.
  bool ServiceIsActive(const ServiceID& id, base::Time now) const;
  bool AccountIsActive(base::Time now) const { return ServiceIsActive(kVPNService, now); }
};

struct OrgSetting {
  base::Time ExpiresAt;
  std::string Name;
  std::string Identifier;
  std::string Value;
  std::string Group;
  std::string Description;

  base::Time Expires() const { return ExpiresAt; }
};

struct OrgSettings {
  std::string UserID;
  std::vector<OrgSetting> Settings;

  base::Time Expires() const;
  // The first setting with that identifier, or an empty one.
  OrgSetting Get(std::string_view identifier) const;
};

// A threat-blocking DNS server.
struct TBServer {
  std::string Address;
  base::Time ExpiresAt;

  base::Time Expires() const { return ExpiresAt; }
};
using TBServers = std::vector<TBServer>;

// The organisation's custom DNS servers per server host name.
using ServerDNSAddresses = std::map<std::string, std::vector<std::string>>;

struct TarnWispKeypair {
  std::string Public;
  std::string Private;

  bool IsValid() const { return !Public.empty() && !Private.empty(); }
};

// One connection-history record: the server and protocol used on a network.
struct Connection {
  std::string UserID;
  core::SSID SSID;
  std::string Address;
  VPNProtocol Protocol;
  base::Time CreatedAt;
};

// A captive-portal visit; it runs while End is zero.
struct PortalVisit {
  uint64_t ID = 0;
  base::Time Start;
  base::Time End;
};

// The live connection; kept in memory only.
struct PeerInfo {
  std::string Address;
  std::string GatewayName;
  std::string GatewayID;
  VPNProtocol Protocol;
  base::IPAddr LocalAddress;
  base::IPAddr LocalAddress6;
  bool SmartAccessEnabled = false;
  std::vector<std::string> CustomDNS;
};

// The active network link.
struct NetworkStatus {
  core::SSID SSID;
  NetworkType ConnType;
  std::string Interface;
  int64_t InterfaceIndex = 0;
};

struct Status {
  core::LoginStatus LoginStatus = core::LoginStatus::kNotLoggedIn;
  core::VPNStatus VPNStatus = core::VPNStatus::kNotConnected;
  SSID WifiSSID;
  core::NetworkType NetworkType;
};

// The backend's verdict on this build's version.
struct AppVersionSummary {
  std::string UserAgent;
  AppVersionStatus Status = AppVersionStatus::kInvalid;
  Version CheckedVersion;
  Version SupportedVersion;
  base::Time ExpiresAt;
};

// Expiry of a cached list: the earliest expiry of the elements after the last one that has none.
base::Time Expires(const Gateways& gateways);
// The first server's expiry: the backend gives all of them the same one.
base::Time Expires(const TBServers& servers);

}  // namespace core

template <>
struct fmt::formatter<core::LoginStatus> : fmt::formatter<fmt::string_view> {
  auto format(core::LoginStatus s, fmt::format_context& ctx) const {
    return base::FormatText(*this, core::String(s), ctx);
  }
};
template <>
struct fmt::formatter<core::VPNStatus> : fmt::formatter<fmt::string_view> {
  auto format(core::VPNStatus s, fmt::format_context& ctx) const {
    return base::FormatText(*this, core::String(s), ctx);
  }
};
template <>
struct fmt::formatter<core::AppVersionStatus> : fmt::formatter<fmt::string_view> {
  auto format(core::AppVersionStatus s, fmt::format_context& ctx) const {
    return base::FormatText(*this, core::String(s), ctx);
  }
};
