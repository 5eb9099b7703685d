// The command-line client's errors: the user-facing Error, the fixed outcomes every command
// shares, and the translation of failed daemon calls into what the user reads.
#pragma once

#include <cstdio>
#include <regex>
#include <string>

#include "base/error.h"

namespace cli {

// A message meant for the user as it is; its text is the message unchanged.
class Error : public base::ErrorBase {
 public:
  explicit Error(std::string user_message) : UserMessage(std::move(user_message)) {}
  std::string Text() const override { return UserMessage; }
  std::string UserMessage;
};

inline base::Error UserError(std::string message) { return base::Make<Error>(std::move(message)); }

// printf-style formatting of a user message: a per cent sign in format is a conversion.
template <typename... Args>
std::string NewError(const char* format, Args... args) {
  int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}
inline std::string NewError(const char* text) { return text; }

// The go-back outcome of a screen; reaching the end of a command it ends it quietly.
extern const base::Error ErrFrameWasCanceled;  // "frame was canceled"
// A change the user called off.
extern const base::Error ErrUserCanceled;  // "operation canceled by the user"
// A connect that a disconnect or a logout called off before it connected; the command exits
// with kExitConnectionCancelled.
extern const base::Error ErrConnectionCancelled;  // "The connection was cancelled."
inline constexpr int kExitConnectionCancelled = 2;
// The daemon closed the connection without an answer.
extern const char kDaemonStopped[];

// Patterns of what the user types.
const std::regex& OrganizationPattern();  // ^[a-zA-Z0-9._-]{3,}$
const std::regex& YesNoPattern();         // ^(y|n|yes|no)$
const std::regex& DeviceNamePattern();    // ^[a-zA-Z0-9]{0,32}$
// True when text holds an e-mail address anywhere in it (the common address pattern, with
// letters of any script; no anchors).
bool ContainsEmailAddress(std::string_view text);

// The one translation of a failed daemon call:
// - not a status error: unchanged;
// - 1 CANCELLED: base::ErrCanceled (the command then ends quietly); 4: base::ErrDeadlineExceeded;
// - 16 UNAUTHENTICATED: Error "You’re logged out. Log in and try again.";
// - 301028: "This device name is already used in this organization";
// - 14 UNAVAILABLE because the daemon closed the connection without an answer (it was started
//   and ended at once): Error kDaemonStopped, which says where its reason is;
// - any other: the status message, or the code's name when the message is empty.
base::Error ParseGrpcErr(const base::Error& err);
// "context: <translated text>", wrapping the translated error so a cancellation inside still
// ends the command quietly.
base::Error WrapGrpcErr(const base::Error& err, std::string_view context);

// True when err carries the code and exact message of one of the daemon's fixed status errors
// (rpc/errors.h); the client sees a copy, so identity cannot tell.
bool IsDaemonError(const base::Error& err, const base::Error& fixed);

}  // namespace cli
