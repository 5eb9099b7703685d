// Two-factor management of the command-line client: the method menu of `settings 2fa` (and of
// the suggestion after a login), the enrolment screens (phone number, authenticator hint, QR code
// or typed key, verification, recovery codes) and the removal of a method.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/frame.h"
#include "cli/terminal.h"

namespace rpc {
class Client;
}

namespace cli {

// "Authenticator app" (TOTP), "SMS", or "UNKNOWN" for any other method value.
std::string TwoFactorMethodName(int method);

// Writes text in bold yellow as one line.
void WriteNotice(const Terminal& term, std::string_view text);

// The authenticator's key URI. Label and values are percent-encoded, so an organisation name
// holding "?", "&" or "#" stays inside the label.
std::string OtpauthURI(std::string_view organization, std::string_view secret);
// text as a QR code (level L) for the terminal: one row per module row, two blanks per module
// on a black (dark) or white (light) background, inside a light quiet zone of 4 modules.
base::Result<std::string> RenderQR(std::string_view text);
// The key as typed: upper-cased, in groups of four separated by one blank.
std::string GroupedKey(std::string_view secret);
// Recovery codes two to a line, each after a tab and a middle dot, in groups of five,
// upper-cased.
std::string RecoveryCodesText(const std::vector<std::string>& codes);

struct TwoFactorDeps {
  const Terminal& term;
  const rpc::Client& client;
  bool silent = false;
};

// The enrolment of method (TOTP 1, SMS 2). organization and setup_token may be empty (the
// daemon's session then stands for the user; the Challenge reply names the organisation).
std::unique_ptr<Frame> MakeEnableChain(const TwoFactorDeps& deps, int method, std::string organization,
                                       std::string setup_token);

// The method menu: manage lists every method to enable or disable; otherwise only the methods
// not enabled are offered, followed by "Skip for now".
base::Result<> Settings2FA(const base::Context& ctx, const TwoFactorDeps& deps, bool manage);

}  // namespace cli
