/*
 * Builds a working service stack for tests around a fake backend and supplies the canned answers,
 * sessions and request queries that tests need. The constructor opens the store, registers an
 * answer for each account resource, points the clients at the backend's URL and then builds the
 * session service and the renewal cache on the same store, state, bus and clock. Tests usually
 * seed a session through the login helper, run the services, and then read back what the backend
 * received. The two services refer to each other, which fixes the order in which they are built
 * and torn down.
 */
#include "testing/servicestack/servicestack.h"

#include <fmt/format.h>

#include "errmap/errmap.h"
#include "testing/apiclient/apiclient.h"

namespace testing::servicestack {
namespace {

namespace fb = testing::fakebackend;

// The backend's own clock never matters: only the distance between its two headers does.
const base::Time kBackendNow = base::Time::FromUnix(1704103200);  // 2024-01-01 10:00:00 UTC

// One shared gateway (server de1.example) and one private one (server hq.example).
constexpr const char* kTree = R"([
  {"id": 1, "identifier": "shared", "bundles": [{"id": 2, "identifier": "countries", "bundles": [
    {"id": 3, "identifier": "de", "name": "Germany", "technologies": [
      {"identifier": "tarnwisp", "ips": [{"address": "203.0.113.1", "hostname": "de1.example"}]}]}]}]},
  {"id": 20, "identifier": "org", "bundles": [{"id": 22, "identifier": "private", "bundles": [
    {"id": 23, "identifier": "hq", "name": "HQ", "technologies": [
      {"identifier": "openvpn_tcp", "ips": [{"address": "192.0.2.7", "hostname": "hq.example"}]}]}]}]}
])";

std::string Stamp(base::Time t) { return testing::apiclient::HTTPDate(t); }

}  // namespace

std::vector<std::pair<std::string, std::string>> HourHeaders() {
  return {{"Date", Stamp(kBackendNow)}, {"Expires", Stamp(kBackendNow.Add(std::chrono::hours(1)))}};
}

fb::Reply Hour(std::string body) { return fb::Json(200, std::move(body), HourHeaders()); }

// Both expiries are counted from the same instant that goes out as Date. With token "t2", an
// access life of one hour and a renew life of 24 hours, the body holds "t2" and "t2-renew",
// expiring at 11:00 on 1 January and 10:00 on 2 January 2024. The token enters the JSON unescaped,
// so it must hold no quotes or backslashes.
fb::Reply RenewReply(const std::string& token, base::Duration access, base::Duration renew) {
  std::string body =
      fmt::format(R"({{"token": "{}", "renew_token": "{}-renew", "expires_at": "{}", "renew_expires_at": "{}"}})",
                  token, token, Stamp(kBackendNow.Add(access)), Stamp(kBackendNow.Add(renew)));
  return fb::Json(200, body, {{"Date", Stamp(kBackendNow)}});
}

Stack::Stack() {
  auto opened =
      store::NewLocalStorage(dir.File("stack.db") + std::string(store::kKeyParameter) + "k", logging::Nop(), clock);
  // A constructor that throws never reaches the destructor's body, so this check comes before
  // either service exists.
  if (!opened) throw std::runtime_error(opened.error().Text());
  store = std::move(*opened);

  server.Reply("GET", kUserPath, Hour(R"({"identifier": "user-1", "name": "Ann"})"));
  server.Reply("GET", kServicesPath,
               Hour(R"([{"expires_at": "Tue, 01 Jan 2030 00:00:00 GMT", "service": {"identifier": "vpn"}}])"));
  server.Reply("GET", kCredentialsPath, Hour(R"({"username": "u", "password": "p"})"));
  server.Reply("GET", kInsightsPath, Hour(R"({"ip": "192.0.2.1", "country": "DE"})"));
  server.Reply("GET", kSettingsPath, Hour(R"([{"identifier": "kill_switch", "type": "bool", "value": true}])"));
  server.Reply("GET", kBundlesPath, Hour(kTree));
  // Custom DNS for a server of each gateway: only the private one's may be taken.
  server.Reply("GET", kCustomDNSPath, Hour(R"([{"hostname": "hq.example", "custom_dns": "10.1.1.1, 10.1.1.2"},
                                              {"hostname": "de1.example", "custom_dns": "10.9.9.9"}])"));
  server.Reply("GET", kTBPath, Hour(R"([{"ip_address": "9.9.9.9"}])"));

  http = testing::apiclient::ClientFor(server);
  const std::string url = server.URL();
  user_api = api::client::user::NewErrorHandling(api::client::user::NewRemote(url, http, logging::Nop(), &clock),
                                                 errmap::ErrorCodes);
  ip_api = api::client::ip::NewErrorHandling(api::client::ip::NewRemote(url, http, logging::Nop(), &clock),
                                             errmap::ErrorCodes);
  // The transform sits outermost, so it sees errors already mapped by the layer beneath it.
  settings_api = api::client::settings::NewTransform(api::client::settings::NewErrorHandling(
      api::client::settings::NewRemote(url, http, logging::Nop(), &clock), errmap::ErrorCodes));
  // This client and the next two are used bare, without the error-mapping layer that wraps the
  // three above.
  bundles_api = api::client::server::NewRemote(url, "", http, logging::Nop(), &clock);
  dns_api = api::client::customdns::NewRemote(url, http, logging::Nop());
  tb_api = api::client::vizidororov::NewRemote(url, http, logging::Nop(), &clock);
  renew_login = std::make_shared<api::auth::Renew>(api::auth::MakeEndpoint(url, http, logging::Nop(), clock));

  sessions = std::make_unique<appsessions::Service>(
      appsessions::Dependencies{state, bus, *store, renew_login, log.Logger()->WithField("component", "sessions"),
                                clock, store.get(), store.get()});
  renew = std::make_unique<::renew::Service>(::renew::Dependencies{
      *sessions, state, bus, log.Logger()->WithField("component", "renew"), *store, *store, *user_api, *ip_api, *store,
      *settings_api, *store, *bundles_api, *dns_api, *store, *tb_api, clock, store.get()});
  // Closes the cycle: the cache needs the session service at construction, so the session service
  // can learn of the cache only now.
  sessions->SetRenewService(renew.get());
}

Stack::~Stack() {
  // The renewal cache's calls in flight may still use the sessions service.
  renew.reset();
  sessions.reset();
}

// Times are taken from the stack's clock, so a negative duration gives a token that has already
// expired. The token strings are fixed, so two sessions differ only in their expiries.
core::Session Stack::SessionExpiringIn(base::Duration access, base::Duration renew_in) const {
  core::Session s;
  s.Token = "acc-token";
  s.RenewToken = "ren-token";
  s.Organization = "org";
  s.ExpiresAt = clock.Now().Add(access);
  s.RenewExpiresAt = clock.Now().Add(renew_in);
  return s;
}

// The session is stored first, so a failed write throws before the state shows anyone logged in.
void Stack::LogIn(const core::Session& session) {
  if (auto r = store->StoreSession(base::Background(), session); !r) throw std::runtime_error(r.error().Text());
  core::User u;
  u.Identifier = kUser;
  state.SetUser(u);
  state.SetLoginStatus(core::LoginStatus::kLoggedIn);
}

// Matches the whole path under any method: a request for the services path does not count towards
// the user path that begins it.
size_t Stack::Count(const std::string& path) const {
  size_t n = 0;
  for (const auto& r : server.Requests()) n += r.path == path;
  return n;
}

std::vector<std::string> Stack::Bodies(const std::string& method, const std::string& path) const {
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) {
    if (r.method == method && r.path == path) out.push_back(r.body);
  }
  return out;
}

}  // namespace testing::servicestack
