/*
 * Brings the store, the shared login status and the event bus in line with whether the stored
 * session can still be used. Refresh reads the session into a, works on a copy c and empties c
 * when the session has to go; the difference between the two decides at the end what is stored and
 * announced. AfterLaunch, AfterLogin and OnDataUpdate go through Refresh, while ForceLogout drops
 * the session without it. SetRenewService has to be called before a session can be checked with
 * the backend.
 */
#include "appsessions/appsessions.h"

#include <fmt/format.h>

#include "api/client/common/common.h"
#include "api/httpext/httpext.h"
#include "core/errors.h"

namespace appsessions {

inline const base::Error ErrNoRenewService = base::NewError("renewal cache not set");
constexpr std::string_view kKeptUnchecked = "backend unreachable: keeping the stored session until it can be checked";

bool IsEmpty(const core::Session& s) {
  return s.Token.empty() && s.RenewToken.empty() && s.Organization.empty() && s.ExpiresAt.IsZero() &&
         s.RenewExpiresAt.IsZero();
}

// Times are compared with Equal, as instants. A change in any one field, even the organization
// alone, counts as a different session.
bool Equal(const core::Session& a, const core::Session& b) {
  return a.Token == b.Token && a.RenewToken == b.RenewToken && a.Organization == b.Organization &&
         a.ExpiresAt.Equal(b.ExpiresAt) && a.RenewExpiresAt.Equal(b.RenewExpiresAt);
}

base::Context WithTokens(const base::Context& ctx, const core::Session& s) {
  auto c = base::WithValue(ctx, api::auth::KeyAccessToken, s.Token);
  return base::WithValue(c, api::auth::KeyRenewToken, s.RenewToken);
}

bool Refused(const base::Error& err) {
  if (base::Is(err, core::ErrNoAuthToken) || api::client::common::IsInvalidCredentials(err)) return true;
  // Null for an error that is not an HTTP one, such as a lost connection, which then counts as no
  // refusal. 403 is a refusal, 500 is not.
  const auto* h = base::As<api::httpext::HttpError>(err);
  return h != nullptr && (h->Code == 401 || h->Code == 403);
}

Service::Service(Dependencies deps) : d_(std::move(deps)) {}

// The renew token travels in ctx, so the caller passes a context built by WithTokens. A
// missing-token error becomes ErrSessionExpired, which Refresh answers by dropping the session;
// other errors pass through unchanged.
base::Result<core::Session> Service::RenewSession(const base::Context& ctx) {
  auto s = api::auth::Transform(ctx, d_.auth_manager).GetSession();
  if (!s && base::Is(s.error(), core::ErrNoAuthToken)) return base::Fail(core::ErrSessionExpired);
  return s;
}

base::Result<void> Service::Refresh(const base::Context& ctx) {
  // A second caller reads the store only after the first has finished, so two passes never renew
  // from the same stored session at once.
  std::lock_guard refresh(refresh_mu_);

  core::Session a;
  // A missing session is not an error here: a stays empty and the pass goes on. Any other read
  // error ends the pass before anything is changed.
  if (auto stored = d_.sessions.GetSession(ctx); stored) {
    a = *stored;
  } else if (!base::Is(stored.error(), core::ErrNoAuthToken)) {
    return base::Fail(base::Wrap(stored.error(), "get session"));
  }
  base::Context work = IsEmpty(a) ? ctx : WithTokens(ctx, a);

  core::Session c = a;
  if (!IsEmpty(c)) {
    base::Time now = d_.clock.Now();
    // With 29 minutes left the expiry lies before now + 30 min and a renewal is due; with 31
    // minutes, or exactly 30, it is not.
    if (c.ExpiresAt.Before(now.Add(kRenewalMargin))) {
      d_.logger->Info(logging::kDebug, "token expired");
      // With an expired renew token no renewal is tried, and an access token with 10 minutes left
      // stays in use until it expires.
      if (c.RenewExpiresAt.After(now)) {
        d_.logger->Info(logging::kDebug, "renew session");
        auto renewed = RenewSession(work);
        if (renewed) {
          c = *renewed;
          // The organization is carried over from the stored session, whatever the renewal
          // returned.
          c.Organization = a.Organization;
          // The check below has to send the new tokens; work still carries the old ones.
          work = WithTokens(ctx, c);
        } else if (base::Is(renewed.error(), core::ErrSessionExpired)) {
          d_.logger->Info(logging::kInfo, "session fully expired");
          c = core::Session{};
        } else if (const auto* remote = base::As<errmap::RemoteError>(renewed.error());
                   remote != nullptr && remote->Code == kTokenDoesNotExist) {
          d_.logger->Info(logging::kInfo, "provided token does not exist");
          c = core::Session{};
        } else {
          // The clock is read again because the renewal call may have outlasted the access token;
          // an expired one must not log its user in.
          if (a.ExpiresAt.After(d_.clock.Now())) KeepUnchecked(ctx, kKeptUnchecked);
          return base::Fail(base::Wrap(renewed.error(), "renew session"));
        }
      }
    } else {
      d_.logger->Info(logging::kTrace, "session is up-to-date");
    }
    if (c.ExpiresAt.Before(d_.clock.Now())) {
      d_.logger->Info(logging::kTrace, "token and renew token expired");
      c = core::Session{};
    }
  }

  {
    std::lock_guard lk(last_validity_check_mu_);
    // Only an unchanged session may skip the check; a renewed or dropped one always goes on. At 14
    // minutes since the last good check the pass ends here, at exactly 15 it does not.
    if (Equal(c, a) && d_.clock.Since(last_validity_check_) < kValidityCheckInterval) return {};
  }

  if (!IsEmpty(c)) {
    core::RenewService* renew = renew_.load();
    if (renew == nullptr) return base::Fail(ErrNoRenewService);
    auto user = renew->FetchUser(work, {.force = true});
    if (user) {
      std::lock_guard lk(last_validity_check_mu_);
      last_validity_check_ = d_.clock.Now();
    } else if (Refused(user.error())) {
      // A refusal is a result, not a failure: the emptied c takes the deletion path below and the
      // pass returns success.
      c = core::Session{};
    } else {
      // The backend could not say (an outage, a timeout): keep the session and ask again on the
      // next pass instead of logging every client out.
      d_.logger->Error(base::WrapWithText(user.error(), fmt::format("error occurred {}", user.error().Text())));
      if (Equal(c, a)) KeepUnchecked(ctx, kKeptUnchecked);
      return base::Fail(user.error());
    }
  }

  if (IsEmpty(c)) {
    // On a failed delete the pass stops before the credentials, the login status and the events
    // are touched.
    if (auto r = d_.sessions.DeleteSession(ctx); !r) return base::Fail(base::Wrap(r.error(), "delete session"));
    DeleteCredentials(ctx);
  } else if (!Equal(c, a)) {
    if (auto r = d_.sessions.StoreSession(ctx, c); !r) return base::Fail(base::Wrap(r.error(), "store session"));
  }

  if (IsEmpty(c)) {
    d_.data_state.Reset();
    d_.data_state.SetLoginStatus(core::LoginStatus::kNotLoggedIn);
  } else {
    d_.data_state.SetLoginStatus(core::LoginStatus::kLoggedIn);
  }

  const bool dropped = !IsEmpty(a) && IsEmpty(c);
  // Also true for a dropped session, since an empty c differs from a. A drop therefore emits
  // session-updated first and logged-out second, and an unchanged session emits nothing.
  const bool renewed = !Equal(c, a);
  if (dropped || renewed) {
    // The refresh does not wait for room on the bus.
    tasks_.Start([events = &d_.events, dropped] {
      events->Emit(event::kSessionUpdated);
      if (dropped) events->Emit(event::kUserLoggedOut, {core::LogoutPayload{.ByUser = false}});
    });
  }
  return {};
}

void Service::KeepUnchecked(const base::Context& ctx, std::string_view why) {
  // Until the backend refuses it, a stored session that has not expired logs its user in, also
  // at start when the backend cannot be reached: Always On and auto-connect then work with the
  // stored data instead of leaving the host without network.
  if (d_.data_state.LoginStatus() == core::LoginStatus::kLoggedIn) return;
  // A user already in the state is kept. Without a user store, with a failed read or with no
  // stored user, the login status stays as it was.
  if (d_.data_state.User().Identifier.empty()) {
    if (d_.users == nullptr) return;
    auto users = d_.users->GetUsers(ctx);
    if (!users || users->empty()) return;
    // The last one to log in on this device is the session's.
    const core::User* latest = &users->front();
    for (const auto& u : *users) {
      // Strictly later, so of two users with the same login time the first in the list wins.
      if (u.LastLogin.After(latest->LastLogin)) latest = &u;
    }
    d_.data_state.SetUser(*latest);
  }
  d_.logger->Info(logging::kInfo, why);
  d_.data_state.SetLoginStatus(core::LoginStatus::kLoggedIn);
}

base::Result<void> Service::AfterLaunch(const base::Context& ctx) {
  // The check below may take minutes when the backend does not answer (its calls are repeated);
  // the stored session counts from the start, and the check drops it if the backend refuses it.
  if (auto stored = d_.sessions.GetSession(ctx);
      stored && !IsEmpty(*stored) && stored->ExpiresAt.After(d_.clock.Now())) {
    KeepUnchecked(ctx, "stored session in use until the backend has checked it");
  }
  if (auto r = Refresh(ctx); !r) return r;
  core::RenewService* renew = renew_.load();
  // Refresh looks at this pointer only when it has a session to check, so it can still be null
  // here.
  if (renew == nullptr) return base::Fail(ErrNoRenewService);
  auto services = renew->FetchUserServices(ctx, {.force = true});
  if (!services) return base::Fail(services.error());
  if (!services->AccountIsActive(d_.clock.Now())) d_.events.Emit(event::kInactiveAccount);
  return {};
}

base::Result<void> Service::AfterLogin(const base::Context& ctx) {
  {
    std::lock_guard lk(last_validity_check_mu_);
    // The zero time lies further back than the check interval, so the next pass cannot skip the
    // check. The lock ends with this block because Refresh takes the same mutex, which is not
    // recursive.
    last_validity_check_ = base::Time();
  }
  return Refresh(ctx);
}

void Service::OnDataUpdate(const base::Context& ctx) {
  if (auto r = Refresh(ctx); !r) d_.logger->Error(r.error());
}

void Service::DeleteCredentials(const base::Context& ctx) {
  if (d_.credentials == nullptr) return;
  // A failure is only logged, so it cannot undo or hold up the logout that called for the
  // deletion.
  if (auto r = d_.credentials->DeleteCredentials(ctx); !r) {
    d_.logger->Error(base::Wrap(r.error(), "delete credentials"));
  }
}

void Service::ForceLogout(const base::Context& ctx) {
  // A failed delete does not stop the rest: the login status and the state are cleared and the
  // event goes out regardless.
  if (auto r = d_.sessions.DeleteSession(ctx); !r) d_.logger->Info(logging::kTrace, r.error().Text());
  DeleteCredentials(ctx);
  d_.data_state.SetLoginStatus(core::LoginStatus::kNotLoggedIn);
  d_.data_state.Reset();
  d_.events.Emit(event::kUserLoggedOut, {core::LogoutPayload{.ByUser = false}});
}

base::Result<base::Context> Service::PopulateContext(const base::Context& ctx) {
  auto s = d_.sessions.GetSession(ctx);
  if (!s) return base::Fail(s.error());
  // The tokens are taken as stored, with no renewal or expiry check. Having no session is an error
  // above, while a stored but empty one leaves ctx without tokens.
  base::Context c = IsEmpty(*s) ? ctx : WithTokens(ctx, *s);
  std::string user = d_.data_state.User().Identifier;
  if (!user.empty()) c = base::WithValue(c, core::KeyUserID, user);
  return c;
}

}  // namespace appsessions
