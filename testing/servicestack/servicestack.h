// The daemon's orchestration core assembled for tests from real parts: the fake HTTPS backend
// (serving both base URLs) with standard answers for every account resource, an injected clock,
// a real SQLCipher store in a private directory, the shared State, the real event bus, the
// resource clients, the session service and the renewal cache, wired as the start-up wires them
// (with the error-translating layers but without the retrying ones, so a failure shows at once).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/auth/auth.h"
#include "api/client/customdns/customdns.h"
#include "api/client/ip/ip.h"
#include "api/client/server/server.h"
#include "api/client/settings/settings.h"
#include "api/client/user/user.h"
#include "api/client/vizidororov/vizidororov.h"
#include "appsessions/appsessions.h"
#include "core/data/state.h"
#include "renew/renew.h"
#include "event/event.h"
#include "store/store.h"
#include "testing/storefiles/store_files.h"
#include "testing/fakebackend/fakebackend.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/logcapture/capture.h"

namespace testing::servicestack {

inline const std::string kUser = "user-1";

// Paths of the backend resources.
inline constexpr const char* kUserPath = "/v1/users/current";
inline constexpr const char* kServicesPath = "/v1/users/current/services";
inline constexpr const char* kCredentialsPath = "/v1/users/current/services/credentials";
inline constexpr const char* kInsightsPath = "/v1/users/current/insights";
inline constexpr const char* kSettingsPath = "/v1/settings";
inline constexpr const char* kBundlesPath = "/v1/users/current/servers/bundles";
inline constexpr const char* kCustomDNSPath = "/v1/custom-dns";
inline constexpr const char* kTBPath = "/v1/dns/wardlume";
inline constexpr const char* kRenewPath = "/v1/tokens/renew";

// "Date" and "Expires" headers an hour apart: the answer lives an hour on the stack's clock.
std::vector<std::pair<std::string, std::string>> HourHeaders();
// A JSON answer that lives an hour.
testing::fakebackend::Reply Hour(std::string body);
// The renewal's answer: new tokens whose access token lives `access` and renew token `renew`.
testing::fakebackend::Reply RenewReply(const std::string& token, base::Duration access, base::Duration renew);

class Stack {
 public:
  Stack();
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // A session with those tokens whose access token expires `access` from now and renew token
  // `renew` from now.
  core::Session SessionExpiringIn(base::Duration access, base::Duration renew = std::chrono::hours(24 * 30)) const;
  // What a completed login leaves: the session stored, the user in the State, logged in.
  void LogIn(const core::Session& session);
  // Requests that reached the backend with this path.
  size_t Count(const std::string& path) const;
  // The request bodies of a method and path, in order.
  std::vector<std::string> Bodies(const std::string& method, const std::string& path) const;

  ::testing::storefiles::TempDir dir;
  testing::fakebackend::Backend server;
  fakeclock::FakeClock clock;
  testing::logcapture::Capture log;
  std::unique_ptr<store::Local> store;
  core::data::State state;
  event::Events bus{base::Background(), logging::Nop()};
  httputil::ClientPtr http;
  api::client::user::ManagerPtr user_api;
  api::client::ip::ManagerPtr ip_api;
  std::shared_ptr<api::client::settings::Transform> settings_api;
  std::shared_ptr<api::client::server::Remote> bundles_api;
  std::shared_ptr<api::client::customdns::Remote> dns_api;
  std::shared_ptr<api::client::vizidororov::Remote> tb_api;
  std::shared_ptr<api::auth::Renew> renew_login;
  std::unique_ptr<appsessions::Service> sessions;
  std::unique_ptr<::renew::Service> renew;
};

}  // namespace testing::servicestack
