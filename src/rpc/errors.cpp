/*
 * Builds the daemon's fixed status errors and converts service failures in two steps. RpcError, or
 * Internal where no mapping is wanted, turns a service error into a status error for a handler to
 * return, and ToWire reduces a handler's error to the code and message that are sent. An empty
 * error means success in both RpcError and ToWire.
 */
#include "rpc/errors.h"

#include <cstdint>

#include "errmap/errors.h"
#include "httputil/middleware/resolver.h"

namespace rpc {

// Callers compare these by identity, so return the object itself: a new error built with the same
// code and text would not match.
const base::Error ErrTermsNotAccepted =
    StatusErrorOf(kCodeAborted, "Terms of Service must be accepted to use SkyFarrow");
const base::Error ErrAlreadyLoggedIn = StatusErrorOf(kCodeFailedPrecondition, "already logged in");
const base::Error ErrMultipleGateways = StatusErrorOf(kCodeInternal, "multiple gateways with the same ID were found");
const base::Error ErrGatewayNotFound = StatusErrorOf(kCodeNotFound, "gateway with the given ID was not found");
const base::Error ErrAccountInactive = StatusErrorOf(kCodeFailedPrecondition, "account is inactive");
const base::Error ErrInvalidSession = StatusErrorOf(kCodeUnauthenticated, "invalid session");
const base::Error ErrConnection = StatusErrorOf(kCodeUnavailable, "connection error");
const base::Error ErrAlwaysOnInactive = StatusErrorOf(kCodeFailedPrecondition, "always on inactive");
const base::Error ErrPublicLocalIP = StatusErrorOf(kCodeFailedPrecondition, "unexpected public local IP");
const base::Error ErrBadAction = StatusErrorOf(kCodeFailedPrecondition, "bad action");
const base::Error ErrUnknownMethod = StatusErrorOf(kCodeInternal, "unknown or unsupported method");
const base::Error Err2FATokenMissing = StatusErrorOf(kCodeInternal, "2FA token missing");
const base::Error ErrRedirectURLMissing = StatusErrorOf(kCodeInternal, "redirect URL missing");
const base::Error ErrOAuthVerifierMissing = StatusErrorOf(kCodeInternal, "oauth verifier missing");
const base::Error ErrWrongSettingType = StatusErrorOf(kCodeInvalidArgument, "wrong setting type");
const base::Error ErrInvalidSettingValue = StatusErrorOf(kCodeInvalidArgument, "invalid setting value");
const base::Error ErrUnknownSetting = StatusErrorOf(kCodeInvalidArgument, "unknown setting");
const base::Error ErrEventDisallowed = StatusErrorOf(kCodeInvalidArgument, "event disallowed or unknown");
const base::Error ErrEventListDisallowed =
    StatusErrorOf(kCodeInvalidArgument, "list contains disallowed or unknown events");
const base::Error ErrUnknownAction = StatusErrorOf(kCodeInvalidArgument, "unknown action");
const base::Error ErrNoGateways = StatusErrorOf(kCodeNotFound, "no gateways");
const base::Error ErrSettingManaged =
    StatusErrorOf(kCodePermissionDenied, "the setting is currently managed by your organisation");
const base::Error ErrSettingDisabled =
    StatusErrorOf(kCodePermissionDenied, "the setting is currently disabled by your organisation");
const base::Error ErrNotRoot = StatusErrorOf(kCodePermissionDenied, "routing operations are reserved to root");
const base::Error ErrDeviceRefused = StatusErrorOf(kCodePermissionDenied, "routing operations are limited to ovpn0");

// The rules look for backend and lookup failures only. A status error such as ErrGatewayNotFound
// matches neither and would leave here as 13 instead of 5, so return those directly.
base::Error RpcError(const base::Error& err) {
  if (!err) return {};
  if (const auto* remote = base::As<errmap::RemoteError>(err)) {
    // A backend code travels in the status code field as it is; one that cannot (0, or beyond
    // the field) would turn the failure into success or garbage, so it is sent as an internal
    // failure instead.
    if (remote->Code > 0 && remote->Code <= INT32_MAX) {
      // Only the backend's own message goes on, without context wrapped round it. A code of 403 is
      // sent as 403, and INT32_MAX is the last value the cast can hold.
      return StatusErrorOf(static_cast<int>(remote->Code), remote->Message);
    }
    // The whole chain's text is used here, not just the backend's message.
    return Internal(err);
  }
  // The lookup's own text is dropped in favour of the shared object.
  if (base::As<httputil::middleware::DNSError>(err) != nullptr) return ErrConnection;
  return Internal(err);
}

// Unlike RpcError this does not test for an empty error, so call it only with a failure.
base::Error Internal(const base::Error& err) { return StatusErrorOf(kCodeInternal, err.Text()); }

WireStatus ToWire(const base::Error& err) {
  // The default WireStatus has code 0, which is success.
  if (!err) return {};
  // Only a status error itself; one wrapped in context is passed on like any other error.
  if (const auto* status = dynamic_cast<const StatusError*>(err.Node())) return {status->code(), status->message()};
  // ErrNoGateways itself gives 5 "no gateways"; wrapped in context it ends here as 2 with the full
  // text.
  return {kCodeUnknown, err.Text()};
}

}  // namespace rpc
