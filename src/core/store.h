// Narrow views of the encrypted store. A service is given exactly the slices it needs; one store
// object implements them all, so two services handed the same object through different
// interfaces read and write the same database.
//
// Every operation runs in one transaction of its own. Operations that take a user identifier
// refuse an empty one (the store's ErrUserIDNotSet) and change nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/dsp.h"
#include "core/settings.h"
#include "core/types.h"

namespace core {

// The one login session.
class Sessions {
 public:
  virtual ~Sessions() = default;
  virtual base::Result<void> DeleteSession(const base::Context& ctx) = 0;
  // ErrNoAuthToken when no session is stored.
  virtual base::Result<Session> GetSession(const base::Context& ctx) = 0;
  virtual base::Result<void> StoreSession(const base::Context& ctx, const Session& session) = 0;
};

class Users {
 public:
  virtual ~Users() = default;
  virtual base::Result<User> GetUserByID(const base::Context& ctx, const std::string& user) = 0;
  virtual base::Result<std::vector<User>> GetUsers(const base::Context& ctx) = 0;
  virtual base::Result<void> StoreUser(const base::Context& ctx, const User& user) = 0;
};

// User settings, one value per key. Trusted networks live in TrustedNetworks, so
// StoreUserSetting refuses a TrustedNetworksSetting.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual base::Result<std::vector<UserSettings>> GetSettings(const base::Context& ctx) = 0;
  virtual base::Result<UserSettings> GetSettingsByUser(const base::Context& ctx, const std::string& user) = 0;
  virtual base::Result<void> StoreUserSetting(const base::Context& ctx, const std::string& user,
                                              const UserSetting& setting) = 0;
};

// Gateways with their servers.
class GatewayStore {
 public:
  virtual ~GatewayStore() = default;
  virtual base::Result<std::vector<Gateway>> GetGateways(const base::Context& ctx) = 0;
  // An empty gateway type or identifier does not filter.
  virtual base::Result<std::vector<Gateway>> GetGatewaysByUser(const base::Context& ctx, const std::string& user,
                                                               const std::string& gateway_type,
                                                               const std::string& gateway_id) = 0;
  virtual base::Result<void> StoreUserGateways(const base::Context& ctx, const std::string& user,
                                               const std::vector<Gateway>& gateways) = 0;
};

class ServiceStore {
 public:
  virtual ~ServiceStore() = default;
  virtual base::Result<Services> GetServicesByUser(const base::Context& ctx, const std::string& user) = 0;
  virtual base::Result<void> StoreUserServices(const base::Context& ctx, const Services& services) = 0;
};

class OrgSettingStore {
 public:
  virtual ~OrgSettingStore() = default;
  virtual base::Result<std::vector<OrgSettings>> GetOrgSettings(const base::Context& ctx) = 0;
  virtual base::Result<OrgSettings> GetOrgSettingsByUser(const base::Context& ctx, const std::string& user) = 0;
  virtual base::Result<void> StoreUserOrgSettings(const base::Context& ctx, const OrgSettings& settings) = 0;
};

// Threat-blocking DNS servers.
class TBStore {
 public:
  virtual ~TBStore() = default;
  virtual base::Result<TBServers> GetTBServers(const base::Context& ctx) = 0;
  virtual base::Result<void> StoreTBServers(const base::Context& ctx, const TBServers& servers) = 0;
};

// Device posture profiles.
class DSP {
 public:
  virtual ~DSP() = default;
  // ErrDSPProfileNotFound when none is stored for the user.
  virtual base::Result<DSPProfile> GetDSPProfileByUser(const base::Context& ctx, const std::string& user) = 0;
  virtual base::Result<std::vector<DSPProfile>> GetDSPProfiles(const base::Context& ctx) = 0;
  virtual base::Result<void> StoreUserDSPProfile(const base::Context& ctx, const DSPProfile& profile) = 0;
};

// The one app-version verdict.
class AppVersionStore {
 public:
  virtual ~AppVersionStore() = default;
  // No summary (and no error) when none is stored.
  virtual base::Result<std::optional<AppVersionSummary>> GetAppVersionSummary(const base::Context& ctx) = 0;
  virtual base::Result<void> StoreAppVersionSummary(const base::Context& ctx, const AppVersionSummary& summary) = 0;
};

// Trusted Wi-Fi networks per user.
class TrustedNetworks {
 public:
  virtual ~TrustedNetworks() = default;
  virtual base::Result<void> DeleteUserTrustedNetwork(const base::Context& ctx, const std::string& user,
                                                      const SSID& ssid) = 0;
  virtual base::Result<std::vector<SSID>> GetTrustedNetworksByUser(const base::Context& ctx,
                                                                   const std::string& user) = 0;
  virtual base::Result<void> StoreUserTrustedNetwork(const base::Context& ctx, const std::string& user,
                                                     const SSID& ssid) = 0;
  // The user's whole list becomes names, in one transaction: on failure the old list stays. A
  // name given twice is kept once, at its last place.
  virtual base::Result<void> ReplaceUserTrustedNetworks(const base::Context& ctx, const std::string& user,
                                                        const std::vector<SSID>& names) = 0;
};

// Connection history per user and network.
class ConnectionStore {
 public:
  virtual ~ConnectionStore() = default;
  virtual base::Result<std::vector<Connection>> GetConnectionsByUser(const base::Context& ctx, const std::string& user,
                                                                     const SSID& ssid) = 0;
  virtual base::Result<void> StoreUserConnection(const base::Context& ctx, const Connection& connection) = 0;
};

// Captive-portal visits of the kill switch.
class PortalVisits {
 public:
  virtual ~PortalVisits() = default;
  virtual base::Result<PortalVisit> CreatePortalVisit(const base::Context& ctx) = 0;
  virtual base::Result<void> DeletePortalVisits(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<PortalVisit>> GetPortalVisits(const base::Context& ctx) = 0;
  // Saves the visit's times; on success the caller's visit holds them as stored (in UTC).
  virtual base::Result<void> UpdatePortalVisit(const base::Context& ctx, PortalVisit& visit) = 0;
};

// The one fully qualified name registered for smart remote access.
class SmartAccess {
 public:
  virtual ~SmartAccess() = default;
  virtual base::Result<void> DeleteSmartAccessFQDN(const base::Context& ctx) = 0;
  virtual base::Result<std::string> GetSmartAccessFQDN(const base::Context& ctx) = 0;
  virtual base::Result<void> StoreSmartAccessFQDN(const base::Context& ctx, const std::string& fqdn) = 0;
};

// The VPN service credentials, kept so that a daemon started while the backend is out of reach
// can still connect. At most one user's are kept: storing replaces whatever was there.
class CredentialsStore {
 public:
  virtual ~CredentialsStore() = default;
  // The zero Credentials (and no error) when none are stored for the user.
  virtual base::Result<Credentials> GetCredentialsByUser(const base::Context& ctx, const std::string& user) = 0;
  virtual base::Result<void> StoreUserCredentials(const base::Context& ctx, const std::string& user,
                                                  const Credentials& credentials) = 0;
  // Removes every user's.
  virtual base::Result<void> DeleteCredentials(const base::Context& ctx) = 0;
};

// The user's tunnel key pair.
class TarnWispKeys {
 public:
  virtual ~TarnWispKeys() = default;
  // ErrNoTarnWispKey when none is stored for the user.
  virtual base::Result<TarnWispKeypair> GetTarnWispKeypairByUser(const base::Context& ctx, const std::string& user) = 0;
  virtual base::Result<void> StoreUserTarnWispKeypair(const base::Context& ctx, const std::string& user,
                                                      const TarnWispKeypair& keypair) = 0;
};

}  // namespace core
