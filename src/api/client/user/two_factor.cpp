/*
 * Manages the current user's two-factor methods at the backend: listing, enrolling, confirming and
 * removing them. An operation checks its input and decides which credentials apply, Request wraps
 * path, body and credentials into a call, and the resource sends it, running Authorise to set the
 * headers. Login status comes from the shared state, while the session token is read from the
 * session store only at the moment of authorising. Enrolling and confirming belong together: the
 * secret from GenSecret comes back to Verify through the context.
 */
#include "api/client/user/two_factor.h"

#include "api/httpext/json.h"
#include "core/errors.h"

namespace api::client::user {
namespace {

struct MethodConfigBody {
  auth::TwoFactorMethodConfig cfg;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("Method", cfg.Method).Read("Enabled", cfg.Enabled).Read("Config", cfg.Config).Done();
  }
};

struct TokenBody {
  std::string token;
  base::Result<void> FromJSON(const httpext::Json& v) { return httpext::Fields(v).Read("token", token).Done(); }
};

// Each recovery code arrives wrapped in its own object, so [{"code":"r1"}] is decoded here first
// and flattened to "r1" in Verify.
struct RecoveryCode {
  std::string code;
  base::Result<void> FromJSON(const httpext::Json& v) { return httpext::Fields(v).Read("code", code).Done(); }
};

struct RecoveryBody {
  std::vector<RecoveryCode> codes;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("recovery_codes", codes).Done();
  }
};

struct SetupTokenBody {
  std::string token;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("2fa_setup_token", token).Done();
  }
};

// Verify and Deactivate append the method to the request path, so this check limits them to two
// known paths.
bool Supported(const auth::TwoFactorMethod& m) { return m == "sms" || m == "totp"; }

}  // namespace

bool TwoFactorSetupService::LoggedIn() const { return data_state_.LoginStatus() == core::LoginStatus::kLoggedIn; }

// Fails only when there is neither a login nor a set-up token. When both exist both are kept, and
// the request carries both headers.
base::Result<TwoFactorSetupService::Auth> TwoFactorSetupService::ChooseAuth(const base::Context& ctx) const {
  Auth a;
  a.session = LoggedIn();
  a.setup_token = ctx.Value<std::string>(auth::KeyTwoFactorSetupToken).value_or("");
  if (!a.session && a.setup_token.empty()) return base::Fail(ErrNoAuthMethod);
  return a;
}

// A failed session read is returned even when a set-up token is present; there is no fallback to
// the token alone.
base::Result<void> TwoFactorSetupService::Authorise(const base::Context& ctx, httputil::Request& req, const Auth& a) {
  if (a.session) {
    auto s = sessions_.GetSession(ctx);
    if (!s) return base::Fail(s.error());
    common::SetTokenAuth(req, s->Token);
  }
  if (!a.setup_token.empty()) req.header.Set("X-2Fa-Setup-Token", a.setup_token);
  return {};
}

// Standard authorisation is switched off with kNone and replaced by the callback. The callback
// copies a but refers to ctx, so the returned call must be sent while the caller's context is
// still alive.
common::Call TwoFactorSetupService::Request(const base::Context& ctx, std::string_view method, std::string path,
                                            const Auth& a, std::string body) {
  return common::Call{.method = method,
                      .path = std::move(path),
                      .body = std::move(body),
                      .auth = common::Auth::kNone,
                      .authorise = [this, &ctx, a](httputil::Request& req) { return Authorise(ctx, req, a); }};
}

base::Result<std::vector<auth::TwoFactorMethodConfig>> TwoFactorSetupService::Configuration(const base::Context& ctx) {
  std::vector<MethodConfigBody> body;
  // Without a session the request goes out unauthorised: the set-up token plays no part here.
  auto sent =
      resource_.Fetch(ctx, Request(ctx, "GET", "/v1/users/current/2fa/configuration", Auth{LoggedIn(), ""}), body);
  if (!sent) return base::Fail(sent.error());
  std::vector<auth::TwoFactorMethodConfig> out;
  out.reserve(body.size());
  for (auto& b : body) out.push_back(std::move(b.cfg));
  return out;
}

// Credentials are checked before the method, so an unsupported method without credentials reports
// ErrNoAuthMethod. For "sms" the backend sends the code to the phone and the result is empty; for
// "totp" the result is the secret to be confirmed later.
base::Result<TwoFactorSecret> TwoFactorSetupService::GenSecret(const base::Context& ctx,
                                                               const auth::TwoFactorMethod& method) {
  auto a = ChooseAuth(ctx);
  if (!a) return base::Fail(a.error());
  common::Call call;
  if (method == "sms") {
    auto phone = ctx.Value<std::string>(auth::TwoFactorKeyPhone);
    if (!phone) return base::Fail(ErrPhoneNotSet);
    call = Request(ctx, "POST", "/v1/users/current/2fa/sms/verification", *a,
                   httpext::ObjectWriter().Add("phone_no", *phone).String());
  } else if (method == "totp") {
    call = Request(ctx, "GET", "/v1/users/current/2fa/totp/token", *a);
  } else {
    return base::Fail(ErrUnsupportedMethod);
  }
  TokenBody body;
  httpext::Into<TokenBody> into(body);
  // Only "totp" has an answer to decode. The SMS request passes no receiver, so a 204 without a
  // body is fine.
  auto sent = resource_.Send(ctx, std::move(call), method == "totp" ? &into : nullptr);
  if (!sent) return base::Fail(sent.error());
  return method == "totp" ? body.token : TwoFactorSecret();
}

base::Result<TwoFactorRecoveryCodes> TwoFactorSetupService::Verify(const base::Context& ctx,
                                                                   const auth::TwoFactorMethod& method,
                                                                   const std::string& code) {
  // The local checks run as method, secret, credentials, and the first failure decides the error.
  if (!Supported(method)) return base::Fail(ErrUnsupportedMethod);
  auto secret = ctx.Value<std::string>(auth::TwoFactorKeyToken);
  if (!secret && method == "totp") return base::Fail(ErrTwoFactorTokenMissing);
  auto a = ChooseAuth(ctx);
  if (!a) return base::Fail(a.error());
  // Reached without a secret only for "sms", where the field is still sent, as an empty text.
  std::string body = httpext::ObjectWriter().Add("token", secret.value_or("")).Add("code", code).String();
  RecoveryBody answer;
  auto sent =
      resource_.Fetch(ctx, Request(ctx, "POST", "/v1/users/current/2fa/" + method, *a, std::move(body)), answer);
  if (!sent) return base::Fail(sent.error());
  TwoFactorRecoveryCodes out;
  out.reserve(answer.codes.size());
  for (auto& c : answer.codes) out.push_back(std::move(c.code));
  return out;
}

base::Result<TwoFactorSecret> TwoFactorSetupService::Deactivate(const base::Context& ctx,
                                                                const auth::TwoFactorMethod& method) {
  if (!Supported(method)) return base::Fail(ErrUnsupportedMethod);
  // Removal needs a login: a set-up token in the context is neither accepted as a substitute nor
  // sent along, hence the empty token in Auth below.
  if (!LoggedIn()) return base::Fail(core::ErrNoAuthToken);
  SetupTokenBody answer;
  auto sent = resource_.Fetch(ctx, Request(ctx, "DELETE", "/v1/users/current/2fa/" + method, Auth{true, ""}), answer);
  // A success without a body still removed the method; it just hands back no set-up token.
  if (sent || common::IsJSONSyntaxError(sent.error())) return answer.token;
  return base::Fail(sent.error());
}

// The service keeps references to state and sessions, so both must outlive it.
std::shared_ptr<TwoFactorSetupService> NewTwoFactorSetupService(std::string base_url, httputil::ClientPtr client,
                                                                core::data::State& state, core::Sessions& sessions,
                                                                logging::LoggerPtr logger) {
  return std::make_shared<TwoFactorSetupService>(
      common::MakeEndpoint(std::move(base_url), std::move(client), std::move(logger)), state, sessions);
}

}  // namespace api::client::user
