// The daemon's read-through cache of backend data: the current user, the user's services, the VPN
// service credentials, the public-IP insights, the organisation settings, the gateways (with the
// custom DNS servers of private gateways' servers) and the threat-blocking DNS servers.
//
// The cache keeps no copies of its own: the user, the credentials and the insights live in the
// shared State, the rest in the store. The credentials are kept in the store too: a daemon that
// starts while the backend is out of reach connects with the stored copy while it has not expired. An unforced Fetch answers from there while the copy has
// not expired; otherwise, and always when forced, it fetches from the backend, writes the answer
// back and returns it. Concurrent Fetches of one resource share one backend call.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "api/client/server/server.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/api.h"
#include "core/data/state.h"
#include "renew/shared_calls.h"
#include "core/services.h"
#include "core/store.h"
#include "event/event.h"
#include "log/logger.h"

namespace renew {

// Shared-call keys of the resources that belong to no user.
inline const std::string kUserKey = "user";
inline const std::string kTBServersKey = "tb_servers";
// The key of a per-user resource: the user identifier, "|" and the resource word ("services",
// "vpn_credentials", "ip_insights", "org_settings", "gateways").
std::string UserKey(const std::string& user, const std::string& word);

// How long OnDataUpdate lets a resource rest after a fetch began (credentials: a day).
inline constexpr base::Duration kUpdateInterval = std::chrono::hours(1);
inline constexpr base::Duration kCredentialsUpdateInterval = std::chrono::hours(24);
// Each AfterLogin step gets this long.
inline constexpr base::Duration kAfterLoginTimeout = std::chrono::seconds(60);
// The gateway and custom-DNS calls are repeated after waits of 10 s, 20 s and 40 s; a wait of a
// minute or more is not taken.
inline constexpr base::Duration kGatewayFirstWait = std::chrono::seconds(10);
inline constexpr base::Duration kGatewayWaitLimit = std::chrono::seconds(60);
// How long a connection pass's unforced fetch of a stored resource whose copy has expired waits
// for the backend before the stored copy, however old, is the answer.
inline constexpr base::Duration kStoredCopyWait = std::chrono::seconds(10);
// Insights that moved at most this far keep their old coordinates.
inline constexpr float kInsightsMoveKm = 500;

struct Dependencies {
  core::AppSessions& sessions;  // PopulateContext only
  core::data::State& state;
  event::Interface& events;
  logging::LoggerPtr logger;  // component "renew"
  core::Users& user_store;
  core::ServiceStore& user_service_store;
  core::UserApi& user_api;
  core::IPInsightsApi& ip_insights_api;
  core::OrgSettingStore& org_setting_store;
  core::OrgSettingApi& org_setting_api;
  core::GatewayStore& gateway_store;
  api::client::server::BundleManager& gateway_api;
  core::CustomDNSApi& custom_dns_api;
  core::TBStore& tb_store;
  core::TBApi& tb_api;
  base::Clock& clock;
  // The credentials kept across restarts; none: in the State only.
  core::CredentialsStore* credentials_store = nullptr;
};

class Service final : public core::RenewService {
 public:
  explicit Service(Dependencies deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Unforced FetchUser and FetchUserServices, then the other five forced; each with a context of
  // its own that ends after kAfterLoginTimeout. Failures are logged and the next step runs.
  void AfterLogin() override;
  base::Result<core::Gateways> FetchGateways(const base::Context& ctx, core::FetchOptions opts) override;
  base::Result<core::IPInsights> FetchIPInsights(const base::Context& ctx, core::FetchOptions opts) override;
  base::Result<core::OrgSettings> FetchOrgSettings(const base::Context& ctx, core::FetchOptions opts) override;
  base::Result<core::TBServers> FetchTBServers(const base::Context& ctx, core::FetchOptions opts) override;
  // Needs no login: the session service checks a fresh session with it.
  base::Result<core::User> FetchUser(const base::Context& ctx, core::FetchOptions opts) override;
  base::Result<core::Credentials> FetchUserCredentials(const base::Context& ctx, core::FetchOptions opts) override;
  base::Result<core::Services> FetchUserServices(const base::Context& ctx, core::FetchOptions opts) override;
  // Forces every resource whose last fetch began more than kUpdateInterval ago (credentials:
  // kCredentialsUpdateInterval), in a fixed order, one after another.
  void OnDataUpdate(const base::Context& ctx) override;

  // Callers waiting on the shared call of a key; BlockUntilWaiting waits (at most limit) until
  // there are n of them. For tests that hold a call in flight.
  size_t Waiting(const std::string& key) const { return calls_.Waiting(key); }
  bool BlockUntilWaiting(const std::string& key, size_t n, base::Duration limit = std::chrono::seconds(10)) const {
    return calls_.BlockUntilWaiting(key, n, limit);
  }

 private:
  enum Resource { kUser, kServices, kCredentials, kInsights, kOrgSettings, kGateways, kTBServers, kResources };

  // The State user's identifier when logged in with one; core::ErrNoAuthToken otherwise.
  base::Result<std::string> CurrentUserID() const;
  void MarkUpdate(Resource r);
  base::Time LastUpdate(Resource r) const;
  base::Result<base::Context> Authenticated(const base::Context& ctx);
  void LogStoreError(const std::string& resource, const base::Error& err) const;

  // The inner fetches; user is the CurrentUserID of a per-user resource, empty otherwise.
  template <typename T>
  using DoFetch = base::Result<T> (Service::*)(const base::Context&, core::FetchOptions, const std::string& user);
  // Checks the resource's precondition (a login; a user for a per-user resource), then joins or
  // starts the shared call of its key, which keeps the context and options of the caller that
  // started it. The one place a fetch's call key is made: a pass's fetch (opts.pass) is a call of
  // its own and never joins anyone else's.
  template <typename T>
  base::Result<T> Shared(const base::Context& ctx, Resource r, core::FetchOptions opts, DoFetch<T> fetch);

  base::Result<core::User> DoFetchUser(const base::Context& ctx, core::FetchOptions opts, const std::string& user);
  base::Result<core::Services> DoFetchUserServices(const base::Context& ctx, core::FetchOptions opts,
                                                   const std::string& user);
  base::Result<core::Credentials> DoFetchUserCredentials(const base::Context& ctx, core::FetchOptions opts,
                                                         const std::string& user);
  base::Result<core::IPInsights> DoFetchIPInsights(const base::Context& ctx, core::FetchOptions opts,
                                                   const std::string& user);
  base::Result<core::OrgSettings> DoFetchOrgSettings(const base::Context& ctx, core::FetchOptions opts,
                                                     const std::string& user);
  base::Result<core::Gateways> DoFetchGateways(const base::Context& ctx, core::FetchOptions opts,
                                               const std::string& user);
  base::Result<core::Gateways> FetchGatewaysFromApi(const base::Context& ctx);
  base::Result<core::TBServers> DoFetchTBServers(const base::Context& ctx, core::FetchOptions opts,
                                                 const std::string& user);
  // fetch asks the backend. For a connection pass's fetch (opts.pass) with a stored copy (an
  // unforced fetch found it expired), the backend gets kStoredCopyWait; when it does not answer in
  // time or fails without refusing, the stored copy is the answer: a backend outage must not hold
  // a connection up for the minutes the clients' repeated calls take, nor fail it while the store
  // holds what it needs.
  template <typename T>
  base::Result<T> OrStored(const base::Context& ctx, core::FetchOptions opts, const char* resource,
                           std::optional<T> stored, const std::function<base::Result<T>(const base::Context&)>& fetch);

  Dependencies d_;
  mutable std::mutex last_update_mu_;
  base::Time last_update_[kResources];
  SharedCalls calls_;  // last: its destructor waits for the calls in flight
};

// The insights to keep when fresh ones arrive (old = the State's copy).
core::IPInsights MergeInsights(const core::IPInsights& old, const core::IPInsights& fresh, core::VPNStatus vpn_status);

// Sets the custom DNS of every server of a gateway of type "private" whose host name has an
// entry; other servers keep theirs.
void ApplyCustomDNS(core::Gateways& gateways, const core::ServerDNSAddresses& dns);

}  // namespace renew
