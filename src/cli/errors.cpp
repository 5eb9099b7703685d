#include "cli/errors.h"

#include "base/context.h"
#include "rpc/errors.h"
#include "rpc/status_error.h"

namespace cli {

const base::Error ErrFrameWasCanceled = base::NewError("frame was canceled");
const base::Error ErrUserCanceled = base::NewError("operation canceled by the user");

namespace {

constexpr int kCancelled = 1;
constexpr int kDeadlineExceeded = 4;
// A backend error code the daemon passes on as the status code.
constexpr int kDeviceNameTaken = 301028;

}  // namespace

const std::regex& OrganizationPattern() {
  static const std::regex re("^[a-zA-Z0-9._-]{3,}$");
  return re;
}

const std::regex& YesNoPattern() {
  static const std::regex re("^(y|n|yes|no)$");
  return re;
}

const std::regex& DeviceNamePattern() {
  static const std::regex re("^[a-zA-Z0-9]{0,32}$");
  return re;
}

base::Error ParseGrpcErr(const base::Error& err) {
  const auto* status = base::As<rpc::StatusError>(err);
  if (!status) return err;
  switch (status->code()) {
    case 0:
      return {};
    case kCancelled:
      return base::ErrCanceled;
    case kDeadlineExceeded:
      return base::ErrDeadlineExceeded;
    case rpc::kCodeUnauthenticated:
      return UserError("You’re logged out. Log in and try again.");
    case kDeviceNameTaken:
      return base::NewError("This device name is already used in this organization");
    default:
      return base::NewError(status->message().empty() ? rpc::CodeName(status->code()) : status->message());
  }
}

base::Error WrapGrpcErr(const base::Error& err, std::string_view context) {
  base::Error parsed = ParseGrpcErr(err);
  if (!parsed) parsed = err;  // only ever called with a failure
  return base::Wrap(parsed, context);
}

bool IsDaemonError(const base::Error& err, const base::Error& fixed) {
  const auto* status = base::As<rpc::StatusError>(err);
  const auto* want = base::As<rpc::StatusError>(fixed);
  return status && want && status->code() == want->code() && status->message() == want->message();
}

}  // namespace cli
