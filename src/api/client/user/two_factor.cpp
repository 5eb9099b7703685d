#include "api/client/user/two_factor.h"

#include "api/httpext/json.h"
#include "core/errors.h"

namespace api::client::user {
namespace {

// Its own error body: every answer of these endpoints may carry {"code", "message"}.
using errResp = httpext::ResponseBody;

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

bool Supported(const auth::TwoFactorMethod& m) { return m == "sms" || m == "totp"; }

}  // namespace

bool TwoFactorSetupService::LoggedIn() const { return data_state_.LoginStatus() == core::LoginStatus::kLoggedIn; }

base::Result<TwoFactorSetupService::Auth> TwoFactorSetupService::ChooseAuth(const base::Context& ctx) const {
  Auth a;
  a.session = LoggedIn();
  a.setup_token = ctx.Value<std::string>(auth::KeyTwoFactorSetupToken).value_or("");
  if (!a.session && a.setup_token.empty()) return base::Fail(ErrNoAuthMethod);
  return a;
}

base::Result<void> TwoFactorSetupService::Authorise(const base::Context& ctx, httputil::Request& req, const Auth& a) {
  if (a.session) {
    auto s = sessions_.GetSession(ctx);
    if (!s) return base::Fail(s.error());
    common::SetTokenAuth(req, s->Token);
  }
  if (!a.setup_token.empty()) req.header.Set("X-2Fa-Setup-Token", a.setup_token);
  return {};
}

base::Result<std::vector<auth::TwoFactorMethodConfig>> TwoFactorSetupService::Configuration(const base::Context& ctx) {
  auto req = httpext::NewRequestWithContextAndHeaders(ctx, "GET", ep_.url + "/v1/users/current/2fa/configuration");
  if (!req) return base::Fail(req.error());
  // Without a session the request goes out unauthorised: the set-up token plays no part here.
  if (auto r = Authorise(ctx, *req, Auth{LoggedIn(), ""}); !r) return base::Fail(r.error());
  errResp err_body;
  std::vector<MethodConfigBody> body;
  httpext::Into<std::vector<MethodConfigBody>> into(body);
  auto o = httpext::DoRequest(*ep_.client, *ep_.logger, *req, err_body, &into);
  if (!o.ok()) return base::Fail(o.err);
  std::vector<auth::TwoFactorMethodConfig> out;
  out.reserve(body.size());
  for (auto& b : body) out.push_back(std::move(b.cfg));
  return out;
}

base::Result<TwoFactorSecret> TwoFactorSetupService::GenSecret(const base::Context& ctx,
                                                               const auth::TwoFactorMethod& method) {
  auto a = ChooseAuth(ctx);
  if (!a) return base::Fail(a.error());
  base::Result<httputil::Request> req = base::Fail(ErrUnsupportedMethod);
  if (method == "sms") {
    auto phone = ctx.Value<std::string>(auth::TwoFactorKeyPhone);
    if (!phone) return base::Fail(ErrPhoneNotSet);
    req = httpext::NewRequestWithContextAndHeaders(ctx, "POST", ep_.url + "/v1/users/current/2fa/sms/verification",
                                                   httpext::ObjectWriter().Add("phone_no", *phone).String());
  } else if (method == "totp") {
    req = httpext::NewRequestWithContextAndHeaders(ctx, "GET", ep_.url + "/v1/users/current/2fa/totp/token");
  }
  if (!req) return base::Fail(req.error());
  if (auto r = Authorise(ctx, *req, *a); !r) return base::Fail(r.error());
  errResp err_body;
  TokenBody body;
  httpext::Into<TokenBody> into(body);
  auto o = httpext::DoRequest(*ep_.client, *ep_.logger, *req, err_body, method == "totp" ? &into : nullptr);
  if (!o.ok()) return base::Fail(o.err);
  return method == "totp" ? body.token : TwoFactorSecret();
}

base::Result<TwoFactorRecoveryCodes> TwoFactorSetupService::Verify(const base::Context& ctx,
                                                                   const auth::TwoFactorMethod& method,
                                                                   const std::string& code) {
  if (!Supported(method)) return base::Fail(ErrUnsupportedMethod);
  auto secret = ctx.Value<std::string>(auth::TwoFactorKeyToken);
  if (!secret && method == "totp") return base::Fail(ErrTwoFactorTokenMissing);
  auto a = ChooseAuth(ctx);
  if (!a) return base::Fail(a.error());
  std::string body = httpext::ObjectWriter().Add("token", secret.value_or("")).Add("code", code).String();
  auto req = httpext::NewRequestWithContextAndHeaders(ctx, "POST", ep_.url + "/v1/users/current/2fa/" + method,
                                                      std::move(body));
  if (!req) return base::Fail(req.error());
  if (auto r = Authorise(ctx, *req, *a); !r) return base::Fail(r.error());
  errResp err_body;
  RecoveryBody answer;
  httpext::Into<RecoveryBody> into(answer);
  auto o = httpext::DoRequest(*ep_.client, *ep_.logger, *req, err_body, &into);
  if (!o.ok()) return base::Fail(o.err);
  TwoFactorRecoveryCodes out;
  out.reserve(answer.codes.size());
  for (auto& c : answer.codes) out.push_back(std::move(c.code));
  return out;
}

base::Result<TwoFactorSecret> TwoFactorSetupService::Deactivate(const base::Context& ctx,
                                                                const auth::TwoFactorMethod& method) {
  if (!Supported(method)) return base::Fail(ErrUnsupportedMethod);
  if (!LoggedIn()) return base::Fail(core::ErrNoAuthToken);
  auto req = httpext::NewRequestWithContextAndHeaders(ctx, "DELETE", ep_.url + "/v1/users/current/2fa/" + method);
  if (!req) return base::Fail(req.error());
  if (auto r = Authorise(ctx, *req, Auth{true, ""}); !r) return base::Fail(r.error());
  errResp err_body;
  SetupTokenBody answer;
  httpext::Into<SetupTokenBody> into(answer);
  auto o = httpext::DoRequest(*ep_.client, *ep_.logger, *req, err_body, &into);
  // A success without a body still removed the method; it just hands back no set-up token.
  if (o.ok() || common::IsJSONSyntaxError(o.err)) return answer.token;
  return base::Fail(o.err);
}

std::shared_ptr<TwoFactorSetupService> NewTwoFactorSetupService(std::string base_url, httputil::ClientPtr client,
                                                                core::data::State& state, core::Sessions& sessions,
                                                                logging::LoggerPtr logger) {
  return std::make_shared<TwoFactorSetupService>(
      common::MakeEndpoint(std::move(base_url), std::move(client), std::move(logger)), state, sessions);
}

}  // namespace api::client::user
