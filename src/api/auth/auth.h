// The backend's authentication endpoints: one Manager per way of obtaining tokens (e-mail and
// password, two-factor code, identity-provider start and exchange, renewal), the adapter that
// turns a renewal into a Session, the organisation's login methods and the two-factor steps
// before a code is entered. Managers keep no state: a login step's inputs come in its
// LoginRequest or as values of the call's Context under the keys below.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errmap/errors.h"
#include "api/httpext/httpext.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "core/types.h"
#include "httputil/http.h"
#include "log/logger.h"
#include "util/util.h"

namespace api::auth {

// A login method: "email_password", "2fa", "oauth_token_fetch", "google", "azure_ad", "okta",
// "one_login", "jumpcloud".
using Method = std::string;
// A second-factor method: "sms", "totp", "recovery".
using TwoFactorMethod = std::string;

struct TwoFactorMethodConfig {
  TwoFactorMethod Method;
  bool Enabled = false;
  std::map<std::string, std::string> Config;

  base::Result<void> FromJSON(const httpext::Json& v);
  bool operator==(const TwoFactorMethodConfig&) const = default;
};

struct LoginRequest {
  std::string Organization;
  Method OAuthMethod;  // the identity provider
  std::string OAuthToken;
  std::string OAuthVerifier;
};

// A finished login fills the first four; a login that needs a second factor only
// TwoFactorHeaderToken; one that needs two-factor set-up first only TwoFactorSetupToken; the
// identity-provider start only the last two.
struct LoginResponse {
  std::string Token;
  std::string RenewToken;
  base::Time ExpiresAt;
  base::Time RenewExpiresAt;
  std::string TwoFactorHeaderToken;
  std::string TwoFactorSetupToken;
  std::string OAuthRedirectURL;
  std::string OAuthVerifier;
};

// Context keys. Three types, so equal numbers of different kinds never collide.
// Values are std::string unless noted.
enum Key : int64_t {
  KeyAccessToken = 0,
  KeyRenewToken = 1,
  KeyTwoFactorToken = 20,       // from "X-2Fa-Token"
  KeyTwoFactorSetupToken = 21,  // from "X-2Fa-Setup-Token"
};
enum BasicKey : int64_t {
  BasicKeyEmail = 0,
  BasicKeyPassword = 1,  // std::shared_ptr<const base::SecureString>
  BasicKeyOrganization = 100,
  BasicKeyHeaders = 101,  // httpext::Headers: extra login headers
};
enum TwoFactorKey : int64_t {
  TwoFactorKeyToken = 0,  // during set-up: the TOTP secret
  TwoFactorKeyCode = 1,
  TwoFactorKeyMethod = 2,  // TwoFactorMethod
  TwoFactorKeyPhone = 3,
};

using Password = std::shared_ptr<const base::SecureString>;

// The login password: a reference to the locked buffer found in the context. It is written into
// a request body only inside locked memory.
class Pass {
 public:
  explicit Pass(Password buffer) : buffer_(std::move(buffer)) {}
  const base::SecureString& Buffer() const { return *buffer_; }

 private:
  Password buffer_;
};
Pass NewPass(Password buffer);

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<LoginResponse> Login(const base::Context& ctx, const LoginRequest& req) = 0;
};
using ManagerPtr = std::shared_ptr<Manager>;

class LoginMethods {
 public:
  virtual ~LoginMethods() = default;
  virtual base::Result<std::vector<Method>> Get(const base::Context& ctx, const std::string& organization) = 0;
};

class TwoFactorConfigFetcher {
 public:
  virtual ~TwoFactorConfigFetcher() = default;
  virtual base::Result<std::vector<TwoFactorMethodConfig>> Configuration(const base::Context& ctx) = 0;
};

class TwoFactorSMSProducer {
 public:
  virtual ~TwoFactorSMSProducer() = default;
  virtual base::Result<void> TriggerSMS(const base::Context& ctx, const std::string& token) = 0;
};

// What every endpoint holds: the authentication base URL, the HTTP client, the logger and the
// clock that dates token expiries.
struct Endpoint {
  std::string base;
  httputil::ClientPtr client;
  logging::LoggerPtr logger;
  base::Clock* clock = &base::SystemClock();
};

// A missing logger becomes a root logger and a missing client the default one, each logged.
Endpoint MakeEndpoint(std::string base, httputil::ClientPtr client, logging::LoggerPtr logger,
                      base::Clock& clock = base::SystemClock());

class Basic final : public Manager {
 public:
  Basic(Endpoint ep, errmap::ErrorMap codes) : ep_(std::move(ep)), codes_(std::move(codes)) {}
  base::Result<LoginResponse> Login(const base::Context& ctx, const LoginRequest& req) override;

 private:
  Endpoint ep_;
  errmap::ErrorMap codes_;
};

class TwoFactor final : public Manager {
 public:
  explicit TwoFactor(Endpoint ep) : ep_(std::move(ep)) {}
  base::Result<LoginResponse> Login(const base::Context& ctx, const LoginRequest& req) override;

 private:
  Endpoint ep_;
};

class OAuth final : public Manager {
 public:
  OAuth(Endpoint ep, errmap::ErrorMap codes, util::RandomReader rnd = util::SystemRandom())
      : ep_(std::move(ep)), codes_(std::move(codes)), rnd_(std::move(rnd)) {}
  base::Result<LoginResponse> Login(const base::Context& ctx, const LoginRequest& req) override;

 private:
  Endpoint ep_;
  errmap::ErrorMap codes_;
  util::RandomReader rnd_;
};

class OAuthTokenFetch final : public Manager {
 public:
  OAuthTokenFetch(Endpoint ep, errmap::ErrorMap codes) : ep_(std::move(ep)), codes_(std::move(codes)) {}
  base::Result<LoginResponse> Login(const base::Context& ctx, const LoginRequest& req) override;

 private:
  Endpoint ep_;
  errmap::ErrorMap codes_;
};

class Renew final : public Manager {
 public:
  explicit Renew(Endpoint ep) : ep_(std::move(ep)) {}
  base::Result<LoginResponse> Login(const base::Context& ctx, const LoginRequest& req) override;

 private:
  Endpoint ep_;
};

// Turns a wrapped manager's 4xx HttpError into core::ErrNoAuthToken.
class Transform final : public Manager {
 public:
  Transform(base::Context ctx, ManagerPtr wrapped) : ctx_(std::move(ctx)), wrapped_(std::move(wrapped)) {}
  base::Result<LoginResponse> Login(const base::Context& ctx, const LoginRequest& req) override;
  // Logs in with the stored context and an empty request.
  base::Result<core::Session> GetSession();

 private:
  base::Context ctx_;
  ManagerPtr wrapped_;
};

class DefaultLoginMethods final : public LoginMethods {
 public:
  DefaultLoginMethods(Endpoint ep, std::vector<Method> supported)
      : ep_(std::move(ep)), supported_(std::move(supported)) {}
  base::Result<std::vector<Method>> Get(const base::Context& ctx, const std::string& organization) override;

 private:
  Endpoint ep_;
  std::vector<Method> supported_;
};

class TwoFactorOperations final : public TwoFactorConfigFetcher, public TwoFactorSMSProducer {
 public:
  explicit TwoFactorOperations(Endpoint ep) : ep_(std::move(ep)) {}
  base::Result<std::vector<TwoFactorMethodConfig>> Configuration(const base::Context& ctx) override;
  base::Result<void> TriggerSMS(const base::Context& ctx, const std::string& token) override;

 private:
  Endpoint ep_;
};

// Constructors: base URL without trailing slash; a null client or logger is replaced and logged.
std::shared_ptr<Basic> NewBasic(std::string base, httputil::ClientPtr client, errmap::ErrorMap codes,
                                logging::LoggerPtr logger);
std::shared_ptr<TwoFactor> NewTwoFactor(std::string base, httputil::ClientPtr client, logging::LoggerPtr logger);
std::shared_ptr<OAuth> NewOAuth(std::string base, httputil::ClientPtr client, errmap::ErrorMap codes,
                                logging::LoggerPtr logger);
std::shared_ptr<OAuthTokenFetch> NewOAuthTokenFetch(std::string base, httputil::ClientPtr client,
                                                    errmap::ErrorMap codes, logging::LoggerPtr logger);
std::shared_ptr<Renew> NewRenew(std::string base, httputil::ClientPtr client, logging::LoggerPtr logger);
std::shared_ptr<DefaultLoginMethods> NewDefaultLoginMethods(std::string base, std::vector<Method> supported,
                                                            httputil::ClientPtr client, logging::LoggerPtr logger);
std::shared_ptr<TwoFactorOperations> NewTwoFactorOperations(std::string base, httputil::ClientPtr client,
                                                            logging::LoggerPtr logger);
std::shared_ptr<Transform> NewTransform(base::Context ctx, ManagerPtr wrapped);

// The PKCE pair: a verifier of 92 base64 characters from 69 random bytes, and the challenge,
// the base64 of the SHA-256 of those bytes (44 characters).
struct OAuthChallenge {
  std::string challenge;
  std::string verifier;
};
base::Result<OAuthChallenge> GenerateOAuthChallenge(const util::RandomReader& rnd);

}  // namespace api::auth
