// The account client: the logged-in user's profile, the account's services, the VPN service
// credentials and the upload of the tunnel public key, as three layers (Remote, ErrorHandling,
// Retry) that each implement Manager; the start-up stacks Retry over ErrorHandling over Remote.
// Also the two-factor set-up client (two_factor.h).
#pragma once

#include <memory>
#include <string>

#include "api/client/common/common.h"
#include "errmap/errors.h"
#include "api/httpext/httpext.h"
#include "base/clock.h"
#include "core/api.h"
#include "core/types.h"
#include "httputil/http.h"
#include "log/logger.h"

namespace api::client::user {

inline const base::Error ErrKeyNotSet = base::NewError("tarnwisp key not set");

// The backend code that means the public key is already known: the upload counts as done.
inline constexpr errmap::ErrorCode kKeyAlreadyUploaded = 301026;

class Manager : public core::UserApi {};
using ManagerPtr = std::shared_ptr<Manager>;

class Remote final : public Manager {
 public:
  explicit Remote(common::Endpoint ep) : ep_(std::move(ep)) {}
  base::Result<core::Credentials> GetCredentials(const base::Context& ctx) override;
  base::Result<core::User> GetCurrentUser(const base::Context& ctx) override;
  base::Result<core::Services> GetServices(const base::Context& ctx) override;
  base::Result<void> StoreTarnWispKeypair(const base::Context& ctx, const core::TarnWispKeypair& keypair) override;

 private:
  template <typename T>
  base::Result<httputil::Header> Get(const base::Context& ctx, std::string_view path, T& out);
  common::Endpoint ep_;
};

class ErrorHandling final : public Manager {
 public:
  ErrorHandling(ManagerPtr inner, errmap::ErrorMap err_map) : inner_(std::move(inner)), err_map_(std::move(err_map)) {}
  base::Result<core::Credentials> GetCredentials(const base::Context& ctx) override;
  base::Result<core::User> GetCurrentUser(const base::Context& ctx) override;
  base::Result<core::Services> GetServices(const base::Context& ctx) override;
  base::Result<void> StoreTarnWispKeypair(const base::Context& ctx, const core::TarnWispKeypair& keypair) override;

 private:
  ManagerPtr inner_;
  errmap::ErrorMap err_map_;
};

class Retry final : public Manager {
 public:
  Retry(ManagerPtr inner, httpext::Retry retry, base::Clock& clock = base::SystemClock())
      : inner_(std::move(inner)), retry_(std::move(retry)), clock_(clock) {}
  base::Result<core::Credentials> GetCredentials(const base::Context& ctx) override;
  base::Result<core::User> GetCurrentUser(const base::Context& ctx) override;
  base::Result<core::Services> GetServices(const base::Context& ctx) override;
  base::Result<void> StoreTarnWispKeypair(const base::Context& ctx, const core::TarnWispKeypair& keypair) override;

 private:
  ManagerPtr inner_;
  httpext::Retry retry_;
  base::Clock& clock_;
};

// A null client or logger is replaced and logged; a null clock is the real one.
std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger,
                                  base::Clock* clock = nullptr);
std::shared_ptr<ErrorHandling> NewErrorHandling(ManagerPtr inner, errmap::ErrorMap err_map);
std::shared_ptr<Retry> NewRetry(ManagerPtr inner, httpext::Retry retry, base::Clock& clock = base::SystemClock());

}  // namespace api::client::user
