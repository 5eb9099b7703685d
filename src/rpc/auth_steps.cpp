// The Authenticate steps after the first factor's dispatch: identity-provider start and wait,
// the terms-of-service question and its answers, the second factor and the captive portal.
#include "errmap/errors.h"
#include "core/api.h"
#include "rpc/auth_service.h"
#include "killswitch/interface.h"
#include "rpc/errors.h"

namespace rpc {
namespace {

namespace auth = api::auth;

}  // namespace

// Carries a login on from its first factor, one request per step, with the session stored under id
// linking the requests. Starting the provider login saves a verifier there, and the wait step
// needs it to turn the received token into a login response. That response, like the one from the
// second factor, goes through the terms check before CompleteLogin. If the terms must be asked,
// the user record and login response are parked in the session until the answer arrives. The
// session is deleted once login completes or the terms are declined, so a step that fails earlier
// leaves it in place. CaptivePortal stands apart and uses no session.
AuthService::Reply AuthService::HandleOAuth(const base::Context& ctx, uint32_t id, ::Action action,
                                            const std::string& organization, const std::string& method) {
  switch (action) {
    case ::INITIATE_OAUTH: return InitiateOAuth(ctx, id, organization, method);
    case ::WAIT_OAUTH: return WaitOAuth(ctx, id, organization, method);
    case ::AGREE_TO_TERMS_OF_SERVICE: return AgreeToTerms(ctx, id, method);
    case ::DECLINE_TO_TERMS_OF_SERVICE: sessions_.Delete(id); return base::Fail(ErrTermsNotAccepted);
    default: return base::Fail(ErrBadAction);
  }
}

AuthService::Reply AuthService::InitiateOAuth(const base::Context& ctx, uint32_t id, const std::string& organization,
                                              const std::string& method) {
  auto login = CallLogin(ctx, method, organization, method, "", "");
  if (!login) return base::Fail(login.error());
  if (login->OAuthRedirectURL.empty()) return base::Fail(ErrRedirectURLMissing);
  if (login->OAuthVerifier.empty()) return base::Fail(ErrOAuthVerifierMissing);
  // WaitOAuth refuses to run without this verifier, so it is saved before the reply invites the
  // client to take that step.
  sessions_.Update(id, [&](AuthSession& s) { s.oauthVerifier = login->OAuthVerifier; });
  if (d_.KillSwitch) {
    auto r = d_.KillSwitch->PortalVisitStart(ctx);
    // A portal visit already under way is as good as a new one here, so starting the login again
    // during a visit still succeeds. CaptivePortal, by contrast, reports that same error.
    if (!r && !base::Is(r.error(), killswitch::ErrPortalVisitInProgress)) return base::Fail(r.error());
  }
  ::AuthenticateResponse resp;
  AddStep(resp, EncodeMethod(method), ::WAIT_OAUTH);
  resp.set_oauth_redirect_link(login->OAuthRedirectURL);
  return resp;
}

// Blocks until a token arrives, the caller's context ends or kWaitOAuthTimeout passes, then makes
// a second login call with the token and the saved verifier.
AuthService::Reply AuthService::WaitOAuth(const base::Context& ctx, uint32_t id, const std::string& organization,
                                          const std::string& method) {
  auto session = sessions_.Get(id);
  if (!session || session->oauthVerifier.empty()) return base::Fail(ErrOAuthVerifierMissing);
  base::Select sel;
  int got = sel.OnRecv(oauth_token_chan_);
  int done = sel.OnDone(ctx);
  sel.OnTimeout(*d_.Clock, kWaitOAuthTimeout);
  int fired = sel.Wait();
  if (fired == done) return base::Fail(StatusErrorOf(kCodeCancelled, ctx.Err().Text()));
  if (fired != got) return base::Fail(StatusErrorOf(kCodeDeadlineExceeded, "DeadlineExceeded"));
  auto token = sel.TakeRecv<std::string>(got);
  // The receive case also fires when the channel closes, and then there is no token to take.
  if (!token) return base::Fail(Internal(base::NewError("exchange token hand-over closed")));

  auto login = CallLogin(ctx, "oauth_token_fetch", organization, method, *token, session->oauthVerifier);
  if (!login) return base::Fail(login.error());
  // An engaged result is a finished reply, so this step ends before CompleteLogin and the session
  // survives for the next request.
  if (auto handled = DetectTwoFactor(ctx, id, method, *login)) return std::move(*handled);
  if (auto terms = HandleTermsOfService(ctx, method, id, *login)) return std::move(*terms);
  auto done_login = CompleteLogin(ctx, organization, method, *login);
  if (!done_login) return base::Fail(done_login.error());
  sessions_.Delete(id);
  return ::AuthenticateResponse{};
}

// Returns nullopt when login may go on, otherwise the reply to send: a failure or the agree and
// decline steps. The user is fetched with the tokens of the new login, which are put in the
// context because login is not complete yet.
std::optional<AuthService::Reply> AuthService::HandleTermsOfService(const base::Context& ctx, const std::string& method,
                                                                    uint32_t id, const auth::LoginResponse& login) {
  if (!d_.Login.UserApi || !d_.Users) return base::Fail(Internal(ErrServiceUnavailable));
  base::Context with_tokens = base::WithValue(ctx, auth::KeyAccessToken, login.Token);
  with_tokens = base::WithValue(with_tokens, auth::KeyRenewToken, login.RenewToken);
  auto user = d_.Login.UserApi->GetCurrentUser(with_tokens);
  if (!user) return base::Fail(user.error());
  if (!user->IsProvisioned) return std::nullopt;
  base::Context with_user = base::WithValue(with_tokens, core::KeyUserID, user->Identifier);
  auto stored = d_.Users->GetUserByID(with_user, user->Identifier);
  // A failed lookup counts as not accepted, so a user with no stored record is asked.
  if (stored && stored->TermsOfServiceAccepted) return std::nullopt;
  // The answer comes in a separate request, and AgreeToTerms rejects it unless both values are
  // here.
  sessions_.Update(id, [&](AuthSession& s) {
    s.userRecord = *user;
    s.loginResp = login;
  });
  ::AuthenticateResponse resp;
  AddStep(resp, EncodeMethod(method), ::AGREE_TO_TERMS_OF_SERVICE);
  AddStep(resp, EncodeMethod(method), ::DECLINE_TO_TERMS_OF_SERVICE);
  return resp;
}

AuthService::Reply AuthService::AgreeToTerms(const base::Context& ctx, uint32_t id, const std::string& method) {
  auto session = sessions_.Get(id);
  if (!session || !session->userRecord || !session->loginResp) return base::Fail(ErrBadAction);
  if (!d_.Users) return base::Fail(Internal(ErrServiceUnavailable));
  core::User user = *session->userRecord;
  user.TermsOfServiceAccepted = true;
  base::Context with_user = base::WithValue(ctx, core::KeyUserID, user.Identifier);
  // Acceptance is stored before login completes. If CompleteLogin then fails, the session remains
  // and the agree step can be repeated.
  if (auto r = d_.Users->StoreUser(with_user, user); !r) return base::Fail(r.error());
  auto suggest = CompleteLogin(ctx, session->organization, method, *session->loginResp);
  if (!suggest) return base::Fail(suggest.error());
  sessions_.Delete(id);
  ::AuthenticateResponse resp;
  resp.set_suggest_another_2fa_method(*suggest);
  return resp;
}

AuthService::Reply AuthService::Handle2FA(const base::Context& ctx, uint32_t id, ::Action action) {
  auto session = sessions_.Get(id);
  if (!session || session->twoFactorToken.empty()) return base::Fail(Err2FATokenMissing);
  // Triggering the SMS only has the code sent; the session and its token stay for the submit step
  // that follows.
  if (action == ::TRIGGER_2FA_SMS) {
    if (!d_.Login.SmsProducer) return base::Fail(Internal(ErrServiceUnavailable));
    if (auto r = d_.Login.SmsProducer->TriggerSMS(ctx, session->twoFactorToken); !r) return base::Fail(r.error());
    ::AuthenticateResponse resp;
    AddStep(resp, ::TWO_FACTOR, ::SUBMIT_2FA_SMS_CODE);
    return resp;
  }
  base::Context c = ctx;
  if (action == ::SUBMIT_2FA_SMS_CODE) c = base::WithValue(c, auth::TwoFactorKeyMethod, auth::TwoFactorMethod("sms"));
  if (action == ::SUBMIT_2FA_TOTP_CODE) c = base::WithValue(c, auth::TwoFactorKeyMethod, auth::TwoFactorMethod("totp"));
  if (action == ::SUBMIT_2FA_RECOVERY_CODE) {
    c = base::WithValue(c, auth::TwoFactorKeyMethod, auth::TwoFactorMethod("recovery"));
  }
  // The token and the chosen method travel in the context, which is why the login call below has
  // empty arguments. For an SMS code, c holds "sms" and the session's token.
  c = base::WithValue(c, auth::TwoFactorKeyToken, session->twoFactorToken);
  auto login = CallLogin(c, "2fa", "", "", "", "");
  if (!login) return base::Fail(login.error());
  if (auto terms = HandleTermsOfService(c, session->method, id, *login)) return std::move(*terms);
  auto suggest = CompleteLogin(c, session->organization, session->method, *login);
  if (!suggest) return base::Fail(suggest.error());
  sessions_.Delete(id);
  ::AuthenticateResponse resp;
  resp.set_suggest_another_2fa_method(*suggest);
  return resp;
}

AuthService::Reply AuthService::CaptivePortal(const base::Context& ctx) {
  if (!d_.KillSwitch) return base::Fail(Internal(ErrServiceUnavailable));
  if (auto r = d_.KillSwitch->PortalVisitStart(ctx); !r) return base::Fail(r.error());
  return ::AuthenticateResponse{};
}

}  // namespace rpc
