/*
 * Defines the fixed errors and turns a backend code and message into an error that can be found by
 * type.
 */
#include "errmap/errors.h"

#include <fmt/format.h>

namespace errmap {

namespace {

// An error whose text is the text itself.
class defaultError : public base::ErrorBase {
 public:
  explicit defaultError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

// Matched with base::Is by identity, not by text: another error reading "unknown error" is not
// this one.
const base::Error ErrUnknown = base::Make<defaultError>("unknown error");
const base::Error ErrDefaultClient = base::NewError("fallback to default client");
const base::Error ErrDefaultLogger = base::NewError("fallback to default logger");

std::string RemoteError::Text() const { return fmt::format("error code {}: {}", Code, Message); }

base::Error NewRemoteError(ErrorCode code, std::string message) {
  return base::Make<RemoteError>(code, std::move(message));
}

base::Error Response::Err() const {
  // Code alone decides, so a message that comes with code 0 is dropped.
  if (Code == 0) return base::Error();
  return NewRemoteError(Code, Message);
}

}  // namespace errmap
