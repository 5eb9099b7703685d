// Failed calls as values: the status code (any number, not only 0 to 16, since the daemon passes
// backend error codes through) and the message, with the text clients print.
#pragma once

#include <string>

#include "base/error.h"

namespace grpc {
class Status;
}  // namespace grpc

namespace rpc {

class StatusError : public base::ErrorBase {
 public:
  StatusError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  // "rpc error: code = Unauthenticated desc = invalid session".
  std::string Text() const override;
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

// The status code's name ("Unavailable"); a number outside the known codes is "Code(301028)".
std::string CodeName(int code);

// The call's failure as an error; absent for an OK status.
base::Error StatusErrorOf(int code, std::string message);
base::Error StatusErrorOf(const grpc::Status& status);

}  // namespace rpc
