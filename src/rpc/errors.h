// The daemon's status errors: the fixed ones that clients recognise by code and text, and the
// conversions of service errors into status errors. Every value here is an rpc::StatusError,
// so the server sends its code and message as they are; any other error a handler returns
// reaches the client as 2 UNKNOWN with the error's text.
#pragma once

#include "base/error.h"
#include "rpc/status_error.h"

namespace rpc {

// Status codes used by the daemon's handlers.
inline constexpr int kCodeCancelled = 1;
inline constexpr int kCodeUnknown = 2;
inline constexpr int kCodeInvalidArgument = 3;
inline constexpr int kCodeDeadlineExceeded = 4;
inline constexpr int kCodeNotFound = 5;
inline constexpr int kCodePermissionDenied = 7;
inline constexpr int kCodeResourceExhausted = 8;
inline constexpr int kCodeFailedPrecondition = 9;
inline constexpr int kCodeAborted = 10;
inline constexpr int kCodeUnimplemented = 12;
inline constexpr int kCodeInternal = 13;
inline constexpr int kCodeUnavailable = 14;
inline constexpr int kCodeUnauthenticated = 16;

// Fixed status errors, returned as they are and compared by identity.
extern const base::Error ErrTermsNotAccepted;      // 10 "Terms of Service must be accepted to use SkyFarrow"
extern const base::Error ErrAlreadyLoggedIn;       // 9 "already logged in"
extern const base::Error ErrMultipleGateways;      // 13 "multiple gateways with the same ID were found"
extern const base::Error ErrGatewayNotFound;       // 5 "gateway with the given ID was not found"
extern const base::Error ErrAccountInactive;       // 9 "account is inactive"
extern const base::Error ErrInvalidSession;        // 16 "invalid session"
extern const base::Error ErrConnection;            // 14 "connection error"
extern const base::Error ErrAlwaysOnInactive;      // 9 "always on inactive"
extern const base::Error ErrPublicLocalIP;         // 9 "unexpected public local IP"
extern const base::Error ErrBadAction;             // 9 "bad action"
extern const base::Error ErrUnknownMethod;         // 13 "unknown or unsupported method"
extern const base::Error Err2FATokenMissing;       // 13 "2FA token missing"
extern const base::Error ErrRedirectURLMissing;    // 13 "redirect URL missing"
extern const base::Error ErrOAuthVerifierMissing;  // 13 "oauth verifier missing"
extern const base::Error ErrWrongSettingType;      // 3 "wrong setting type"
extern const base::Error ErrInvalidSettingValue;   // 3 "invalid setting value"
extern const base::Error ErrUnknownSetting;        // 3 "unknown setting"
extern const base::Error ErrEventDisallowed;       // 3 "event disallowed or unknown"
extern const base::Error ErrEventListDisallowed;   // 3 "list contains disallowed or unknown events"
extern const base::Error ErrUnknownAction;         // 3 "unknown action"
extern const base::Error ErrNoGateways;            // 5 "no gateways"
extern const base::Error ErrSettingManaged;        // 7 "the setting is currently managed by your organisation"
extern const base::Error ErrSettingDisabled;       // 7 "the setting is currently disabled by your organisation"

// Refusals of the routing operations, which only root may ask for and only on the OpenVPN
// tunnel device.
extern const base::Error ErrNotRoot;        // 7 "routing operations are reserved to root"
extern const base::Error ErrDeviceRefused;  // 7 "routing operations are limited to ovpn0"

// A service error as a status error, first rule that applies: a backend answer (a RemoteError
// anywhere in the chain) keeps its numeric code and message; a failed name lookup is
// ErrConnection; anything else is 13 INTERNAL with the error's text.
base::Error RpcError(const base::Error& err);

// 13 INTERNAL with the error's text: a daemon service failed.
base::Error Internal(const base::Error& err);

// The code and message a failed handler's error is sent with: a StatusError as it is, any
// other error 2 UNKNOWN with its text.
struct WireStatus {
  int code = 0;
  std::string message;
};
WireStatus ToWire(const base::Error& err);

}  // namespace rpc
