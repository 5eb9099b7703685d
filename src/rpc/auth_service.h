// The Authentication service: the logins in progress, Begin, the Authenticate steps (e-mail and
// password, identity provider, second factor, terms of service, captive portal), the deep-link
// hand-over of an identity provider's exchange token, and Logout.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/auth/auth.h"
#include "base/channel.h"
#include "ipc/authentication.pb.h"
#include "rpc/dependencies.h"
#include "rpc/login_sessions.h"
#include "rpc/service.h"

namespace rpc {

// How long a WAIT_OAUTH step waits for the exchange token, and a deep link for a waiting login.
inline constexpr base::Duration kWaitOAuthTimeout = std::chrono::seconds(300);
inline constexpr base::Duration kDeepLinkTimeout = std::chrono::seconds(5);

// A daemon service that the server was built without.
inline const base::Error ErrServiceUnavailable = base::NewError("service not available");

// The IPC method of a login method name; NO_METHOD for a name outside the daemon's methods.
::Method EncodeMethod(std::string_view name);
void AddStep(::AuthenticateResponse& resp, ::Method m, ::Action a);

class AuthService {
 public:
  struct Deps {
    LoginDeps Login;
    std::shared_ptr<core::data::State> DataState;
    std::shared_ptr<event::Interface> Events;
    std::shared_ptr<core::Sessions> Sessions;
    std::shared_ptr<core::Users> Users;
    std::shared_ptr<core::SmartAccess> SmartAccess;
    // The stored VPN service credentials, which belong to the session.
    std::shared_ptr<core::CredentialsStore> Credentials;
    std::shared_ptr<core::ManualConnector> Connector;
    std::shared_ptr<killswitch::Interface> KillSwitch;
    std::shared_ptr<core::RenewService> RenewService;
    rpc::ClientInfo ClientInfo;
    logging::LoggerPtr Logger;
    base::Clock* Clock = nullptr;
    util::RandomReader Random = util::SystemRandom();
  };
  explicit AuthService(Deps deps);
  // Waits for the renewal tasks that completed logins started.
  ~AuthService();
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  static void Register(Registrar& r, std::shared_ptr<AuthService> s);

  base::Result<void> Begin(const Call& call, const ::BeginRequest& req, ::BeginResponse& resp);
  // The request's password bytes are overwritten with zeros before anything else happens; the
  // login reads them from a locked copy that is wiped when the call returns.
  base::Result<void> Authenticate(const Call& call, const ::AuthenticateRequest& req, ::AuthenticateResponse& resp);
  base::Result<void> DeepLinkCallback(const Call& call, const ::DeepLinkCallbackRequest& req,
                                      ::DeepLinkCallbackResponse& resp);
  base::Result<void> Logout(const Call& call, const ::LogoutRequest& req, ::LogoutResponse& resp);

  LoginSessions& Sessions() { return sessions_; }

 private:
  using Reply = base::Result<::AuthenticateResponse>;

  Reply Dispatch(const base::Context& ctx, uint32_t id, const AuthSession& session, const std::string& method,
                 ::Action action);
  Reply EmailPassword(const base::Context& ctx, uint32_t id, const AuthSession& session);
  base::Result<api::auth::LoginResponse> CallLogin(const base::Context& ctx, const std::string& manager,
                                                   const std::string& organization, const std::string& oauth_method,
                                                   const std::string& oauth_token, const std::string& verifier);
  // Set when the answer asks for a second factor or its set-up.
  std::optional<Reply> DetectTwoFactor(const base::Context& ctx, uint32_t id, const std::string& method,
                                       const api::auth::LoginResponse& login);
  // The suggestion flag of a completed login.
  base::Result<bool> CompleteLogin(const base::Context& ctx, const std::string& organization, const std::string& method,
                                   const api::auth::LoginResponse& login);
  bool SuggestAnother2FAMethod(const base::Context& ctx);
  // Takes back what a login that fails after its session was stored has done.
  void UndoLogin(const base::Context& ctx, const core::Session& session);
  // Drops the VPN service credentials, stored and in the State: they belong to the session that
  // ends or is replaced, and must never serve the next user.
  void ForgetCredentials(const base::Context& ctx);

  Reply HandleOAuth(const base::Context& ctx, uint32_t id, ::Action action, const std::string& organization,
                    const std::string& method);
  Reply InitiateOAuth(const base::Context& ctx, uint32_t id, const std::string& organization,
                      const std::string& method);
  Reply WaitOAuth(const base::Context& ctx, uint32_t id, const std::string& organization, const std::string& method);
  // Set when the terms question is asked (or cannot be decided).
  std::optional<Reply> HandleTermsOfService(const base::Context& ctx, const std::string& method, uint32_t id,
                                            const api::auth::LoginResponse& login);
  Reply AgreeToTerms(const base::Context& ctx, uint32_t id, const std::string& method);
  Reply Handle2FA(const base::Context& ctx, uint32_t id, ::Action action);
  Reply CaptivePortal(const base::Context& ctx);

  void Emit(const event::Type& type, std::vector<event::Payload> payload);
  void StartRenewal();

  Deps d_;
  LoginSessions sessions_;
  // The exchange token passes only from a deep link to a login waiting at that moment.
  base::Channel<std::string> oauth_token_chan_{0};
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
};

}  // namespace rpc
