// How a backend error travels: the backend's numeric code with its message, the JSON error body
// that carries them, and the code translation type.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"

namespace errmap {

// An error code of the backend API or of this client.
using ErrorCode = int64_t;

// An error answer of the backend. Found in an error chain with base::As<RemoteError>.
class RemoteError : public base::ErrorBase {
 public:
  RemoteError(ErrorCode code, std::string message) : Code(code), Message(std::move(message)) {}
  // "error code <code>: <message>"
  std::string Text() const override;

  ErrorCode Code;
  std::string Message;
};

[[nodiscard]] base::Error NewRemoteError(ErrorCode code, std::string message);

// The backend's JSON error body: {"code": ..., "message": ...}.
struct Response {
  int64_t Code = 0;
  std::string Message;

  // The absent error when Code is 0 (a body without a code is no error of its own), else a new
  // RemoteError with the same code and message.
  base::Error Err() const;
};

// A code translation.
using ErrorMap = std::map<ErrorCode, ErrorCode>;

// Returned by the OAuth login when the backend's answer gives no redirect address.
extern const base::Error ErrUnknown;  // "unknown error"
// Logged by client constructors that were given no HTTP client and take the default one.
extern const base::Error ErrDefaultClient;  // "fallback to default client"
// Logged by constructors that were given no logger and make the root logger.
extern const base::Error ErrDefaultLogger;  // "fallback to default logger"

}  // namespace errmap
