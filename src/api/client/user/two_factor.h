// The user's own two-factor methods at the backend: which are configured, the enrolment of an
// SMS or TOTP method, its confirmation with a code (giving recovery codes), and removal.
// A request is authorised with the stored session's token while the daemon is logged in, with a
// two-factor set-up token from the request context (auth::KeyTwoFactorSetupToken), or both.
// Nothing is retried or translated here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/auth/auth.h"
#include "api/client/common/resource.h"
#include "core/data/state.h"
#include "core/store.h"

namespace api::client::user {

// A TOTP secret or a set-up token.
using TwoFactorSecret = std::string;
using TwoFactorRecoveryCodes = std::vector<std::string>;

inline const base::Error ErrUnsupportedMethod = base::NewError("unsupported 2FA method requested");
inline const base::Error ErrNoAuthMethod = base::NewError("no adequate authentication method available");
inline const base::Error ErrTwoFactorTokenMissing = base::NewError("2FA token is missing");
inline const base::Error ErrPhoneNotSet = base::NewError("phone number is not set");

class TwoFactorService {
 public:
  virtual ~TwoFactorService() = default;
  virtual base::Result<std::vector<auth::TwoFactorMethodConfig>> Configuration(const base::Context& ctx) = 0;
  // The set-up token the backend hands back (possibly empty).
  virtual base::Result<TwoFactorSecret> Deactivate(const base::Context& ctx, const auth::TwoFactorMethod& method) = 0;
  // Empty for "sms" (the code goes out by SMS to auth::TwoFactorKeyPhone), the secret for "totp".
  virtual base::Result<TwoFactorSecret> GenSecret(const base::Context& ctx, const auth::TwoFactorMethod& method) = 0;
  // The TOTP secret being confirmed travels as auth::TwoFactorKeyToken.
  virtual base::Result<TwoFactorRecoveryCodes> Verify(const base::Context& ctx, const auth::TwoFactorMethod& method,
                                                      const std::string& code) = 0;
};

class TwoFactorSetupService final : public TwoFactorService {
 public:
  TwoFactorSetupService(common::Endpoint ep, core::data::State& state, core::Sessions& sessions)
      : resource_(std::move(ep)), data_state_(state), sessions_(sessions) {}

  base::Result<std::vector<auth::TwoFactorMethodConfig>> Configuration(const base::Context& ctx) override;
  base::Result<TwoFactorSecret> Deactivate(const base::Context& ctx, const auth::TwoFactorMethod& method) override;
  base::Result<TwoFactorSecret> GenSecret(const base::Context& ctx, const auth::TwoFactorMethod& method) override;
  base::Result<TwoFactorRecoveryCodes> Verify(const base::Context& ctx, const auth::TwoFactorMethod& method,
                                              const std::string& code) override;

 private:
  struct Auth {
    bool session = false;
    std::string setup_token;
  };
  base::Result<Auth> ChooseAuth(const base::Context& ctx) const;
  // A request of these endpoints, authorised by a rather than by the access token.
  common::Call Request(const base::Context& ctx, std::string_view method, std::string path, const Auth& a,
                       std::string body = {});
  base::Result<void> Authorise(const base::Context& ctx, httputil::Request& req, const Auth& a);
  bool LoggedIn() const;

  common::Resource resource_;
  core::data::State& data_state_;
  core::Sessions& sessions_;
};

// A null client or logger is replaced and logged.
std::shared_ptr<TwoFactorSetupService> NewTwoFactorSetupService(std::string base_url, httputil::ClientPtr client,
                                                                core::data::State& state, core::Sessions& sessions,
                                                                logging::LoggerPtr logger);

}  // namespace api::client::user
