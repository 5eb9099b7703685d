// Keeps the stored login session usable: renews it through the authentication API when the access
// token is within kRenewalMargin of its expiry, checks with the backend at most every
// kValidityCheckInterval that the session is still accepted, drops it (logging the user out of
// the daemon) when it can no longer be renewed or is refused, and logs the user out when another
// service asks. It also builds the request context for backend calls made outside an IPC request.
//
// The session itself lives in the store, the login status in the shared State.
#pragma once

#include <atomic>
#include <mutex>

#include "api/auth/auth.h"
#include "errmap/errors.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/time.h"
#include "core/data/state.h"
#include "core/services.h"
#include "core/store.h"
#include "event/event.h"
#include "log/logger.h"

namespace appsessions {

inline constexpr base::Duration kRenewalMargin = std::chrono::minutes(30);
inline constexpr base::Duration kValidityCheckInterval = std::chrono::minutes(15);
// The backend's answer to a renew token it does not know.
inline constexpr errmap::ErrorCode kTokenDoesNotExist = 1005;

struct Dependencies {
  core::data::State& data_state;
  event::Interface& events;
  core::Sessions& sessions;
  // Exchanges the renew token of a request context for a new session (the renewal login method).
  api::auth::ManagerPtr auth_manager;
  logging::LoggerPtr logger;  // component "sessions"
  base::Clock& clock;
  // The stored users: the user of a session the backend could not check yet comes from here.
  core::Users* users = nullptr;
  // The stored VPN service credentials, which go with the session.
  core::CredentialsStore* credentials = nullptr;
};

// True for the sessions that mean "no session": every field zero.
bool IsEmpty(const core::Session& s);
bool Equal(const core::Session& a, const core::Session& b);

class Service final : public core::AppSessions {
 public:
  explicit Service(Dependencies deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Waits for the event tasks still running.
  ~Service() override = default;

  // The renewal cache and this service need each other: the start-up sets it once both exist.
  void SetRenewService(core::RenewService* renew) { renew_.store(renew); }

  // Refresh, then fetch the user's services afresh; an account whose VPN service is not active
  // emits "inactive_account".
  base::Result<void> AfterLaunch(const base::Context& ctx) override;
  // A refresh that always checks the session with the backend.
  base::Result<void> AfterLogin(const base::Context& ctx) override;
  // Deletes the session, clears the login and emits "user_logged_out" (not by the user). Never
  // fails: a failed delete is logged.
  void ForceLogout(const base::Context& ctx) override;
  void Forced2FALastMethodDisabled(const base::Context& ctx) override { ForceLogout(ctx); }
  // A refresh whose error is logged.
  void OnDataUpdate(const base::Context& ctx) override;
  base::Result<base::Context> PopulateContext(const base::Context& ctx) override;

  // Waits until the events of the refreshes so far have been emitted.
  void WaitForEvents() { tasks_.Wait(); }

 private:
  // Logs the stored session's user in while the backend cannot check the session.
  void KeepUnchecked(const base::Context& ctx, std::string_view why);
  // The stored VPN service credentials are the session's: they go when it goes.
  void DeleteCredentials(const base::Context& ctx);
  base::Result<void> Refresh(const base::Context& ctx);
  base::Result<core::Session> RenewSession(const base::Context& ctx);

  Dependencies d_;
  std::atomic<core::RenewService*> renew_{nullptr};
  std::mutex refresh_mu_;  // held for the whole of one refresh
  std::mutex last_validity_check_mu_;
  base::Time last_validity_check_;  // of the last check that succeeded
  base::TaskGroup tasks_;           // last: the event tasks end before the rest goes
};

// The request context with the session's tokens (auth::KeyAccessToken, auth::KeyRenewToken).
base::Context WithTokens(const base::Context& ctx, const core::Session& s);

// True when the backend refused the session itself: the token error, HTTP 401 or 403, or the
// user client's "invalid credentials" (a backend code that refused them). An outage (5xx, no
// connection) is no verdict on the session.
bool Refused(const base::Error& err);

}  // namespace appsessions
