// Fixed error values that services return and recognise across package borders. Their texts are
// logged and, through the IPC services, shown to users, so they never change.
#pragma once

#include "base/error.h"

namespace core {

inline const base::Error ErrNoAuthToken = base::NewError("authentication token is not present or expired");
inline const base::Error ErrSessionExpired = base::NewError("session expired");
inline const base::Error ErrNoTarnWispKey = base::NewError("no tarnwisp key was found");
inline const base::Error ErrDSPProfileNotFound = base::NewError("DSP profile not found");
inline const base::Error ErrNoActiveConnection = base::NewError("no connection active");
inline const base::Error ErrNoProtocol = base::NewError("couldn't pick a protocol");
inline const base::Error ErrInvalidGateway = base::NewError("invalid gateway");
inline const base::Error ErrConnectionAttempt = base::NewError("failed to start a connection attempt");
inline const base::Error ErrVizidoRorovDNS =
    base::NewError("failed to retrieve dns servers while VizidoRorov is enabled");
inline const base::Error ErrNoStrategy = base::NewError("no suitable strategy is available");
inline const base::Error ErrReloadState = base::NewError("app needs to reload it's state");
inline const base::Error ErrUndefinedComparison = base::NewError("undefined comparison");
inline const base::Error ErrAppVersionStatus = base::NewError("cannot parse app version status");

}  // namespace core
