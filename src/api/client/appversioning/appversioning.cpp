/*
 * Asks the backend whether the running client version is supported and builds a summary from the
 * answer. GetStatus fetches first, takes the expiry from the answer's headers, then reads the two
 * strings of the body: an unknown status fails the call, an unreadable version does not.
 */
#include "api/client/appversioning/appversioning.h"

#include "api/httpext/json.h"
#include "core/errors.h"
#include "httputil/middleware/transport.h"

namespace api::client::appversioning {
namespace {

// A key missing from the answer leaves its string empty, and GetStatus decides what that means.
struct Response {
  std::string status, supported_version;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("status", status).Read("supported_version", supported_version).Done();
  }
};

}  // namespace

base::Result<core::AppVersionSummary> Remote::GetStatus(const base::Context& ctx) {
  Response body;
  // With no_auth_on_4xx a 403 comes back as the missing-token error, although no token was sent.
  auto header = resource_.Fetch(ctx, {.auth = common::Auth::kNone, .no_auth_on_4xx = true}, body);
  if (!header) return base::Fail(header.error());
  base::Time expires = resource_.Expiry(*header);
  auto status = core::ParseAppVersionStatus(body.status);
  if (!status) return base::Fail(core::ErrAppVersionStatus);
  core::AppVersionSummary out;
  out.UserAgent = httpext::UserAgent();
  out.Status = *status;
  // A missing or unreadable version such as "v-next" becomes the zero Version.
  out.SupportedVersion = core::ParseVersion(body.supported_version).value_or(core::Version{});
  out.ExpiresAt = expires;
  return out;
}

std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger,
                                  base::Clock* clock) {
  // Nothing is logged about missing parts here, but a missing part must not bring the daemon down.
  if (!logger) logger = logging::Nop();
  if (!client) client = httputil::middleware::DefaultClient();
  return std::make_shared<Remote>(common::Endpoint{base_url + "/v1/app-versions/status", std::move(client),
                                                   std::move(logger), clock ? clock : &base::SystemClock()});
}

}  // namespace api::client::appversioning
