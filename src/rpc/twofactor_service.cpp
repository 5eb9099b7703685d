/*
 * Turns RPC requests about two-factor methods, temporary internet access, version support and
 * device compliance into calls on injected dependencies, and fills the responses from their
 * results. Each handler first checks the dependencies it can't work without and answers with the
 * service-unavailable error when one is null. The two-factor handlers pass the user, tokens and
 * phone number to the backend client through context values rather than arguments. Each Register
 * function binds its handlers to fixed paths with lambdas that share ownership of the service
 * object.
 */
#include "rpc/twofactor_service.h"

#include "api/auth/auth.h"
#include "api/client/user/two_factor.h"
#include "appversioning/appversioning.h"
#include "rpc/auth_service.h"
#include "rpc/errors.h"
#include "rpc/vocab.h"

namespace rpc {
namespace {

namespace auth = api::auth;

// The common answer when a required dependency is null. It returns an unexpected value, so it
// converts to whatever Result type the handler has.
std::unexpected<base::Error> Unavailable() { return base::Fail(Internal(ErrServiceUnavailable)); }

// The backend's name of a method in a request; the empty name for anything else.
auth::TwoFactorMethod BackendName(::TWO_FACTOR_METHOD m) {
  if (m == ::TOTP) return "totp";
  if (m == ::SMS) return "sms";
  return "";
}

}  // namespace

TwoFactorService::TwoFactorService(Deps deps) : d_(std::move(deps)) {
  // DisableMethod uses the logger without a null check, which relies on this default. The other
  // dependencies may stay null and are checked where they are used.
  if (!d_.Logger) d_.Logger = logging::Nop();
}

// Dereferences DataState, so callers must have checked it. The identifier is read on each call and
// follows a change of user.
base::Context TwoFactorService::WithUser(const base::Context& ctx) const {
  return base::WithValue(ctx, core::KeyUserID, d_.DataState->User().Identifier);
}

base::Result<void> TwoFactorService::Status(const Call& call, const ::TwoFactorStatusRequest& req,
                                            ::TwoFactorStatusResponse& resp) {
  base::Result<std::vector<auth::TwoFactorMethodConfig>> config = Unavailable();
  // A token means a login still waiting for its second factor: its methods are looked up by that
  // token, with no user in the context. Without a token the current user's methods are read.
  if (!req.token().empty()) {
    if (!d_.TFAuthService) return Unavailable();
    config = d_.TFAuthService->Configuration(base::WithValue(call.ctx, auth::KeyTwoFactorToken, req.token()));
  } else {
    if (!d_.TFClientService || !d_.DataState) return Unavailable();
    config = d_.TFClientService->Configuration(WithUser(call.ctx));
  }
  if (!config) return base::Fail(RpcError(config.error()));
  for (const auto& c : *config) {
    ::TWO_FACTOR_METHOD id;
    if (c.Method == "totp") {
      id = ::TOTP;
    } else if (c.Method == "sms") {
      id = ::SMS;
    } else {
      // Methods without an enum value here are dropped and the rest keep their order. A backend
      // list of recovery, sms, totp becomes SMS, TOTP.
      continue;
    }
    ::TwoFactorMethod* m = resp.add_methods();
    m->set_id(id);
    m->set_enabled(c.Enabled);
    m->mutable_config()->insert(c.Config.begin(), c.Config.end());
  }
  return {};
}

base::Result<void> TwoFactorService::Challenge(const Call& call, const ::TwoFactorChallengeRequest& req,
                                               ::TwoFactorChallengeResponse& resp) {
  if (!d_.TFClientService || !d_.DataState) return Unavailable();
  base::Context ctx = WithUser(call.ctx);
  // The phone number is added for SMS even when it is empty, so the backend gives the verdict on
  // it. The setup token below is added only when present.
  if (req.method() == ::SMS) ctx = base::WithValue(ctx, auth::TwoFactorKeyPhone, req.phone_no());
  if (!req.setup_token().empty()) ctx = base::WithValue(ctx, auth::KeyTwoFactorSetupToken, req.setup_token());
  auto secret = d_.TFClientService->GenSecret(ctx, BackendName(req.method()));
  if (!secret) return base::Fail(RpcError(secret.error()));
  std::string organization;
  // The organization is optional. Without a session, as when enrolling with a setup token before
  // login, it stays empty and the challenge still succeeds.
  if (d_.Sessions) {
    if (auto s = d_.Sessions->GetSession(ctx); s) organization = s->Organization;
  }
  resp.set_totp_secret(*secret);
  resp.set_organization(organization);
  return {};
}

base::Result<void> TwoFactorService::EnableMethod(const Call& call, const ::TwoFactorEnableMethodRequest& req,
                                                  ::TwoFactorEnableMethodResponse& resp) {
  if (!d_.TFClientService || !d_.DataState) return Unavailable();
  base::Context ctx = WithUser(call.ctx);
  // The secret comes from the request, as nothing in this class keeps it between Challenge and
  // EnableMethod.
  if (req.method() == ::TOTP) ctx = base::WithValue(ctx, auth::TwoFactorKeyToken, req.totp_secret());
  if (!req.setup_token().empty()) ctx = base::WithValue(ctx, auth::KeyTwoFactorSetupToken, req.setup_token());
  auto codes = d_.TFClientService->Verify(ctx, BackendName(req.method()), req.code());
  if (!codes) return base::Fail(RpcError(codes.error()));
  for (const auto& c : *codes) resp.add_recovery_codes(c);
  return {};
}

base::Result<void> TwoFactorService::DisableMethod(const Call& call, const ::TwoFactorDisableMethodRequest& req,
                                                   ::TwoFactorDisableMethodResponse& resp) {
  if (!d_.TFClientService || !d_.DataState || !d_.RenewService) return Unavailable();
  base::Context ctx = WithUser(call.ctx);
  auto setup_token = d_.TFClientService->Deactivate(ctx, BackendName(req.method()));
  if (!setup_token) return base::Fail(RpcError(setup_token.error()));
  auto settings = d_.RenewService->FetchOrgSettings(ctx, {});
  if (!settings) return base::Fail(Internal(settings.error()));
  // Stays false when the setting is absent or its value is anything other than the text "true".
  bool forced = false;
  for (const auto& s : settings->Settings) {
    if (s.Identifier == "force_two_factor_auth" && s.Value == "true") forced = true;
  }
  bool logged_out = false;
  // The removal's answer carries a setup token when the last method is gone, and an empty one
  // while another remains. Only the first case touches the user record or the session.
  if (!setup_token->empty()) {
    auto log = d_.Logger->WithField("procedure", "disable_method");
    if (d_.Users) {
      auto user = d_.Users->GetUserByID(ctx, d_.DataState->User().Identifier);
      if (!user) {
        // Failures to read or store the user are only logged, because the method has already been
        // removed at the backend and the caller still needs the setup token.
        log->Infof(logging::kWarn, "failed to get user data: {}", user.error().Text());
      } else {
        user->AltTFAMethodShown = false;
        if (auto r = d_.Users->StoreUser(ctx, *user); !r) {
          log->Infof(logging::kWarn, "failed to update user data: {}", r.error().Text());
        }
      }
    }
    // Both conditions are needed for a logout. With the last method removed but two-factor not
    // forced, the response carries the token and logged_out stays false.
    if (forced && d_.SessionsService) {
      d_.SessionsService->Forced2FALastMethodDisabled(ctx);
      logged_out = true;
    }
  }
  resp.set_setup_token(*setup_token);
  resp.set_logged_out(logged_out);
  return {};
}

void TwoFactorService::Register(Registrar& r, std::shared_ptr<TwoFactorService> s) {
  // The lambda holds the shared pointer by value, so the service lives at least as long as the
  // registered handler.
  r.Unary<::TwoFactorStatusRequest, ::TwoFactorStatusResponse>(
      "/TwoFactor/Status", [s](const Call& c, const auto& req, auto& resp) { return s->Status(c, req, resp); });
  r.Unary<::TwoFactorChallengeRequest, ::TwoFactorChallengeResponse>(
      "/TwoFactor/Challenge", [s](const Call& c, const auto& req, auto& resp) { return s->Challenge(c, req, resp); });
  r.Unary<::TwoFactorEnableMethodRequest, ::TwoFactorEnableMethodResponse>(
      "/TwoFactor/EnableMethod",
      [s](const Call& c, const auto& req, auto& resp) { return s->EnableMethod(c, req, resp); });
  r.Unary<::TwoFactorDisableMethodRequest, ::TwoFactorDisableMethodResponse>(
      "/TwoFactor/DisableMethod",
      [s](const Call& c, const auto& req, auto& resp) { return s->DisableMethod(c, req, resp); });
}

base::Result<void> AlwaysOnService::TmpInetAccess(const Call& call, const ::TmpInetAccessRequest&,
                                                  ::TmpInetAccessResponse&) {
  if (!ks_) return Unavailable();
  // Access is opened only while the kill switch is active; otherwise the caller gets
  // ErrAlwaysOnInactive. The result of PortalVisitStart, including its error, is passed through as
  // it is.
  if (!ks_->Activated(call.ctx)) return base::Fail(ErrAlwaysOnInactive);
  return ks_->PortalVisitStart(call.ctx);
}

void AlwaysOnService::Register(Registrar& r, std::shared_ptr<AlwaysOnService> s) {
  r.Unary<::TmpInetAccessRequest, ::TmpInetAccessResponse>(
      "/AlwaysOn/TmpInetAccess",
      [s](const Call& c, const auto& req, auto& resp) { return s->TmpInetAccess(c, req, resp); });
}

base::Result<void> AppVersioningService::Status(const Call& call, const ::AppVersioningRequest&,
                                                ::AppVersioningResponse& resp) {
  if (!av_) return Unavailable();
  auto status = av_->Status(call.ctx);
  if (!status) return base::Fail(status.error());
  // AppVersionStatusOf does the mapping and the cast only gives its result the message's enum
  // type. The tests expect invalid and unknown values to read as SUPPORTED.
  resp.set_status(static_cast<::AppVersionStatus>(AppVersionStatusOf(*status)));
  return {};
}

void AppVersioningService::Register(Registrar& r, std::shared_ptr<AppVersioningService> s) {
  r.Unary<::AppVersioningRequest, ::AppVersioningResponse>(
      "/AppVersioning/Status", [s](const Call& c, const auto& req, auto& resp) { return s->Status(c, req, resp); });
}

uint32_t RoundSeconds(base::Duration d) {
  using namespace std::chrono;
  // Zero and negative waits end here, so the rounding below deals with positive values only.
  if (d <= base::Duration::zero()) return 0;
  // duration_cast truncates, so adding half a second first rounds to the nearest: 49600 ms becomes
  // 50100 ms and gives 50, while 499 ms becomes 999 ms and gives 0.
  auto s = duration_cast<seconds>(d + milliseconds(500));
  // Caps the count before the narrowing cast, which would otherwise wrap a very long wait to a
  // small number.
  if (s.count() > static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32_t>(s.count());
}

base::Result<void> DSPService::CheckCompliance(const Call& call, const ::CheckComplianceRequest&,
                                               ::CheckComplianceResponse& resp) {
  if (!posture_) return Unavailable();
  // Evaluation comes first so that Enabled and Compliant below are read after it. The flag is what
  // the tests record as a manual evaluation.
  base::Duration left = posture_->Evaluate(call.ctx, true);
  resp.set_enabled(posture_->Enabled());
  // With no verdict the field stays unset, so a client can tell "not known" from "not compliant".
  if (auto c = posture_->Compliant()) resp.set_compliant(*c);
  resp.set_cooldown_left(RoundSeconds(left));
  return {};
}

void DSPService::Register(Registrar& r, std::shared_ptr<DSPService> s) {
  r.Unary<::CheckComplianceRequest, ::CheckComplianceResponse>(
      "/DSP/CheckCompliance",
      [s](const Call& c, const auto& req, auto& resp) { return s->CheckCompliance(c, req, resp); });
}

}  // namespace rpc
