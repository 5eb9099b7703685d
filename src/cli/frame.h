// Screens of the interactive flows (login, two-factor set-up, settings menus) and the CTRL-c
// handling that steps back from one screen to the previous.
//
// A screen shows itself, reads what it needs, makes its calls and returns its result map. A
// screen that lets the user go back arms a go-back handler (ArmGoBack) when it starts, reads
// under the handler's context and stops the handler on every way out. CTRL-c ends that context;
// the pending read returns within 100 ms and the screen ends with ErrFrameWasCanceled, whose
// parent then shows its own screen again, unless the parent's own context has ended.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/terminal.h"
#include "signal/signal.h"

namespace rpc {
class Client;
}

namespace cli {

// Keyed texts that screens pass on.
using FrameResult = std::map<std::string, std::string>;

inline constexpr std::string_view kAuthRedirectLink = "auth_redirect_link";
inline constexpr std::string_view k2FASetupToken = "2fa_setup_token";
inline constexpr std::string_view k2FAMethod = "2fa_method";
inline constexpr std::string_view k2FACode = "2fa_code";
inline constexpr std::string_view k2FAPhoneNumber = "2fa_phone_number";
inline constexpr std::string_view kSuggestAnother2FAMethod = "suggest_another_2fa_method";
inline constexpr std::string_view kProxyServerIndex = "proxy_server_index";

class Frame {
 public:
  virtual ~Frame() = default;
  virtual base::Result<FrameResult> Enter(const base::Context& ctx) = 0;
};

// Writes "Press CTRL-c to go back to the last step." and arms a handler whose only effect is
// ending its context on SIGINT.
std::shared_ptr<signals::Handler> ArmGoBack(const Terminal& term, const base::Context& ctx);

// Arms a handler for SIGTERM and SIGINT that logs the user out under ctx (not the handler's
// own context, so the call is not cut short); a failure is written on err_fd as "Internal error
// while logging out: <cause>". Stop it and WaitDone before closing the client.
std::shared_ptr<signals::Handler> ArmLogout(const base::Context& ctx, const rpc::Client& client, int err_fd = 2);

// The last screen of the flows that end in a logout.
class LogoutFrame final : public Frame {
 public:
  explicit LogoutFrame(const rpc::Client& client) : client_(client) {}
  base::Result<FrameResult> Enter(const base::Context& ctx) override;

 private:
  const rpc::Client& client_;
};

}  // namespace cli
