/*
 * Carries a login from the organization name to a stored session, and ends it again at logout.
 * Begin opens an entry in sessions_ and offers the first steps; Authenticate puts the credentials
 * into a context and Dispatch picks the handler by method name. The e-mail path then runs
 * CallLogin, DetectTwoFactor and CompleteLogin in that order. Calls share the session table, the
 * login status in DataState, the token channel and the list of renewal threads. Begin has to come
 * before Authenticate, whose requests name the session it returned.
 */
#include "rpc/auth_service.h"

#include <algorithm>
#include <map>

#include "api/client/client.h"
#include "api/client/user/two_factor.h"
#include "errmap/errors.h"
#include "api/httpext/httpext.h"
#include "api/logout/logout.h"
#include "base/secret.h"
#include "core/api.h"
#include "rpc/errors.h"

namespace rpc {
namespace {

namespace auth = api::auth;

// The backend's code for a token that is already gone.
constexpr int64_t kTokenAlreadyRevoked = 1006;

struct MethodInfo {
  ::Method method;
  // The step Begin offers for the method. Empty for a method that cannot start a login, such as
  // 2fa, which Begin then passes over.
  std::optional<::Action> first;
};

// Built once, on the first call, and only read afterwards, so concurrent calls can share it. The
// transparent std::less<> lets EncodeMethod search with a string_view without making a
// std::string.
const std::map<std::string, MethodInfo, std::less<>>& Methods() {
  static const std::map<std::string, MethodInfo, std::less<>> table = {
      {"email_password", {::EMAIL_PASSWORD, ::SUBMIT_EMAIL_PASSWORD}},
      {"google", {::GOOGLE, ::INITIATE_OAUTH}},
      {"azure_ad", {::AZURE, ::INITIATE_OAUTH}},
      {"okta", {::OKTA, ::INITIATE_OAUTH}},
      {"one_login", {::ONE_LOGIN, ::INITIATE_OAUTH}},
      {"jumpcloud", {::JUMPCLOUD, ::INITIATE_OAUTH}},
      {"captive_portal", {::CAPTIVE_PORTAL, ::CAPTIVE_PORTAL_LOGIN}},
      {"2fa", {::TWO_FACTOR, std::nullopt}},
      {"oauth_token_fetch", {::NO_METHOD, std::nullopt}},
  };
  return table;
}

std::optional<std::string> MethodName(::Method m) {
  // The table holds oauth_token_fetch with NO_METHOD, so without this check an unset step would
  // resolve to that name.
  if (m == ::NO_METHOD) return std::nullopt;
  for (const auto& [name, info] : Methods()) {
    if (info.method == m) return name;
  }
  return std::nullopt;
}

// Has to name the same methods as the INITIATE_OAUTH rows of the table. Begin would offer a
// provider listed only there, but Dispatch would answer it with ErrUnknownMethod.
bool IsIdentityProvider(std::string_view name) {
  return name == "google" || name == "azure_ad" || name == "okta" || name == "one_login" || name == "jumpcloud";
}

::Action TwoFactorAction(std::string_view name) {
  if (name == "totp") return ::SUBMIT_2FA_TOTP_CODE;
  // The first step is to have a code sent; submitting it is a later step of its own.
  if (name == "sms") return ::TRIGGER_2FA_SMS;
  if (name == "recovery") return ::SUBMIT_2FA_RECOVERY_CODE;
  return ::NO_ACTION;
}

std::unexpected<base::Error> Unavailable() { return base::Fail(Internal(ErrServiceUnavailable)); }

}  // namespace

::Method EncodeMethod(std::string_view name) {
  auto it = Methods().find(name);
  return it == Methods().end() ? ::NO_METHOD : it->second.method;
}

void AddStep(::AuthenticateResponse& resp, ::Method m, ::Action a) {
  ::Step* s = resp.add_next();
  s->set_method(m);
  s->set_action(a);
}

// The defaults are filled in before deps is moved into d_, because sessions_ dereferences the
// clock right after. This relies on d_ being declared before sessions_. The clock is a plain
// pointer that the service does not own, so it has to outlive the service.
AuthService::AuthService(Deps deps)
    : d_([&] {
        if (deps.Clock == nullptr) deps.Clock = &base::SystemClock();
        if (!deps.Logger) deps.Logger = logging::Nop();
        return std::move(deps);
      }()),
      sessions_(*d_.Clock, d_.Login.MaxLoginSessions, d_.Login.LoginSessionTTL, d_.Random) {}

AuthService::~AuthService() {
  std::vector<std::thread> tasks;
  {
    // The threads are taken out under the lock and joined after it is released, so a long renewal
    // does not hold tasks_mu_. The join itself is needed: destroying a std::thread that is still
    // joinable terminates the process.
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void AuthService::Emit(const event::Type& type, std::vector<event::Payload> payload) {
  // Events is optional: without it the event is dropped and the call goes on.
  if (d_.Events) d_.Events->Emit(type, std::move(payload));
}

void AuthService::StartRenewal() {
  if (!d_.RenewService) return;
  std::lock_guard lock(tasks_mu_);
  // The thread holds its own reference to the renewal service and does not touch this object. It
  // stays in tasks_ until the destructor joins it.
  tasks_.emplace_back([renew = d_.RenewService] { renew->AfterLogin(); });
}

base::Result<void> AuthService::Begin(const Call& call, const ::BeginRequest& req, ::BeginResponse& resp) {
  if (!d_.DataState || !d_.Login.Methods) return Unavailable();
  if (d_.DataState->LoginStatus() == core::LoginStatus::kLoggedIn) return base::Fail(ErrAlreadyLoggedIn);
  const bool enforced = d_.KillSwitch && d_.KillSwitch->Activated(call.ctx);
  std::vector<std::string> names;
  auto got = d_.Login.Methods->Get(call.ctx, req.organization());
  if (!got) {
    Emit(event::kOrganizationIDSubmitted, {core::OrgIDSubmittedPayload{.Success = false}});
    // Behind the kill switch the backend may be out of reach: the captive portal is still offered.
    if (base::As<errmap::RemoteError>(got.error()) != nullptr || !enforced) {
      // A RemoteError means the backend did answer, and its refusal stands even with the kill
      // switch in force. A 404 with code 1010 is returned here, while a bare 502 under the kill
      // switch goes on with an empty list of names.
      return base::Fail(RpcError(got.error()));
    }
    d_.Logger->Error(RpcError(got.error()));
  } else {
    names = std::move(*got);
  }
  std::sort(names.begin(), names.end());
  // Added after the sort so that it comes last: google and email_password become email_password,
  // google, captive_portal.
  if (enforced) names.emplace_back("captive_portal");
  // Opened only after the organization lookup, so a refused organization takes no place in the
  // table. It is opened even if no name below gives a step; the client then gets a session with an
  // empty list.
  auto id = sessions_.Create(req.organization());
  if (!id) return base::Fail(Internal(id.error()));
  resp.set_session(*id);
  for (const auto& name : names) {
    auto it = Methods().find(name);
    // Skips what the daemon cannot start: saml is not in the table, and 2fa has no first step.
    if (it == Methods().end() || it->second.method == ::NO_METHOD || !it->second.first) continue;
    ::Step* s = resp.add_next();
    s->set_method(it->second.method);
    s->set_action(*it->second.first);
  }
  Emit(event::kOrganizationIDSubmitted, {core::OrgIDSubmittedPayload{.Success = true}});
  return {};
}

base::Result<void> AuthService::Authenticate(const Call& call, const ::AuthenticateRequest& req,
                                             ::AuthenticateResponse& resp) {
  // The request message belongs to this call (the server parsed it into a mutable message), so
  // its password bytes are wiped here whatever the outcome.
  auth::Password password;
  if (req.has_email_password()) {
    std::string* raw = const_cast<::AuthenticateRequest&>(req).mutable_email_password()->mutable_password();
    // The copy has to be taken before the wipe, or the login would send zeros.
    password = std::make_shared<const base::SecureString>(*raw);
    base::WipeMemory(raw->data(), raw->size());
  }

  // Refusals from here down to the method name return without a login event. Errors from the
  // handler further down are reported with one.
  if (!sessions_.Exists(req.session())) return base::Fail(ErrInvalidSession);
  if (!d_.DataState) return Unavailable();
  if (d_.DataState->LoginStatus() == core::LoginStatus::kLoggedIn) return base::Fail(ErrAlreadyLoggedIn);
  auto method = MethodName(req.step().method());
  if (!method) return base::Fail(ErrUnknownMethod);

  auto reply = [&]() -> Reply {
    // Looked up again although Exists has just passed, because the session can expire or be ended
    // by another call in between.
    auto session = sessions_.Get(req.session());
    if (!session) return base::Fail(ErrInvalidSession);
    base::Context ctx = base::WithValue(call.ctx, auth::BasicKeyOrganization, session->organization);
    // Without a code the key stays out of the context, which keeps "no code" apart from an empty
    // one.
    if (req.credentials_case() == ::AuthenticateRequest::kTwoFactorCode) {
      ctx = base::WithValue(ctx, auth::TwoFactorKeyCode, req.two_factor_code());
    }
    if (req.has_email_password()) {
      ctx = base::WithValue(ctx, auth::BasicKeyEmail, req.email_password().email());
      ctx = base::WithValue(ctx, auth::BasicKeyPassword, password);
    }
    return Dispatch(ctx, req.session(), *session, *method, req.step().action());
  }();
  if (!reply) {
    // The event carries the method of this step, so a wrong second-factor code counts as a failed
    // login by 2fa. The event of a successful login comes from CompleteLogin.
    Emit(event::kUserLogin, {core::LoginPayload{.Success = false, .Method = *method}});
    return base::Fail(reply.error());
  }
  resp = std::move(*reply);
  return {};
}

AuthService::Reply AuthService::Dispatch(const base::Context& ctx, uint32_t id, const AuthSession& session,
                                         const std::string& method, ::Action action) {
  if (method == "2fa") return Handle2FA(ctx, id, action);
  if (IsIdentityProvider(method)) return HandleOAuth(ctx, id, action, session.organization, method);
  if (method == "captive_portal") return CaptivePortal(ctx);
  if (method == "email_password") {
    if (action == ::SUBMIT_EMAIL_PASSWORD) return EmailPassword(ctx, id, session);
    // An e-mail login shares the OAuth handler for the answer to the terms of service only.
    // Another action, such as WAIT_OAUTH, gets ErrBadAction.
    if (action == ::AGREE_TO_TERMS_OF_SERVICE || action == ::DECLINE_TO_TERMS_OF_SERVICE) {
      return HandleOAuth(ctx, id, action, session.organization, method);
    }
    return base::Fail(ErrBadAction);
  }
  return base::Fail(ErrUnknownMethod);
}

AuthService::Reply AuthService::EmailPassword(const base::Context& ctx, uint32_t id, const AuthSession& session) {
  // The organization and OAuth arguments stay empty: e-mail, password and organization are already
  // in the context that Authenticate built.
  auto login = CallLogin(ctx, "email_password", "", "", "", "");
  if (!login) return base::Fail(login.error());
  // When the backend wants a second factor or its set-up, the answer is a list of further steps
  // and no session is stored yet.
  if (auto handled = DetectTwoFactor(ctx, id, "email_password", *login)) return std::move(*handled);
  auto done = CompleteLogin(ctx, session.organization, "email_password", *login);
  if (!done) return base::Fail(done.error());
  // Deleted only after success, so that a wrong password leaves the session usable for another try
  // under the same id.
  sessions_.Delete(id);
  return ::AuthenticateResponse{};
}

// Makes the one backend login that the login paths have in common. The manager is picked by name,
// credentials and device headers travel in the context, and the request itself carries the
// organization and OAuth values. Errors pass through RpcError, which keeps the backend's own code,
// such as 301001, for the client.
base::Result<auth::LoginResponse> AuthService::CallLogin(const base::Context& ctx, const std::string& manager,
                                                         const std::string& organization,
                                                         const std::string& oauth_method,
                                                         const std::string& oauth_token, const std::string& verifier) {
  if (!d_.Login.Client) return Unavailable();
  auto m = d_.Login.Client->GetAuthenticationManager(manager);
  if (!m) return base::Fail(RpcError(m.error()));
  api::httpext::Headers headers = {
      {"X-Device-Identifier", d_.ClientInfo.DeviceID},
      {"X-Device-Name", d_.ClientInfo.DeviceName},
  };
  base::Context with_headers = base::WithValue(ctx, auth::BasicKeyHeaders, std::move(headers));
  auto r = (*m)->Login(with_headers, auth::LoginRequest{.Organization = organization,
                                                        .OAuthMethod = oauth_method,
                                                        .OAuthToken = oauth_token,
                                                        .OAuthVerifier = verifier});
  if (!r) return base::Fail(RpcError(r.error()));
  return r;
}

std::optional<AuthService::Reply> AuthService::DetectTwoFactor(const base::Context& ctx, uint32_t id,
                                                               const std::string& method,
                                                               const auth::LoginResponse& login) {
  if (!login.TwoFactorHeaderToken.empty()) {
    // Kept in the session before the configuration is fetched: the call that submits the code
    // comes later and needs this token. The first factor's method is kept too, because the login
    // event names it rather than 2fa.
    sessions_.Update(id, [&](AuthSession& s) {
      s.twoFactorToken = login.TwoFactorHeaderToken;
      s.method = method;
    });
    if (!d_.Login.TFAuthFetcher) return Unavailable();
    base::Context with_token = base::WithValue(ctx, auth::KeyTwoFactorToken, login.TwoFactorHeaderToken);
    auto config = d_.Login.TFAuthFetcher->Configuration(with_token);
    if (!config) return base::Fail(config.error());
    ::AuthenticateResponse resp;
    for (const auto& c : *config) {
      if (c.Enabled) AddStep(resp, ::TWO_FACTOR, TwoFactorAction(c.Method));
    }
    // Offered whatever the configuration says, so the client has at least one step even if no
    // method is enabled. A configuration that lists recovery as enabled makes the step appear
    // twice.
    AddStep(resp, ::TWO_FACTOR, ::SUBMIT_2FA_RECOVERY_CODE);
    return resp;
  }
  if (!login.TwoFactorSetupToken.empty()) {
    // The login ends here. Set-up goes on under the /TwoFactor paths, which admit a logged-out
    // caller with the setup token, and logging in afterwards takes a new Begin.
    sessions_.Delete(id);
    ::AuthenticateResponse resp;
    AddStep(resp, ::TWO_FACTOR, ::SETUP_2FA);
    resp.set_two_factor_setup_code(login.TwoFactorSetupToken);
    return resp;
  }
  return std::nullopt;
}

base::Result<bool> AuthService::CompleteLogin(const base::Context& ctx, const std::string& organization,
                                              const std::string& method, const auth::LoginResponse& login) {
  if (!d_.Sessions || !d_.Login.SessionService) return Unavailable();
  core::Session session{.Token = login.Token,
                        .RenewToken = login.RenewToken,
                        .Organization = organization,
                        .ExpiresAt = login.ExpiresAt,
                        .RenewExpiresAt = login.RenewExpiresAt};
  // Done before the new session is stored, so an earlier account's credentials are dropped even
  // when storing fails.
  ForgetCredentials(ctx);
  if (auto r = d_.Sessions->StoreSession(ctx, session); !r) return base::Fail(Internal(r.error()));
  // The session is already stored at this point, so a failure has to be taken back before the
  // error is returned.
  if (auto r = d_.Login.SessionService->AfterLogin(ctx); !r) {
    UndoLogin(ctx, session);
    return base::Fail(Internal(r.error()));
  }
  if (d_.KillSwitch) {
    // From here on the login stands: a kill switch error is logged and the client is still told
    // that it succeeded.
    if (auto r = d_.KillSwitch->AfterSuccessfulLogin(ctx); !r) d_.Logger->Error(r.error());
  }
  StartRenewal();
  d_.Logger->WithField("method", method)->Info(logging::kInfo, "logged in");
  Emit(event::kUserLogin, {core::LoginPayload{.Success = true, .Method = method}});
  return SuggestAnother2FAMethod(ctx);
}

// The client is told the login failed: nothing of it may stay. The stored session goes, the
// login status is not logged in, and the tokens the backend issued are revoked (best effort: an
// unreachable backend lets them expire).
void AuthService::UndoLogin(const base::Context& ctx, const core::Session& session) {
  // Each step logs its own failure and lets the next one run, so a store that cannot delete does
  // not keep the token from being revoked.
  if (auto r = d_.Sessions->DeleteSession(ctx); !r) d_.Logger->Error(base::Wrap(r.error(), "undo login"));
  ForgetCredentials(ctx);
  if (d_.DataState) d_.DataState->SetLoginStatus(core::LoginStatus::kNotLoggedIn);
  if (d_.Login.LogoutManager) {
    // The token comes from the argument, because the stored session may be gone by now.
    if (auto r = d_.Login.LogoutManager->Logout(ctx, session.Token); !r) {
      d_.Logger->Error(base::Wrap(r.error(), "undo login: revoke token"));
    }
  }
}

void AuthService::ForgetCredentials(const base::Context& ctx) {
  if (d_.Credentials) {
    if (auto r = d_.Credentials->DeleteCredentials(ctx); !r)
      d_.Logger->Error(base::Wrap(r.error(), "delete credentials"));
  }
  // Runs even if deleting the stored copy failed, so the copy in memory does not outlive the
  // session.
  if (d_.DataState) d_.DataState->SetCredentials({});
}

bool AuthService::SuggestAnother2FAMethod(const base::Context& ctx) {
  auto log = d_.Logger->WithField("procedure", "complete_login");
  if (!d_.Login.TwoFactorSetup || !d_.Users || !d_.DataState) return false;
  const std::string user = d_.DataState->User().Identifier;
  base::Context with_user = base::WithValue(ctx, core::KeyUserID, user);
  auto config = d_.Login.TwoFactorSetup->Configuration(with_user);
  if (!config) {
    // The login has already succeeded, so trouble in finding a suggestion is logged and answered
    // with "no suggestion".
    log->Infof(logging::kWarn, "failed to get user data: {}", config.error().Text());
    return false;
  }
  int enabled = 0;
  for (const auto& c : *config) {
    if (c.Enabled && (c.Method == "totp" || c.Method == "sms")) ++enabled;
  }
  // One method is the only case that leads to a suggestion: totp alone counts 1 and goes on, no
  // method counts 0, totp with sms counts 2. Recovery codes are not counted.
  if (enabled != 1) return false;
  auto record = d_.Users->GetUserByID(with_user, user);
  if (!record || record->AltTFAMethodShown) return false;
  // Written to the store before the suggestion is reported, so an account gets it once. If the
  // write fails the answer is false, since the next login would not know of it.
  record->AltTFAMethodShown = true;
  if (auto r = d_.Users->StoreUser(with_user, *record); !r) {
    log->Error(base::NewError("failed to update user data: " + r.error().Text()));
    return false;
  }
  return true;
}

base::Result<void> AuthService::DeepLinkCallback(const Call& call, const ::DeepLinkCallbackRequest& req,
                                                 ::DeepLinkCallbackResponse&) {
  base::Select sel;
  // The channel has no buffer, so this fires only when a waiting login takes the token. The other
  // two outcomes are the caller giving up and the timeout; the timeout's index is not kept because
  // it is what remains when neither of the others fired.
  int sent = sel.OnSend(oauth_token_chan_, req.exchange_token());
  int done = sel.OnDone(call.ctx);
  sel.OnTimeout(*d_.Clock, kDeepLinkTimeout);
  int fired = sel.Wait();
  if (fired == sent) return {};
  if (fired == done) return base::Fail(StatusErrorOf(kCodeCancelled, call.ctx.Err().Text()));
  return base::Fail(StatusErrorOf(kCodeDeadlineExceeded, "DeadlineExceeded"));
}

base::Result<void> AuthService::Logout(const Call& call, const ::LogoutRequest&, ::LogoutResponse&) {
  if (!d_.DataState) return Unavailable();
  // Logging out without a login succeeds and asks the backend nothing, so a client may repeat the
  // call.
  if (d_.DataState->LoginStatus() != core::LoginStatus::kLoggedIn) return {};
  // Tested before the connection is cut, so a daemon without these services refuses with nothing
  // changed.
  if (!d_.Sessions || !d_.Login.LogoutManager) return Unavailable();
  if (d_.DataState->VPNStatus() == core::VPNStatus::kConnected) {
    if (!d_.Connector) return Unavailable();
    // The connection goes down first. If that fails the user stays logged in with the token still
    // valid.
    if (auto r = d_.Connector->Sever(); !r) return base::Fail(Internal(r.error()));
  }
  // The stored session is the source of the token to revoke, so it has to be read before it is
  // deleted.
  auto session = d_.Sessions->GetSession(call.ctx);
  if (!session) return base::Fail(Internal(session.error()));
  if (auto r = d_.Login.LogoutManager->Logout(call.ctx, session->Token); !r) {
    const auto* remote = base::As<errmap::RemoteError>(r.error());
    // A token that is already gone counts as revoked. Any other failure, an unreachable backend
    // included, stops here with the session, the credentials and the login status as they were.
    if (remote == nullptr || remote->Code != kTokenAlreadyRevoked) return base::Fail(Internal(r.error()));
  }
  // The token is revoked from here on, so the local logout is finished whatever fails: the client
  // is told "logged out" and the daemon holds no usable session. A stored session that could not
  // be deleted carries the revoked token, which the next session check finds refused and drops.
  if (auto r = d_.Sessions->DeleteSession(call.ctx); !r) {
    d_.Logger->Error(base::Wrap(r.error(), "delete the revoked session"));
  }
  ForgetCredentials(call.ctx);
  d_.DataState->SetLoginStatus(core::LoginStatus::kNotLoggedIn);
  d_.DataState->SetTarnWispKeyUploaded(false);
  Emit(event::kSessionUpdated, {});
  Emit(event::kUserLoggedOut, {core::LogoutPayload{.ByUser = true}});
  // Locked buffers are owned by the calls that use them and wiped when those release them, so
  // there is nothing left to purge here that no call uses.
  d_.Logger->Info(logging::kInfo, "logged out");
  if (d_.SmartAccess) {
    // The logout has happened: a name left behind is the next registration's to replace.
    if (auto r = d_.SmartAccess->DeleteSmartAccessFQDN(call.ctx); !r) d_.Logger->Error(r.error());
  }
  return {};
}

// Each handler holds a reference to the service, so the service lives as long as one of the
// registered handlers does.
void AuthService::Register(Registrar& r, std::shared_ptr<AuthService> s) {
  r.Unary<::BeginRequest, ::BeginResponse>(
      "/Authentication/Begin", [s](const Call& c, const auto& req, auto& resp) { return s->Begin(c, req, resp); });
  r.Unary<::AuthenticateRequest, ::AuthenticateResponse>(
      "/Authentication/Authenticate",
      [s](const Call& c, const auto& req, auto& resp) { return s->Authenticate(c, req, resp); });
  r.Unary<::DeepLinkCallbackRequest, ::DeepLinkCallbackResponse>(
      "/Authentication/DeepLinkCallback",
      [s](const Call& c, const auto& req, auto& resp) { return s->DeepLinkCallback(c, req, resp); });
  r.Unary<::LogoutRequest, ::LogoutResponse>(
      "/Authentication/Logout", [s](const Call& c, const auto& req, auto& resp) { return s->Logout(c, req, resp); });
}

}  // namespace rpc
