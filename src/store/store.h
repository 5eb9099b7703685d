// The daemon's encrypted store of cached account data and of what the device itself records
// (history, portal visits, keys). One Local per daemon; it implements every store interface of
// core over one SQLCipher connection, and each operation is one transaction. Operations from
// different threads run one after another.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/store.h"
#include "log/logger.h"
#include "store/sqlite.h"

namespace store {

inline const base::Error ErrUserIDNotSet = base::NewError("user_id not set");
inline const base::Error ErrDataCorrupted = base::NewError("data is corrupted");
// No row matched a lookup that needs one.
inline const base::Error ErrRecordNotFound = base::NewError("record not found");
inline const base::Error ErrUnimplementedSetting = base::NewError("unimplemented setting given");
inline const base::Error ErrUnexpectedUserID = base::NewError("unexpected user id");
inline const base::Error ErrClosed = base::NewError("sql: database is closed");

class Tx;

// The part of a connection string that carries the key: "<path>?_key=<key>".
inline constexpr std::string_view kKeyParameter = "?_key=";

// The path and, when present, the key of a connection string.
struct ConnectionString {
  std::string path;
  std::optional<std::string> key;
};
ConnectionString ParseConnectionString(const std::string& conn);

class Local final : public core::Sessions,
                    public core::Users,
                    public core::Settings,
                    public core::GatewayStore,
                    public core::ServiceStore,
                    public core::OrgSettingStore,
                    public core::TBStore,
                    public core::DSP,
                    public core::AppVersionStore,
                    public core::TrustedNetworks,
                    public core::ConnectionStore,
                    public core::PortalVisits,
                    public core::SmartAccess,
                    public core::TarnWispKeys,
                    public core::CredentialsStore {
 public:
  Local(std::unique_ptr<Connection> conn, logging::LoggerPtr logger, const base::Clock& clock);
  ~Local() override;

  // Brings the schema up to date; part of opening.
  base::Result<void> Migrate();
  // Closes the connection; later operations fail with ErrClosed.
  base::Result<void> Close();

  // Sessions
  base::Result<void> DeleteSession(const base::Context& ctx) override;
  base::Result<core::Session> GetSession(const base::Context& ctx) override;
  base::Result<void> StoreSession(const base::Context& ctx, const core::Session& session) override;

  // Users
  base::Result<core::User> GetUserByID(const base::Context& ctx, const std::string& user) override;
  base::Result<std::vector<core::User>> GetUsers(const base::Context& ctx) override;
  base::Result<void> StoreUser(const base::Context& ctx, const core::User& user) override;

  // Settings
  base::Result<std::vector<core::UserSettings>> GetSettings(const base::Context& ctx) override;
  base::Result<core::UserSettings> GetSettingsByUser(const base::Context& ctx, const std::string& user) override;
  base::Result<void> StoreUserSetting(const base::Context& ctx, const std::string& user,
                                      const core::UserSetting& setting) override;

  // GatewayStore
  base::Result<std::vector<core::Gateway>> GetGateways(const base::Context& ctx) override;
  base::Result<std::vector<core::Gateway>> GetGatewaysByUser(const base::Context& ctx, const std::string& user,
                                                             const std::string& gateway_type,
                                                             const std::string& gateway_id) override;
  base::Result<void> StoreUserGateways(const base::Context& ctx, const std::string& user,
                                       const std::vector<core::Gateway>& gateways) override;

  // ServiceStore
  base::Result<core::Services> GetServicesByUser(const base::Context& ctx, const std::string& user) override;
  base::Result<void> StoreUserServices(const base::Context& ctx, const core::Services& services) override;

  // OrgSettingStore
  base::Result<std::vector<core::OrgSettings>> GetOrgSettings(const base::Context& ctx) override;
  base::Result<core::OrgSettings> GetOrgSettingsByUser(const base::Context& ctx, const std::string& user) override;
  base::Result<void> StoreUserOrgSettings(const base::Context& ctx, const core::OrgSettings& settings) override;

  // TBStore
  base::Result<core::TBServers> GetTBServers(const base::Context& ctx) override;
  base::Result<void> StoreTBServers(const base::Context& ctx, const core::TBServers& servers) override;

  // DSP
  base::Result<core::DSPProfile> GetDSPProfileByUser(const base::Context& ctx, const std::string& user) override;
  base::Result<std::vector<core::DSPProfile>> GetDSPProfiles(const base::Context& ctx) override;
  base::Result<void> StoreUserDSPProfile(const base::Context& ctx, const core::DSPProfile& profile) override;

  // AppVersionStore
  base::Result<std::optional<core::AppVersionSummary>> GetAppVersionSummary(const base::Context& ctx) override;
  base::Result<void> StoreAppVersionSummary(const base::Context& ctx, const core::AppVersionSummary& summary) override;

  // TrustedNetworks
  base::Result<void> DeleteUserTrustedNetwork(const base::Context& ctx, const std::string& user,
                                              const core::SSID& ssid) override;
  base::Result<std::vector<core::SSID>> GetTrustedNetworksByUser(const base::Context& ctx,
                                                                 const std::string& user) override;
  base::Result<void> StoreUserTrustedNetwork(const base::Context& ctx, const std::string& user,
                                             const core::SSID& ssid) override;
  base::Result<void> ReplaceUserTrustedNetworks(const base::Context& ctx, const std::string& user,
                                                const std::vector<core::SSID>& names) override;

  // ConnectionStore
  base::Result<std::vector<core::Connection>> GetConnectionsByUser(const base::Context& ctx, const std::string& user,
                                                                   const core::SSID& ssid) override;
  base::Result<void> StoreUserConnection(const base::Context& ctx, const core::Connection& connection) override;

  // PortalVisits
  base::Result<core::PortalVisit> CreatePortalVisit(const base::Context& ctx) override;
  base::Result<void> DeletePortalVisits(const base::Context& ctx) override;
  base::Result<std::vector<core::PortalVisit>> GetPortalVisits(const base::Context& ctx) override;
  base::Result<void> UpdatePortalVisit(const base::Context& ctx, core::PortalVisit& visit) override;

  // SmartAccess
  base::Result<void> DeleteSmartAccessFQDN(const base::Context& ctx) override;
  base::Result<std::string> GetSmartAccessFQDN(const base::Context& ctx) override;
  base::Result<void> StoreSmartAccessFQDN(const base::Context& ctx, const std::string& fqdn) override;

  // TarnWispKeys
  base::Result<core::TarnWispKeypair> GetTarnWispKeypairByUser(const base::Context& ctx,
                                                               const std::string& user) override;
  base::Result<void> StoreUserTarnWispKeypair(const base::Context& ctx, const std::string& user,
                                              const core::TarnWispKeypair& keypair) override;

  // CredentialsStore
  base::Result<core::Credentials> GetCredentialsByUser(const base::Context& ctx, const std::string& user) override;
  base::Result<void> StoreUserCredentials(const base::Context& ctx, const std::string& user,
                                          const core::Credentials& credentials) override;
  base::Result<void> DeleteCredentials(const base::Context& ctx) override;

 private:
  // Runs fn inside one transaction: committed when fn succeeds, rolled back otherwise. With
  // ctx, a done context ends the transaction before its next statement.
  template <typename Fn>
  auto Transact(const base::Context* ctx, Fn&& fn);

  std::mutex mu_;
  std::unique_ptr<Connection> conn_;
  logging::LoggerPtr logger_;
  const base::Clock& clock_;
};

// Opens the database of the connection string (creating the file when missing), brings its
// schema up to date and returns the store. A file that is not a database or does not fit the key
// gives the SQLite error with code 26, unchanged. The clock stamps rows; tests pass their own.
base::Result<std::unique_ptr<Local>> NewLocalStorage(const std::string& conn, logging::LoggerPtr logger,
                                                     const base::Clock& clock = base::SystemClock());

}  // namespace store
