// The one place where a backend call becomes an HTTP exchange and back: requests with the fixed
// headers, the exchange with its error rules and masked traffic record, retries, the lifetime of
// cached data, and the process's User-Agent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errmap/errors.h"
#include "api/httpext/json_fwd.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/version.h"
#include "httputil/http.h"
#include "log/logger.h"

namespace api::httpext {

// An HTTP failure the backend did not describe in a JSON error body.
class HttpError : public base::ErrorBase {
 public:
  HttpError(int64_t code, std::string msg) : Code(code), Msg(std::move(msg)) {}
  // "<code>: <body>", or the code alone for an empty body.
  std::string Text() const override;
  bool Err4xx() const { return Code >= 400 && Code <= 499; }
  bool Err5xx() const { return Code >= 500 && Code <= 599; }

  int64_t Code;
  std::string Msg;
};

base::Error NewHttpError(int64_t code, std::string msg);

// A decoded JSON error body. Err gives a RemoteError when the body's code is not 0.
class Error : public Decodable {
 public:
  virtual base::Error Err() const = 0;
};

// The backend's usual error body {"code", "message"}.
class ResponseBody final : public Error {
 public:
  base::Result<void> FromJSON(const Json& v) override;
  base::Error Err() const override { return body.Err(); }

  errmap::Response body;
};

// Extra request headers, one value per name.
using Headers = std::map<std::string, std::string>;

// The process-wide User-Agent; empty until SetUserAgent.
const std::string& UserAgent();
// "SkyFarrow/<version> (<application id>; build: <n>; Linux <distribution>)". Called once by the
// start-up before any backend client is used.
void SetUserAgent(std::string_view distribution, const core::Version& version);
inline constexpr std::string_view kApplicationID = "com.skyfarrow.linux";

// A request bound to ctx with "Content-Type" and "Accept" "application/json" and the User-Agent,
// then the extra headers under canonical names. Fails only for an invalid method or URL.
base::Result<httputil::Request> NewRequestWithContextAndHeaders(const base::Context& ctx, std::string_view method,
                                                                std::string_view url, std::string body = {},
                                                                const Headers* extra = nullptr);
// The same with a body sent in chunks from locked memory.
base::Result<httputil::Request> NewRequestWithContextAndHeaders(const base::Context& ctx, std::string_view method,
                                                                std::string_view url,
                                                                std::shared_ptr<const httputil::BodyStream> stream,
                                                                const Headers* extra = nullptr);

// A text made safe to stand as one path segment: "/", "?", "#", "%" and the like are
// percent-encoded, so a value can never change which resource a request names.
std::string PathEscape(std::string_view s);
// A text made safe for a query value (a blank becomes "+").
std::string QueryEscape(std::string_view s);

// What DoRequest gives back: the response headers come with success, a RemoteError and an
// HttpError, and with nothing else.
struct Outcome {
  std::optional<httputil::Header> header;
  base::Error err;

  bool ok() const { return !err; }
};

// Performs one backend exchange. A JSON error body whose Err fails wins over the status; else a
// status of 400 or above is an HttpError; else the body is decoded into result when one is given.
// Writes the masked traffic record at trace level. Give a fresh error body and result each call.
[[nodiscard]] Outcome DoRequest(const httputil::Client& client, const logging::Logger& logger,
                                const httputil::Request& req, Error& err_body, Decodable* result = nullptr);

// One retry: wait a uniformly drawn time in [Min, Max) before it.
struct Interval {
  base::Duration Min;
  base::Duration Max;
};

struct Retry {
  std::vector<Interval> Intervals;

  // Calls attempt until it returns true, at most once more per interval, waiting between calls
  // on clock; returns at once, without a further call, when ctx ends during a wait.
  void Try(const base::Context& ctx, const std::function<bool(const base::Context&)>& attempt,
           base::Clock& clock = base::SystemClock()) const;
};

// [1 s, 15 s), [15 s, 30 s), [30 s, 60 s): at most four attempts.
extern const Retry DefaultRetry;

// When cached data expires: now plus the server's own Expires - Date, in UTC. When either text
// cannot be read, one error line is logged and the answer is now + 1 h + 0..59 min.
base::Time ParseExpires(const logging::Logger& logger, base::Time now, std::string_view date, std::string_view expires);

// Reads "2006-01-02 15:04:05" or the RFC 1123 form "Mon, 02 Jan 2006 15:04:05 MST", both as UTC.
base::Result<base::Time> ParseDate(std::string_view text);

}  // namespace api::httpext
