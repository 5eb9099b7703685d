/*
 * Turns a numeric status code and message into an error value and its printed text. Both overloads
 * end in the same construction, and the text is built on request from the stored number, so
 * unnamed codes survive.
 */
#include "rpc/status_error.h"

#include <array>
#include <string_view>

#include <grpcpp/support/status.h>

namespace rpc {

std::string CodeName(int code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  // Both bounds matter: 16 gives "Unauthenticated", while -1 or 17 falls through to "Code(17)".
  if (code >= 0 && code < static_cast<int>(kNames.size())) return std::string(kNames[code]);
  return fmt::format("Code({})", code);
}

std::string StatusError::Text() const {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(code_), message_);
}

base::Error StatusErrorOf(int code, std::string message) {
  // Zero yields the empty error, and its message is dropped.
  if (code == 0) return {};
  return base::Make<StatusError>(code, std::move(message));
}

base::Error StatusErrorOf(const grpc::Status& status) {
  return StatusErrorOf(static_cast<int>(status.error_code()), status.error_message());
}

}  // namespace rpc
