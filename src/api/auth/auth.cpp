/*
 * Carries out the login calls of the backend's HTTP API and the queries around them. The Login
 * methods share one path: take inputs from the context or the request, post a JSON object, then
 * have Tokens turn the answer into a LoginResponse. Where a second factor may be demanded, a
 * failed outcome first goes through DetectTwoFactorRequirement, so a successful result can hold a
 * two-factor token instead of a session, and callers must look at which fields are filled. OAuth
 * takes two calls, tied together by the verifier that the first returns and the second sends.
 * Transform wraps another manager and simplifies its errors.
 */
#include "api/auth/auth.h"

#include <openssl/evp.h>

#include <cstring>

#include "api/httpext/json.h"
#include "base/base64.h"
#include "core/errors.h"
#include "errmap/errmap.h"
#include "httputil/middleware/transport.h"
#include "log/level_logger.h"

namespace api::auth {
namespace {

const base::Error kMissingFields = base::NewError("unknown remote error - missing fields");

// The answer of the token endpoints; also their error body.
struct LoginBody final : httpext::Error {
  std::string token, renew_token, expires_at, renew_expires_at;
  // Read from the same top-level object as the tokens, which lets one FromJSON serve both a token
  // answer and a refusal. Whether the tokens are present is for the Login methods to check.
  errmap::Response err;

  base::Result<void> FromJSON(const httpext::Json& v) override {
    return httpext::Fields(v)
        .Read("token", token)
        .Read("renew_token", renew_token)
        .Read("expires_at", expires_at)
        .Read("renew_expires_at", renew_expires_at)
        .Read("code", err.Code)
        .Read("message", err.Message)
        .Done();
  }
  base::Error Err() const override { return err.Err(); }
};

struct RedirectBody {
  std::string redirect_url;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("redirect_url", redirect_url).Done();
  }
};

struct MethodEntry {
  std::string method;
  base::Result<void> FromJSON(const httpext::Json& v) { return httpext::Fields(v).Read("method", method).Done(); }
};

// A body kept in locked memory, read out in chunks by the transport.
class SecureStream final : public httputil::BodyStream {
 public:
  // Takes the buffer over by move, so the bytes live as long as the stream and are not copied
  // here.
  explicit SecureStream(base::SecureBuffer buf) : buf_(std::move(buf)) {}
  // Keeps no position of its own: the caller names the offset, so the body can be read again from
  // the start. For 100 bytes and room for 64, offset 0 gives 64, offset 64 gives 36 and offset 100
  // gives 0, which marks the end.
  size_t ReadAt(size_t offset, std::span<char> out) const override {
    // Must come before the subtraction below, which is unsigned and would wrap to a huge count for
    // an offset past the end.
    if (offset >= buf_.Size()) return 0;
    size_t n = std::min(out.size(), buf_.Size() - offset);
    std::memcpy(out.data(), buf_.Data() + offset, n);
    return n;
  }

 private:
  base::SecureBuffer buf_;
};

// Checks presence only: an empty string that was set passes. The text in missing becomes the whole
// error message.
template <typename T, typename K>
base::Result<T> Required(const base::Context& ctx, K key, std::string_view missing) {
  auto v = ctx.Value<T>(key);
  if (!v) return base::Fail(base::NewError(std::string(missing)));
  return *v;
}

// The result points into the caller's slot, so slot must stay alive until the request has been
// built. Null means that the context holds no extra headers.
const httpext::Headers* ExtraHeaders(const base::Context& ctx, httpext::Headers& slot) {
  auto h = ctx.Value<httpext::Headers>(BasicKeyHeaders);
  if (!h) return nullptr;
  slot = std::move(*h);
  return &slot;
}

// POSTs a JSON body to path of the endpoint, with the context's extra login headers when asked;
// a request that cannot be built comes back as the outcome's error.
httpext::Outcome Post(const Endpoint& ep, const base::Context& ctx, std::string_view path, std::string body,
                      bool login_headers, httpext::Error& err_body, httpext::Decodable* result) {
  httpext::Headers slot;
  auto req = httpext::NewRequestWithContextAndHeaders(ctx, "POST", ep.base + std::string(path), std::move(body),
                                                      login_headers ? ExtraHeaders(ctx, slot) : nullptr);
  // No header exists on this path, so code that handles a failed outcome has to test o.header
  // before using it.
  if (!req) return httpext::Outcome{std::nullopt, req.error()};
  return httpext::DoRequest(*ep.client, *ep.logger, *req, err_body, result);
}

// Expiry times are worked out by ParseExpires from the local clock together with the server's own
// Date header. Empty tokens are copied as they are; a caller that needs them must check first.
LoginResponse Tokens(const Endpoint& ep, const LoginBody& body, const httputil::Header& header) {
  LoginResponse out;
  out.Token = body.token;
  out.RenewToken = body.renew_token;
  std::string date = header.Get("Date");
  out.ExpiresAt = httpext::ParseExpires(*ep.logger, ep.clock->Now(), date, body.expires_at);
  out.RenewExpiresAt = httpext::ParseExpires(*ep.logger, ep.clock->Now(), date, body.renew_expires_at);
  return out;
}

// A backend refusal that asks for a second factor (or its set-up) is the start of the next
// login step, not a failure.
base::Result<LoginResponse> DetectTwoFactorRequirement(const httpext::Outcome& o, const errmap::ErrorMap& codes) {
  // An error that is not a backend refusal, such as a failed connection, has no code to look up
  // and goes back unchanged.
  const auto* remote = base::As<errmap::RemoteError>(o.err);
  if (remote == nullptr) return base::Fail(o.err);
  // The backend's own code is translated through the map given to the login object. One that is
  // not in the map becomes kUnknownCode, matches neither case below and leaves the original error
  // as the result.
  auto it = codes.find(remote->Code);
  errmap::ErrorCode code = it == codes.end() ? errmap::kUnknownCode : it->second;
  LoginResponse out;
  if (code == errmap::kTwoFactorRequired) {
    // The token for the next step arrives in a response header, not in the body. It later goes
    // back to the backend as "2fa_token".
    out.TwoFactorHeaderToken = o.header ? o.header->Get("X-2Fa-Token") : "";
    return out;
  }
  // Set-up has its own header and its own field, so a caller can tell an account that must first
  // configure a second factor from one that just needs a code.
  if (code == errmap::kTwoFactorSetupRequired) {
    out.TwoFactorSetupToken = o.header ? o.header->Get("X-2Fa-Setup-Token") : "";
    return out;
  }
  return base::Fail(o.err);
}

}  // namespace

base::Result<void> TwoFactorMethodConfig::FromJSON(const httpext::Json& v) {
  return httpext::Fields(v).Read("method", Method).Read("enabled", Enabled).Read("configuration", Config).Done();
}

Pass NewPass(Password buffer) { return Pass(std::move(buffer)); }

// The logger is settled first because the notice about a missing client is written to it. The
// clock is kept as a plain pointer, so it must outlive the endpoint and the object built on it.
Endpoint MakeEndpoint(std::string base, httputil::ClientPtr client, logging::LoggerPtr logger, base::Clock& clock) {
  if (!logger) {
    logger = logging::NewLogger();
    logger->Error(errmap::ErrDefaultLogger);
  }
  if (!client) {
    client = httputil::middleware::DefaultClient();
    logger->Error(errmap::ErrDefaultClient);
  }
  return Endpoint{std::move(base), std::move(client), std::move(logger), &clock};
}

// Takes its inputs from the context and ignores the request. They are checked in the order email,
// password, organization, so with several missing the first one names the error.
base::Result<LoginResponse> Basic::Login(const base::Context& ctx, const LoginRequest&) {
  auto email = Required<std::string>(ctx, BasicKeyEmail, "email parameter is not set");
  if (!email) return base::Fail(email.error());
  auto password = ctx.Value<Password>(BasicKeyPassword);
  // Two ways of being absent: no value under the key, or a value that is itself a null handle. The
  // second would pass a test for presence alone.
  if (!password || !*password) return base::Fail(base::NewError("password parameter is not set"));
  auto org = Required<std::string>(ctx, BasicKeyOrganization, "organization parameter is not set");
  if (!org) return base::Fail(org.error());

  Pass pass = NewPass(*password);
  // The password goes in as a pointer to its buffer and the encoded object moves straight into the
  // stream, so this function never puts it in a std::string. pass must live until the encoding is
  // done.
  auto body = std::make_shared<SecureStream>(httpext::EncodeSecretObject({
      {"organization", *org},
      {"email", *email},
      {"password", {}, &pass.Buffer()},
  }));
  httpext::Headers slot;
  // Built here rather than through Post, which takes its body as a std::string.
  auto req =
      httpext::NewRequestWithContextAndHeaders(ctx, "POST", ep_.base + "/v1/tokens", body, ExtraHeaders(ctx, slot));
  if (!req) return base::Fail(req.error());
  LoginBody err_body, result;
  auto o = httpext::DoRequest(*ep_.client, *ep_.logger, *req, err_body, &result);
  // Comes before the token check: a refusal that asks for a second factor carries no tokens and
  // would otherwise be reported as missing fields.
  if (!o.ok()) return DetectTwoFactorRequirement(o, codes_);
  if (result.token.empty() || result.renew_token.empty()) return base::Fail(kMissingFields);
  return Tokens(ep_, result, *o.header);
}

// Second step after a login that returned a two-factor token. It posts to the same path as the
// password login, and the members of the body tell the two apart. Failures are returned as they
// are, since no further step follows.
base::Result<LoginResponse> TwoFactor::Login(const base::Context& ctx, const LoginRequest&) {
  auto token = Required<std::string>(ctx, TwoFactorKeyToken, "two factor token parameter is not set");
  if (!token) return base::Fail(token.error());
  auto code = Required<std::string>(ctx, TwoFactorKeyCode, "two factor code parameters is not set");
  if (!code) return base::Fail(code.error());
  auto method = Required<std::string>(ctx, TwoFactorKeyMethod, "two factor method parameter is not set");
  if (!method) return base::Fail(method.error());

  std::string body =
      httpext::ObjectWriter().Add("2fa_token", *token).Add("code", *code).Add("method", *method).String();
  httpext::ResponseBody err_body;
  LoginBody result;
  auto o = Post(ep_, ctx, "/v1/tokens", std::move(body), true, err_body, &result);
  if (!o.ok()) return base::Fail(o.err);
  if (result.token.empty() || result.renew_token.empty()) return base::Fail(kMissingFields);
  return Tokens(ep_, result, *o.header);
}

// Makes the pair for one OAuth login. 69 bytes is a multiple of three, so the verifier is 92
// base64 characters without padding. The digest is taken over the raw bytes, not over their base64
// text, and whoever compares the two must do likewise.
base::Result<OAuthChallenge> GenerateOAuthChallenge(const util::RandomReader& rnd) {
  base::SecureBuffer raw(69);
  if (auto r = rnd(raw.Bytes()); !r) return base::Fail(r.error());
  OAuthChallenge out;
  out.verifier = base::Base64Encode({raw.Data(), raw.Size()});
  unsigned char digest[32];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success and sets len, which is 32 for SHA-256.
  if (EVP_Digest(raw.Data(), raw.Size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return base::Fail(base::NewError("sha256 failed"));
  }
  out.challenge = base::Base64Encode({digest, len});
  return out;
}

// First half of the OAuth login. Only the challenge is sent; the verifier goes back to the caller,
// who must keep it and pass it to OAuthTokenFetch. Success here means a URL to open, not a
// session, and each call draws a new pair, so a verifier from an earlier call does not fit.
base::Result<LoginResponse> OAuth::Login(const base::Context& ctx, const LoginRequest& req) {
  auto pkce = GenerateOAuthChallenge(rnd_);
  if (!pkce)
    return base::Fail(base::WrapWithText(pkce.error(), "failed to generate challenge: " + pkce.error().Text()));
  std::string body = httpext::ObjectWriter()
                         .Add("organization_identifier", req.Organization)
                         .Add("method", req.OAuthMethod)
                         .Add("platform", "linux")
                         .Add("target", "platform")
                         .Add("challenge", pkce->challenge)
                         .String();
  httpext::ResponseBody err_body;
  RedirectBody result;
  // Adapts a plain struct to the Decodable that Post expects. It writes into result, which has to
  // outlive the call.
  httpext::Into<RedirectBody> into(result);
  auto o = Post(ep_, ctx, "/v2/oauth", std::move(body), true, err_body, &into);
  if (!o.ok()) return DetectTwoFactorRequirement(o, codes_);
  // A good status without a URL leaves the user nowhere to go, so it counts as a failure.
  if (result.redirect_url.empty()) return base::Fail(errmap::ErrUnknown);
  LoginResponse out;
  out.OAuthRedirectURL = result.redirect_url;
  out.OAuthVerifier = pkce->verifier;
  return out;
}

// Second half of the OAuth login. The verifier must be the one returned with the redirect that led
// to this exchange token. The backend may still ask for a second factor at this point, which is
// why the refusal is examined here too.
base::Result<LoginResponse> OAuthTokenFetch::Login(const base::Context& ctx, const LoginRequest& req) {
  std::string body =
      httpext::ObjectWriter().Add("exchange_token", req.OAuthToken).Add("verifier", req.OAuthVerifier).String();
  LoginBody err_body, result;
  auto o = Post(ep_, ctx, "/v2/oauth/exchange", std::move(body), true, err_body, &result);
  if (!o.ok()) return DetectTwoFactorRequirement(o, codes_);
  // An exchange that yields no token at all cannot log anyone in.
  if (result.token.empty() && result.renew_token.empty()) return base::Fail(kMissingFields);
  return Tokens(ep_, result, *o.header);
}

// The token comes from the context. Unlike the logins, a renewal goes out without the context's
// extra login headers, and a refusal is returned unchanged for a wrapper such as Transform to
// judge.
base::Result<LoginResponse> Renew::Login(const base::Context& ctx, const LoginRequest&) {
  auto token = Required<std::string>(ctx, KeyRenewToken, "renew token parameter is not set");
  if (!token) return base::Fail(token.error());
  std::string body = httpext::ObjectWriter().Add("renew_token", *token).String();
  httpext::ResponseBody err_body;
  LoginBody result;
  auto o = Post(ep_, ctx, "/v1/tokens/renew", std::move(body), false, err_body, &result);
  if (!o.ok()) return base::Fail(o.err);
  return Tokens(ep_, result, *o.header);
}

// Tells "log in again" from "try later": a 4xx answer such as 401 becomes ErrNoAuthToken, while a
// 503 or a network failure keeps its own error. Demands for a second factor that the wrapped
// manager has already turned into a result pass through.
base::Result<LoginResponse> Transform::Login(const base::Context& ctx, const LoginRequest& req) {
  auto r = wrapped_->Login(ctx, req);
  if (!r) {
    if (const auto* h = base::As<httpext::HttpError>(r.error()); h != nullptr && h->Err4xx()) {
      return base::Fail(core::ErrNoAuthToken);
    }
  }
  return r;
}

// Uses the context given at construction and an empty request, so the wrapped manager must find
// its inputs in the context, as Renew does. Only the tokens and their expiry times are carried
// over; a redirect or two-factor token in the response is not.
base::Result<core::Session> Transform::GetSession() {
  auto r = Login(ctx_, LoginRequest{});
  if (!r) return base::Fail(r.error());
  core::Session s;
  s.Token = r->Token;
  s.RenewToken = r->RenewToken;
  s.ExpiresAt = r->ExpiresAt;
  s.RenewExpiresAt = r->RenewExpiresAt;
  return s;
}

// Escaping the organization keeps a character such as "&" in its name from starting another query
// parameter.
base::Result<std::vector<Method>> DefaultLoginMethods::Get(const base::Context& ctx, const std::string& organization) {
  auto r = httpext::NewRequestWithContextAndHeaders(
      ctx, "GET", ep_.base + "/v1/authentication-methods?organization=" + httpext::QueryEscape(organization));
  if (!r) return base::Fail(r.error());
  httpext::ResponseBody err_body;
  std::vector<MethodEntry> entries;
  httpext::Into<std::vector<MethodEntry>> into(entries);
  auto o = httpext::DoRequest(*ep_.client, *ep_.logger, *r, err_body, &into);
  if (!o.ok()) return base::Fail(o.err);
  std::vector<Method> out;
  // The outer loop runs over the supported methods, so the result follows their order and not the
  // backend's. With supported a, b and an answer of b, x, a the result is a, b. Unsupported
  // methods drop out, and one that the backend lists twice appears twice.
  for (const auto& m : supported_) {
    for (const auto& e : entries) {
      if (e.method == m) out.push_back(m);
    }
  }
  return out;
}

// The token is part of the path here, so it is escaped; a "/" in it would otherwise be read as a
// new path segment.
base::Result<std::vector<TwoFactorMethodConfig>> TwoFactorOperations::Configuration(const base::Context& ctx) {
  auto token = Required<std::string>(ctx, KeyTwoFactorToken, "two factor token missing");
  if (!token) return base::Fail(token.error());
  auto r = httpext::NewRequestWithContextAndHeaders(ctx, "GET",
                                                    ep_.base + "/v1/2fa/configuration/" + httpext::PathEscape(*token));
  if (!r) return base::Fail(r.error());
  httpext::ResponseBody err_body;
  std::vector<TwoFactorMethodConfig> out;
  httpext::Into<std::vector<TwoFactorMethodConfig>> into(out);
  auto o = httpext::DoRequest(*ep_.client, *ep_.logger, *r, err_body, &into);
  if (!o.ok()) return base::Fail(o.err);
  return out;
}

// Passing null for the result means that no answer body is decoded: success is all the caller
// learns. The token comes as an argument, while Configuration takes its own from the context.
base::Result<void> TwoFactorOperations::TriggerSMS(const base::Context& ctx, const std::string& token) {
  std::string body = httpext::ObjectWriter().Add("2fa_token", token).String();
  httpext::ResponseBody err_body;
  auto o = Post(ep_, ctx, "/v1/2fa/sms", std::move(body), false, err_body, nullptr);
  if (!o.ok()) return base::Fail(o.err);
  return {};
}

// This and the factories below that take a client and logger go through MakeEndpoint, so the
// object they build starts with a usable client and logger even when null was passed.
std::shared_ptr<Basic> NewBasic(std::string base, httputil::ClientPtr client, errmap::ErrorMap codes,
                                logging::LoggerPtr logger) {
  return std::make_shared<Basic>(MakeEndpoint(std::move(base), std::move(client), std::move(logger)), std::move(codes));
}
std::shared_ptr<TwoFactor> NewTwoFactor(std::string base, httputil::ClientPtr client, logging::LoggerPtr logger) {
  return std::make_shared<TwoFactor>(MakeEndpoint(std::move(base), std::move(client), std::move(logger)));
}
std::shared_ptr<OAuth> NewOAuth(std::string base, httputil::ClientPtr client, errmap::ErrorMap codes,
                                logging::LoggerPtr logger) {
  return std::make_shared<OAuth>(MakeEndpoint(std::move(base), std::move(client), std::move(logger)), std::move(codes));
}
std::shared_ptr<OAuthTokenFetch> NewOAuthTokenFetch(std::string base, httputil::ClientPtr client,
                                                    errmap::ErrorMap codes, logging::LoggerPtr logger) {
  return std::make_shared<OAuthTokenFetch>(MakeEndpoint(std::move(base), std::move(client), std::move(logger)),
                                           std::move(codes));
}
std::shared_ptr<Renew> NewRenew(std::string base, httputil::ClientPtr client, logging::LoggerPtr logger) {
  return std::make_shared<Renew>(MakeEndpoint(std::move(base), std::move(client), std::move(logger)));
}
// The order of supported is the order in which Get lists the methods, so callers set their
// preference here.
std::shared_ptr<DefaultLoginMethods> NewDefaultLoginMethods(std::string base, std::vector<Method> supported,
                                                            httputil::ClientPtr client, logging::LoggerPtr logger) {
  return std::make_shared<DefaultLoginMethods>(MakeEndpoint(std::move(base), std::move(client), std::move(logger)),
                                               std::move(supported));
}
std::shared_ptr<TwoFactorOperations> NewTwoFactorOperations(std::string base, httputil::ClientPtr client,
                                                            logging::LoggerPtr logger) {
  return std::make_shared<TwoFactorOperations>(MakeEndpoint(std::move(base), std::move(client), std::move(logger)));
}
// Needs no endpoint, because requests are made by the wrapped manager. The context is kept for
// GetSession; Login uses the one it is given.
std::shared_ptr<Transform> NewTransform(base::Context ctx, ManagerPtr wrapped) {
  return std::make_shared<Transform>(std::move(ctx), std::move(wrapped));
}

}  // namespace api::auth
