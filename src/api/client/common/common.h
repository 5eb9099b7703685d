// What the backend's resource clients share: the request-context values they read, Basic
// authorisation with the access token, the rules that turn refusals into domain errors, and the
// retry loop of the layered clients. The resource client itself is in resource.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errmap/errors.h"
#include "api/httpext/httpext.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "httputil/http.h"
#include "log/logger.h"

namespace api::client::common {

inline const base::Error ErrTokenNotSet = base::NewError("authentication token not set");
inline const base::Error ErrUserIDNotSet = base::NewError("user id not set");

// The access token (auth::KeyAccessToken) and the user identifier (core::KeyUserID) of the
// request; a value that is absent or not text counts as missing.
std::optional<std::string> AccessToken(const base::Context& ctx);
std::optional<std::string> UserID(const base::Context& ctx);

// "Authorization: Basic base64(user:password)".
void SetBasicAuth(httputil::Request& req, std::string_view user, std::string_view password);
// Basic authorisation with the user name "token" and the access token as the password.
inline void SetTokenAuth(httputil::Request& req, std::string_view token) { SetBasicAuth(req, "token", token); }

// True when err is, or wraps, an HttpError with a status from 400 to 499.
bool Is4xx(const base::Error& err);
// core::ErrNoAuthToken for such an error, err itself otherwise.
base::Error NoAuthOn4xx(const base::Error& err);
// True when the backend answered with a refusal (a 4xx status) or there was no session to ask
// with; false for an outage (no answer, a 5xx status, a call cut short).
bool IsRefusal(const base::Error& err);

// True when err is, or wraps, the JSON reader's failure to parse a body (an empty one included).
bool IsJSONSyntaxError(const base::Error& err);

// The HttpError 400 "invalid credentials" that a refused credential code becomes.
base::Error InvalidCredentials();
// True when err is, or wraps, such an error.
bool IsInvalidCredentials(const base::Error& err);

// The error-handling layers' translation: an error whose own node is a RemoteError (a wrapped one
// does not count) gets its code translated through codes (1100 when absent); a translated 1029
// becomes InvalidCredentials(), any other code a new RemoteError with the backend's message.
// Every other error comes back unchanged.
base::Error TranslateOwnRemote(const base::Error& err, const errmap::ErrorMap& codes);

// A retry loop: call until success or until stop(error) holds, waiting the intervals between
// calls on clock; the last call's outcome is returned.
template <typename R, typename Stop, typename F>
R RetryUntil(const base::Context& ctx, const httpext::Retry& retry, base::Clock& clock, Stop&& stop, F&& call) {
  std::optional<R> last;
  retry.Try(
      ctx,
      [&](const base::Context& c) {
        last.emplace(call(c));
        return last->has_value() || stop(last->error());
      },
      clock);
  return std::move(*last);
}

// The retry layers' loop: call until success or a 4xx HttpError.
template <typename R, typename F>
R RetryUnless4xx(const base::Context& ctx, const httpext::Retry& retry, base::Clock& clock, F&& call) {
  return RetryUntil<R>(ctx, retry, clock, Is4xx, std::forward<F>(call));
}

// What every resource client holds: its URL (base or full), the HTTP client, the logger and the
// clock that dates expiries.
struct Endpoint {
  std::string url;
  httputil::ClientPtr client;
  logging::LoggerPtr logger;
  base::Clock* clock = &base::SystemClock();
};

// A missing logger becomes a root logger and a missing client the default one, each logged as
// "fallback to default logger" / "fallback to default client". A null clock means the real one.
Endpoint MakeEndpoint(std::string url, httputil::ClientPtr client, logging::LoggerPtr logger,
                      base::Clock* clock = nullptr);

// The expiry of an answer: ParseExpires of its "Date" and "Expires" headers at the clock's now.
base::Time AnswerExpiry(const Endpoint& ep, const httputil::Header& header);

}  // namespace api::client::common
