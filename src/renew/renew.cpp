#include "renew/renew.h"

#include <thread>
#include <utility>

#include "api/auth/auth.h"
#include "api/client/common/common.h"
#include "core/data/distance.h"
#include "core/errors.h"
#include "httputil/middleware/ratelimit.h"

namespace renew {
namespace {

// "resource" field of the log lines, by resource.
constexpr const char* kResourceNames[] = {"user",         "user_services", "user_credentials", "ip_insights",
                                          "org_settings", "gateways",      "tb_servers"};

// Shared-call key words of the per-user resources, by resource (none: the resource belongs to no
// user and has a fixed key).
constexpr const char* kUserWords[] = {nullptr,    "services", "vpn_credentials", "ip_insights", "org_settings",
                                      "gateways", nullptr};

// A connection pass that fetched for itself must be able to tell its own fetch's change from
// anyone else's (a push notification's, a periodic refresh's).
core::FetchPayload FetchedFor(core::FetchOptions opts) { return core::FetchPayload{.Origin = opts.pass}; }

}  // namespace

std::string UserKey(const std::string& user, const std::string& word) { return user + "|" + word; }

core::IPInsights MergeInsights(const core::IPInsights& old, const core::IPInsights& fresh, core::VPNStatus vpn_status) {
  // Behind the tunnel (or a backend-marked protected address) the backend sees the server, not
  // the device: only the lifetime is taken over.
  if (vpn_status == core::VPNStatus::kConnected || fresh.Protected) {
    core::IPInsights kept = old;
    kept.ExpiresAt = fresh.ExpiresAt;
    return kept;
  }
  if (old.Location.Lat == 0 && old.Location.Lon == 0) return fresh;
  float km = core::data::Distance(old.Location.Lat, old.Location.Lon, fresh.Location.Lat, fresh.Location.Lon);
  if (km > kInsightsMoveKm) return fresh;
  core::IPInsights merged = fresh;
  merged.Location.Lat = old.Location.Lat;
  merged.Location.Lon = old.Location.Lon;
  return merged;
}

void ApplyCustomDNS(core::Gateways& gateways, const core::ServerDNSAddresses& dns) {
  for (auto& g : gateways) {
    if (g.Type != core::kGatewayPrivate) continue;
    for (auto& s : g.Servers) {
      auto it = dns.find(s.Hostname);
      if (it != dns.end()) s.CustomDNS = it->second;
    }
  }
}

Service::Service(Dependencies deps) : d_(std::move(deps)) {}

base::Result<std::string> Service::CurrentUserID() const {
  if (d_.state.LoginStatus() != core::LoginStatus::kLoggedIn) return base::Fail(core::ErrNoAuthToken);
  std::string id = d_.state.User().Identifier;
  if (id.empty()) return base::Fail(core::ErrNoAuthToken);
  return id;
}

void Service::MarkUpdate(Resource r) {
  std::lock_guard lk(last_update_mu_);
  last_update_[r] = d_.clock.Now();
}

base::Time Service::LastUpdate(Resource r) const {
  std::lock_guard lk(last_update_mu_);
  return last_update_[r];
}

base::Result<base::Context> Service::Authenticated(const base::Context& ctx) {
  return d_.sessions.PopulateContext(ctx);
}

void Service::LogStoreError(const std::string& resource, const base::Error& err) const {
  d_.logger->WithField("procedure", "store")->WithField("resource", resource)->Error(err);
}

template <typename T>
base::Result<T> Service::Shared(const base::Context& ctx, Resource r, core::FetchOptions opts, DoFetch<T> fetch) {
  std::string user;
  std::string key;
  if (r == kUser) {
    key = kUserKey;
  } else if (r == kTBServers) {
    if (d_.state.LoginStatus() != core::LoginStatus::kLoggedIn) return base::Fail(core::ErrNoAuthToken);
    key = kTBServersKey;
  } else {
    auto id = CurrentUserID();
    if (!id) return base::Fail(id.error());
    user = std::move(*id);
    key = UserKey(user, kUserWords[r]);
  }
  // A connection pass's fetch is a call of its own: the call keeps the options of the caller that
  // started it, and with them whether the stored copy may serve when the backend fails and whose
  // fetch a change it finds is. A pass that joined the data update's forced fetch during an
  // outage waited through its repeated calls and got the backend's failure, which ended the
  // pass's connection loop.
  if (opts.pass != 0) key += "|pass " + std::to_string(opts.pass);
  return calls_.Do<T>(ctx, key,
                      [this, ctx, opts, user = std::move(user), fetch] { return (this->*fetch)(ctx, opts, user); });
}

base::Result<core::Gateways> Service::FetchGateways(const base::Context& ctx, core::FetchOptions opts) {
  return Shared<core::Gateways>(ctx, kGateways, opts, &Service::DoFetchGateways);
}

base::Result<core::IPInsights> Service::FetchIPInsights(const base::Context& ctx, core::FetchOptions opts) {
  return Shared<core::IPInsights>(ctx, kInsights, opts, &Service::DoFetchIPInsights);
}

base::Result<core::OrgSettings> Service::FetchOrgSettings(const base::Context& ctx, core::FetchOptions opts) {
  return Shared<core::OrgSettings>(ctx, kOrgSettings, opts, &Service::DoFetchOrgSettings);
}

base::Result<core::TBServers> Service::FetchTBServers(const base::Context& ctx, core::FetchOptions opts) {
  return Shared<core::TBServers>(ctx, kTBServers, opts, &Service::DoFetchTBServers);
}

base::Result<core::User> Service::FetchUser(const base::Context& ctx, core::FetchOptions opts) {
  return Shared<core::User>(ctx, kUser, opts, &Service::DoFetchUser);
}

base::Result<core::Credentials> Service::FetchUserCredentials(const base::Context& ctx, core::FetchOptions opts) {
  return Shared<core::Credentials>(ctx, kCredentials, opts, &Service::DoFetchUserCredentials);
}

base::Result<core::Services> Service::FetchUserServices(const base::Context& ctx, core::FetchOptions opts) {
  return Shared<core::Services>(ctx, kServices, opts, &Service::DoFetchUserServices);
}

// The inner fetches: the cached copy while fresh (unforced only), else the backend. The
// last-update time moves before the backend call, so a failed call counts as an update too.

base::Result<core::User> Service::DoFetchUser(const base::Context& ctx, core::FetchOptions opts, const std::string&) {
  if (!opts.force) {
    core::User cached = d_.state.User();
    if (cached.ExpiresAt.After(d_.clock.Now())) return cached;
  }
  MarkUpdate(kUser);
  base::Context c = ctx;
  // The session check calls with the tokens it is checking; anyone else gets the stored ones.
  if (!ctx.Value<std::string>(api::auth::KeyAccessToken)) {
    auto populated = Authenticated(ctx);
    if (!populated) return base::Fail(populated.error());
    c = *populated;
  }
  auto user = d_.user_api.GetCurrentUser(c);
  if (!user) return base::Fail(user.error());
  d_.state.SetUser(*user);
  if (auto r = d_.user_store.StoreUser(c, *user); !r) LogStoreError("user", r.error());
  return *user;
}

base::Result<core::Services> Service::DoFetchUserServices(const base::Context& ctx, core::FetchOptions opts,
                                                          const std::string& user) {
  if (!opts.force) {
    auto cached = d_.user_service_store.GetServicesByUser(ctx, user);
    if (!cached) return base::Fail(cached.error());
    if (cached->Expires().After(d_.clock.Now())) return cached;
  }
  MarkUpdate(kServices);
  auto c = Authenticated(ctx);
  if (!c) return base::Fail(c.error());
  auto services = d_.user_api.GetServices(*c);
  if (!services) return base::Fail(services.error());
  if (auto r = d_.user_service_store.StoreUserServices(*c, *services); !r) LogStoreError("user_services", r.error());
  return services;
}

base::Result<core::Credentials> Service::DoFetchUserCredentials(const base::Context& ctx, core::FetchOptions opts,
                                                                const std::string& user) {
  core::Credentials old = d_.state.Credentials();
  // A daemon just started has only the stored copy; it is also what a refresh is compared with.
  const bool in_state = !old.Username.empty() || !old.Password.empty();
  if (!in_state && d_.credentials_store != nullptr) {
    if (auto stored = d_.credentials_store->GetCredentialsByUser(ctx, user); stored) {
      old = std::move(*stored);
    } else {
      LogStoreError("user_credentials", stored.error());
    }
  }
  if (!opts.force && old.ExpiresAt.After(d_.clock.Now())) {
    if (!in_state) d_.state.SetCredentials(old);
    return old;
  }
  MarkUpdate(kCredentials);
  auto c = Authenticated(ctx);
  if (!c) return base::Fail(c.error());
  auto fresh = d_.user_api.GetCredentials(*c);
  if (!fresh) return base::Fail(fresh.error());
  d_.state.SetCredentials(*fresh);
  if (d_.credentials_store != nullptr) {
    if (auto r = d_.credentials_store->StoreUserCredentials(*c, user, *fresh); !r) {
      LogStoreError("user_credentials", r.error());
    }
  }
  // Listeners reconnect on this event: a refresh that changed nothing must not tear down a
  // working tunnel. The lifetime always changes, so only the user name and password count.
  if (fresh->Username != old.Username || fresh->Password != old.Password) {
    d_.events.Emit(event::kCredentialsUpdated, {FetchedFor(opts)});
  }
  return fresh;
}

base::Result<core::IPInsights> Service::DoFetchIPInsights(const base::Context& ctx, core::FetchOptions opts,
                                                          const std::string&) {
  core::IPInsights old = d_.state.Insights();
  if (!opts.force && old.ExpiresAt.After(d_.clock.Now())) return old;
  MarkUpdate(kInsights);
  auto c = Authenticated(ctx);
  if (!c) return base::Fail(c.error());
  auto fresh = d_.ip_insights_api.GetIPInsights(*c);
  if (!fresh) return base::Fail(fresh.error());
  core::IPInsights merged = MergeInsights(d_.state.Insights(), *fresh, d_.state.VPNStatus());
  d_.state.SetInsights(merged);
  return merged;
}

template <typename T>
base::Result<T> Service::OrStored(const base::Context& ctx, core::FetchOptions opts, const char* resource,
                                  std::optional<T> stored,
                                  const std::function<base::Result<T>(const base::Context&)>& fetch) {
  // Only a connection on its way is served so; everyone else learns that the backend failed.
  if (!stored || opts.pass == 0) return fetch(ctx);
  auto [bounded, cancel] = base::WithCancel(ctx);
  auto deadline = d_.clock.AfterFunc(kStoredCopyWait, cancel);
  auto fresh = fetch(bounded);
  if (deadline) deadline->Stop();
  cancel();
  if (fresh || ctx.Done() || api::client::common::IsRefusal(fresh.error())) return fresh;
  auto log = d_.logger->WithField("procedure", "update")->WithField("resource", resource);
  if (httputil::middleware::NotSentForTheRateLimit(fresh.error())) {
    log->Infof(logging::kWarn,
               "backend not asked: the request was not sent in time because of the rate limit, the stored copy "
               "serves: {}",
               fresh.error().Text());
  } else {
    log->Infof(logging::kWarn, "backend unreachable, the stored copy serves: {}", fresh.error().Text());
  }
  return std::move(*stored);
}

base::Result<core::OrgSettings> Service::DoFetchOrgSettings(const base::Context& ctx, core::FetchOptions opts,
                                                            const std::string& user) {
  std::optional<core::OrgSettings> stored;
  if (!opts.force) {
    auto cached = d_.org_setting_store.GetOrgSettingsByUser(ctx, user);
    if (!cached) return base::Fail(cached.error());
    if (cached->Expires().After(d_.clock.Now())) return cached;
    stored = std::move(*cached);
  }
  MarkUpdate(kOrgSettings);
  return OrStored<core::OrgSettings>(ctx, opts, "org_settings", std::move(stored),
                                     [&](const base::Context& call) -> base::Result<core::OrgSettings> {
                                       auto c = Authenticated(call);
                                       if (!c) return base::Fail(c.error());
                                       auto settings = d_.org_setting_api.GetOrgSettingsByUser(*c, user);
                                       if (!settings) return base::Fail(settings.error());
                                       if (auto r = d_.org_setting_store.StoreUserOrgSettings(*c, *settings); !r) {
                                         LogStoreError("org_settings", r.error());
                                       }
                                       return settings;
                                     });
}

base::Result<core::Gateways> Service::DoFetchGateways(const base::Context& ctx, core::FetchOptions opts,
                                                      const std::string& user) {
  std::optional<core::Gateways> stored;
  if (!opts.force) {
    auto cached = d_.gateway_store.GetGatewaysByUser(ctx, user, "", "");
    if (!cached) return base::Fail(cached.error());
    if (core::Expires(*cached).After(d_.clock.Now())) return cached;
    // No gateways stored is nothing to connect with.
    if (!cached->empty()) stored = std::move(*cached);
  }
  MarkUpdate(kGateways);
  return OrStored<core::Gateways>(ctx, opts, "gateways", std::move(stored),
                                  [&](const base::Context& call) -> base::Result<core::Gateways> {
                                    auto gateways = FetchGatewaysFromApi(call);
                                    if (!gateways) return base::Fail(gateways.error());
                                    if (auto r = d_.gateway_store.StoreUserGateways(call, user, *gateways); !r) {
                                      LogStoreError("gateways", r.error());
                                    } else {
                                      d_.events.Emit(event::kGatewaysUpdated, {FetchedFor(opts)});
                                    }
                                    return gateways;
                                  });
}

base::Result<core::Gateways> Service::FetchGatewaysFromApi(const base::Context& ctx) {
  auto c = Authenticated(ctx);
  if (!c) return base::Fail(c.error());

  // Repeats one call after waits of 10 s, 20 s and 40 s; the last wait is taken even though no
  // call follows it. A context that ends stops the task at once.
  auto repeat = [this, &c](auto call) {
    base::Error last;
    for (base::Duration w = kGatewayFirstWait; w < kGatewayWaitLimit && !c->Done(); w *= 2) {
      base::Error err = call();
      if (!err) return base::Error();
      last = err;
      d_.logger->Error(err);
      if (!d_.clock.Sleep(*c, w)) break;
    }
    return last;
  };

  core::Gateways gateways;
  core::ServerDNSAddresses dns;
  base::Error gateways_err, dns_err;
  // Each task writes only its own two variables; both are read once both tasks have ended.
  std::thread dns_task([&] {
    dns_err = repeat([&] {
      auto r = d_.custom_dns_api.GetCustomDNS(*c);
      if (!r) return r.error();
      dns = std::move(*r);
      return base::Error();
    });
  });
  gateways_err = repeat([&] {
    auto r = d_.gateway_api.GetGateways(*c);
    if (!r) return r.error();
    gateways = std::move(*r);
    return base::Error();
  });
  dns_task.join();

  if (c->Done()) return base::Fail(c->Err());
  if (gateways_err) return base::Fail(gateways_err);
  if (dns_err) {
    d_.logger->WithField("procedure", "update")
        ->WithField("resource", "gateways")
        ->Infof(logging::kWarn, "giving up on custom DNS: {}", dns_err.Text());
    return gateways;
  }
  ApplyCustomDNS(gateways, dns);
  return gateways;
}

base::Result<core::TBServers> Service::DoFetchTBServers(const base::Context& ctx, core::FetchOptions opts,
                                                        const std::string&) {
  std::optional<core::TBServers> stored;
  if (!opts.force) {
    auto cached = d_.tb_store.GetTBServers(ctx);
    if (!cached) return base::Fail(cached.error());
    if (!cached->empty() && core::Expires(*cached).After(d_.clock.Now())) return cached;
    stored = std::move(*cached);
  }
  MarkUpdate(kTBServers);
  return OrStored<core::TBServers>(ctx, opts, "tb_servers", std::move(stored),
                                   [&](const base::Context& call) -> base::Result<core::TBServers> {
                                     auto c = Authenticated(call);
                                     if (!c) return base::Fail(c.error());
                                     auto servers = d_.tb_api.GetTBServers(*c);
                                     if (!servers) return base::Fail(servers.error());
                                     if (auto r = d_.tb_store.StoreTBServers(*c, *servers); !r) {
                                       LogStoreError("tb_servers", r.error());
                                     }
                                     return servers;
                                   });
}

namespace {

template <typename T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

}  // namespace

void Service::OnDataUpdate(const base::Context& ctx) {
  struct Step {
    Resource resource;
    base::Duration interval;
    std::function<base::Error()> fetch;
  };
  const Step steps[] = {
      {kUser, kUpdateInterval, [&] { return ErrorOf(FetchUser(ctx, {.force = true})); }},
      {kServices, kUpdateInterval, [&] { return ErrorOf(FetchUserServices(ctx, {.force = true})); }},
      {kCredentials, kCredentialsUpdateInterval, [&] { return ErrorOf(FetchUserCredentials(ctx, {.force = true})); }},
      {kInsights, kUpdateInterval, [&] { return ErrorOf(FetchIPInsights(ctx, {.force = true})); }},
      {kOrgSettings, kUpdateInterval, [&] { return ErrorOf(FetchOrgSettings(ctx, {.force = true})); }},
      {kGateways, kUpdateInterval, [&] { return ErrorOf(FetchGateways(ctx, {.force = true})); }},
      {kTBServers, kUpdateInterval, [&] { return ErrorOf(FetchTBServers(ctx, {.force = true})); }},
  };
  for (const auto& s : steps) {
    if (d_.clock.Since(LastUpdate(s.resource)) <= s.interval) continue;
    base::Error err = s.fetch();
    // Once the pass has been called off, its failures say nothing about the backend.
    if (err && !ctx.Done()) {
      d_.logger->WithField("procedure", "on_data_update")
          ->WithField("resource", kResourceNames[s.resource])
          ->Error(err);
    }
  }
}

void Service::AfterLogin() {
  struct Step {
    Resource resource;
    std::function<base::Error(const base::Context&)> fetch;
  };
  const Step steps[] = {
      {kUser, [&](const base::Context& c) { return ErrorOf(FetchUser(c, {})); }},
      {kServices, [&](const base::Context& c) { return ErrorOf(FetchUserServices(c, {})); }},
      {kCredentials, [&](const base::Context& c) { return ErrorOf(FetchUserCredentials(c, {.force = true})); }},
      {kInsights, [&](const base::Context& c) { return ErrorOf(FetchIPInsights(c, {.force = true})); }},
      {kOrgSettings, [&](const base::Context& c) { return ErrorOf(FetchOrgSettings(c, {.force = true})); }},
      {kGateways, [&](const base::Context& c) { return ErrorOf(FetchGateways(c, {.force = true})); }},
      {kTBServers, [&](const base::Context& c) { return ErrorOf(FetchTBServers(c, {.force = true})); }},
  };
  for (const auto& s : steps) {
    // The deadline runs on the service's clock, so it follows the same time as the waits inside.
    auto [c, cancel] = base::WithCancel(base::Background());
    auto deadline = d_.clock.AfterFunc(kAfterLoginTimeout, cancel);
    base::Error err = s.fetch(c);
    if (deadline) deadline->Stop();
    cancel();
    if (err) {
      d_.logger->WithField("procedure", "after_login")->WithField("resource", kResourceNames[s.resource])->Error(err);
    }
  }
}

}  // namespace renew
