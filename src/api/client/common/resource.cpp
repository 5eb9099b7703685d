/*
 * Makes one HTTP exchange out of a Call. Send lets Check fill the token, on either side of
 * building the request, then authorises the request, sends it and returns the answer's headers. A
 * failure at one step ends Send with that error, so the later steps do not run.
 */
#include "api/client/common/resource.h"

namespace api::client::common {

base::Error Resource::Check(const base::Context& ctx, const Call& call, std::string& token) const {
  if (call.auth == Auth::kToken) {
    auto t = AccessToken(ctx);
    if (!t) return ErrTokenNotSet;
    token = std::move(*t);
  } else if (call.auth == Auth::kTokenOrEmpty) {
    token = AccessToken(ctx).value_or("");
  }
  return call.refusal;
}

base::Result<httputil::Header> Resource::Send(const base::Context& ctx, Call call, httpext::Decodable* result) const {
  std::string token;
  if (call.checks == Checks::kBeforeBuild) {
    if (base::Error e = Check(ctx, call, token)) return base::Fail(e);
  }
  auto req = httpext::NewRequestWithContextAndHeaders(ctx, call.method, ep_.url + call.path, std::move(call.body),
                                                      call.headers.empty() ? nullptr : &call.headers);
  if (!req) return base::Fail(req.error());
  if (call.checks == Checks::kAfterBuild) {
    if (base::Error e = Check(ctx, call, token)) return base::Fail(e);
  }
  // Under kNone the token is still empty here; skipping this step keeps the header off the request
  // instead of sending Basic with an empty token.
  if (call.auth != Auth::kNone) SetTokenAuth(*req, token);
  if (call.authorise) {
    if (auto r = call.authorise(*req); !r) return base::Fail(r.error());
  }
  httpext::ResponseBody err_body;
  auto o = httpext::DoRequest(*ep_.client, *ep_.logger, *req, err_body, result);
  if (!o.ok()) return base::Fail(call.no_auth_on_4xx ? NoAuthOn4xx(o.err) : o.err);
  return std::move(*o.header);
}

}  // namespace api::client::common
