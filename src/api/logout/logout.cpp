/*
 * Revokes an access token with a DELETE request whose path carries it; NewRemote prepares the base
 * address, client and logger through MakeEndpoint first.
 */
#include "api/logout/logout.h"

#include "api/auth/auth.h"
#include "api/httpext/httpext.h"

namespace api::logout {

base::Result<void> Remote::Logout(const base::Context& ctx, const std::string& token) {
  auto req = httpext::NewRequestWithContextAndHeaders(ctx, "DELETE", url_ + "/v1/tokens/" + httpext::PathEscape(token));
  if (!req) return base::Fail(req.error());
  httpext::ResponseBody err_body;
  // client_ and logger_ must not be null here. The error body is not read afterwards; callers see
  // only o.err.
  auto o = httpext::DoRequest(*client_, *logger_, *req, err_body);
  if (!o.ok()) return base::Fail(o.err);
  return {};
}

std::shared_ptr<Remote> NewRemote(std::string base_auth_url, httputil::ClientPtr client, logging::LoggerPtr logger) {
  auto ep = auth::MakeEndpoint(std::move(base_auth_url), std::move(client), std::move(logger));
  return std::make_shared<Remote>(std::move(ep.base), std::move(ep.client), std::move(ep.logger));
}

}  // namespace api::logout
