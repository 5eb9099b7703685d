/*
 * Supplies the resource clients with context lookups, Basic authorisation, error classification
 * and endpoint defaults. The classifying functions search through wrapped errors, while
 * TranslateOwnRemote looks only at the outermost one.
 */
#include "api/client/common/common.h"

#include "api/auth/auth.h"
#include "api/httpext/json.h"
#include "base/base64.h"
#include "core/errors.h"
#include "core/types.h"
#include "errmap/errmap.h"

namespace api::client::common {

std::optional<std::string> AccessToken(const base::Context& ctx) {
  return ctx.Value<std::string>(auth::KeyAccessToken);
}

std::optional<std::string> UserID(const base::Context& ctx) { return ctx.Value<std::string>(core::KeyUserID); }

void SetBasicAuth(httputil::Request& req, std::string_view user, std::string_view password) {
  std::string plain;
  // The extra byte is for the colon between user and password.
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  req.header.Set("Authorization",
                 "Basic " + base::Base64Encode({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()}));
}

bool Is4xx(const base::Error& err) {
  const auto* h = base::As<httpext::HttpError>(err);
  // The pointer is null when the chain holds no HttpError, so a failure without a status is not a
  // 4xx.
  return h != nullptr && h->Err4xx();
}

base::Error NoAuthOn4xx(const base::Error& err) { return Is4xx(err) ? core::ErrNoAuthToken : err; }

// Both tests are needed, because NoAuthOn4xx may already have replaced the 4xx error with
// ErrNoAuthToken.
bool IsRefusal(const base::Error& err) { return base::Is(err, core::ErrNoAuthToken) || Is4xx(err); }

bool IsJSONSyntaxError(const base::Error& err) {
  if (!err) return false;
  const std::string text = err.Text();
  if (text.starts_with("unexpected end of JSON input") || base::Is(err, httpext::ErrJSONSyntax)) return true;
  // The search goes down into each cause, so a parse failure at any depth is found.
  for (const auto& c : err.Causes()) {
    if (IsJSONSyntaxError(c)) return true;
  }
  return false;
}

base::Error InvalidCredentials() { return httpext::NewHttpError(400, "invalid credentials"); }

bool IsInvalidCredentials(const base::Error& err) {
  const auto* h = base::As<httpext::HttpError>(err);
  // Code and message must stay equal to those in InvalidCredentials, or its errors are no longer
  // recognised.
  return h != nullptr && h->Code == 400 && h->Msg == "invalid credentials";
}

base::Error TranslateOwnRemote(const base::Error& err, const errmap::ErrorMap& codes) {
  const auto* remote = dynamic_cast<const errmap::RemoteError*>(err.Node());
  if (remote == nullptr) return err;
  auto it = codes.find(remote->Code);
  errmap::ErrorCode code = it == codes.end() ? errmap::kUnknownCode : it->second;
  // This tests the translated code, not the one the backend sent, and the backend's message is
  // dropped.
  if (code == errmap::kBadCredentials) return InvalidCredentials();
  return errmap::NewRemoteError(code, remote->Message);
}

Endpoint MakeEndpoint(std::string url, httputil::ClientPtr client, logging::LoggerPtr logger, base::Clock* clock) {
  auto ep = auth::MakeEndpoint(std::move(url), std::move(client), std::move(logger));
  // The clock is never left null, so AnswerExpiry can use it without a check.
  return Endpoint{std::move(ep.base), std::move(ep.client), std::move(ep.logger),
                  clock != nullptr ? clock : &base::SystemClock()};
}

base::Time AnswerExpiry(const Endpoint& ep, const httputil::Header& header) {
  return httpext::ParseExpires(*ep.logger, ep.clock->Now(), header.Get("Date"), header.Get("Expires"));
}

}  // namespace api::client::common
