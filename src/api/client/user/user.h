// The account client: the logged-in user's profile, the account's services, the VPN service
// credentials and the upload of the tunnel public key, as three layers (Remote, ErrorHandling,
// Retry) that each implement Manager; the start-up stacks Retry over ErrorHandling over Remote.
// Also the two-factor set-up client (two_factor.h).
#pragma once

#include <memory>
#include <string>

#include "api/client/common/resource.h"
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

// Over the base URL itself: each operation names its own path.
class Remote final : public common::Remote<Manager> {
 public:
  using common::Remote<Manager>::Remote;
  base::Result<core::Credentials> GetCredentials(const base::Context& ctx) override;
  base::Result<core::User> GetCurrentUser(const base::Context& ctx) override;
  base::Result<core::Services> GetServices(const base::Context& ctx) override;
  base::Result<void> StoreTarnWispKeypair(const base::Context& ctx, const core::TarnWispKeypair& keypair) override;
};

template <typename Rule>
class Layer final : public common::Layer<Manager, Rule> {
 public:
  using common::Layer<Manager, Rule>::Layer;
  base::Result<core::Credentials> GetCredentials(const base::Context& ctx) override {
    return this->Pass(&Manager::GetCredentials, ctx);
  }
  base::Result<core::User> GetCurrentUser(const base::Context& ctx) override {
    return this->Pass(&Manager::GetCurrentUser, ctx);
  }
  base::Result<core::Services> GetServices(const base::Context& ctx) override {
    return this->Pass(&Manager::GetServices, ctx);
  }
  base::Result<void> StoreTarnWispKeypair(const base::Context& ctx, const core::TarnWispKeypair& keypair) override {
    return this->Pass(&Manager::StoreTarnWispKeypair, ctx, keypair);
  }
};
using ErrorHandling = Layer<common::ErrorHandlingRule>;  // (inner, error-code map)
using Retry = Layer<common::RetryRule>;                  // (inner, intervals, clock = the real one)

// The upload keeps the backend's own codes: only refused credentials and 4xx answers are
// recognised.
template <>
base::Result<void> Layer<common::ErrorHandlingRule>::StoreTarnWispKeypair(const base::Context& ctx,
                                                                          const core::TarnWispKeypair& keypair);

// A null client or logger is replaced and logged; a null clock is the real one.
std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger,
                                  base::Clock* clock = nullptr);
std::shared_ptr<ErrorHandling> NewErrorHandling(ManagerPtr inner, errmap::ErrorMap err_map);
std::shared_ptr<Retry> NewRetry(ManagerPtr inner, httpext::Retry retry, base::Clock& clock = base::SystemClock());

}  // namespace api::client::user
