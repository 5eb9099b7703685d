// The one translation from the backend's error codes into the codes the daemon and its clients
// use. Most codes stand for themselves; a few backend codes are folded into older client codes.
#pragma once

#include "errmap/errors.h"
#include "base/error.h"

namespace errmap {

// Codes with a fixed meaning to the daemon.
inline constexpr ErrorCode kTokenDoesNotExist = 1005;       // a renewal's token is unknown
inline constexpr ErrorCode kLogoutRefused = 1006;           // a logout refused with this code counts as done
inline constexpr ErrorCode kBadCredentials = 1029;          // the request's credentials were refused
inline constexpr ErrorCode kTwoFactorRequired = 1040;       // read the "X-2Fa-Token" header
inline constexpr ErrorCode kTwoFactorSetupRequired = 1042;  // read the "X-2Fa-Setup-Token" header
inline constexpr ErrorCode kUnknownCode = 1100;             // a backend code the map does not know

// Made once at start and never changed.
extern const ErrorMap ErrorCodes;

// The translation of a backend code: its entry in ErrorCodes, else kUnknownCode.
ErrorCode Translate(ErrorCode code);

// A new RemoteError with the translated code and the backend's message, when err is (or wraps)
// a RemoteError; the absent error otherwise.
base::Error TranslateRemote(const base::Error& err);

}  // namespace errmap
