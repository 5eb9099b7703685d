// The TwoFactor service (the account's two-factor methods: list, enrol, confirm, remove) and the
// small services: AlwaysOn (a short window of ordinary internet access while the kill switch
// blocks traffic), AppVersioning (whether this version is still supported) and DSP (the device
// posture check on demand).
#pragma once

#include <memory>

#include "ipc/2fa.pb.h"
#include "ipc/alwayson.pb.h"
#include "ipc/appversioning.pb.h"
#include "ipc/dsp.pb.h"
#include "rpc/dependencies.h"
#include "rpc/service.h"

namespace rpc {

class TwoFactorService {
 public:
  struct Deps {
    std::shared_ptr<core::data::State> DataState;
    // The logged-in user's (or a setup token's) methods at the backend.
    std::shared_ptr<api::client::user::TwoFactorService> TFClientService;
    // The methods of a login that waits for its second factor.
    std::shared_ptr<api::auth::TwoFactorConfigFetcher> TFAuthService;
    std::shared_ptr<core::Sessions> Sessions;
    std::shared_ptr<core::AppSessions> SessionsService;
    std::shared_ptr<core::Users> Users;
    std::shared_ptr<core::RenewService> RenewService;
    logging::LoggerPtr Logger;
  };
  explicit TwoFactorService(Deps deps);
  static void Register(Registrar& r, std::shared_ptr<TwoFactorService> s);

  base::Result<void> Status(const Call& call, const ::TwoFactorStatusRequest& req, ::TwoFactorStatusResponse& resp);
  base::Result<void> Challenge(const Call& call, const ::TwoFactorChallengeRequest& req,
                               ::TwoFactorChallengeResponse& resp);
  base::Result<void> EnableMethod(const Call& call, const ::TwoFactorEnableMethodRequest& req,
                                  ::TwoFactorEnableMethodResponse& resp);
  base::Result<void> DisableMethod(const Call& call, const ::TwoFactorDisableMethodRequest& req,
                                   ::TwoFactorDisableMethodResponse& resp);

 private:
  base::Context WithUser(const base::Context& ctx) const;
  Deps d_;
};

class AlwaysOnService {
 public:
  explicit AlwaysOnService(std::shared_ptr<killswitch::Interface> ks) : ks_(std::move(ks)) {}
  static void Register(Registrar& r, std::shared_ptr<AlwaysOnService> s);
  base::Result<void> TmpInetAccess(const Call& call, const ::TmpInetAccessRequest& req, ::TmpInetAccessResponse& resp);

 private:
  std::shared_ptr<killswitch::Interface> ks_;
};

class AppVersioningService {
 public:
  explicit AppVersioningService(std::shared_ptr<appversioning::Interface> av) : av_(std::move(av)) {}
  static void Register(Registrar& r, std::shared_ptr<AppVersioningService> s);
  base::Result<void> Status(const Call& call, const ::AppVersioningRequest& req, ::AppVersioningResponse& resp);

 private:
  std::shared_ptr<appversioning::Interface> av_;
};

class DSPService {
 public:
  explicit DSPService(std::shared_ptr<dsp::Interface> posture) : posture_(std::move(posture)) {}
  static void Register(Registrar& r, std::shared_ptr<DSPService> s);
  base::Result<void> CheckCompliance(const Call& call, const ::CheckComplianceRequest& req,
                                     ::CheckComplianceResponse& resp);

 private:
  std::shared_ptr<dsp::Interface> posture_;
};

// A wait as whole seconds, nearest first and halves away from zero; never negative.
uint32_t RoundSeconds(base::Duration d);

}  // namespace rpc
