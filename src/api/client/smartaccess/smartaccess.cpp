#include "api/client/smartaccess/smartaccess.h"

#include "api/httpext/json.h"

namespace api::client::smartaccess {
namespace {

struct Answer {
  Registration r;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("smart_access_fqdn", r.FQDN).Read("smart_access_name", r.Name).Done();
  }
};

}  // namespace

base::Result<Registration> Remote::Call(const base::Context& ctx, std::string_view method, std::string body,
                                        bool decode) {
  auto token = common::AccessToken(ctx);
  if (!token) return base::Fail(common::ErrTokenNotSet);
  if (device_id_.empty()) return base::Fail(ErrDeviceIDNotSet);
  // The identifier is ours (base32), but escaping keeps any value to one path segment.
  std::string url = ep_.url + "/v1/devices/" + httpext::PathEscape(device_id_) + "/smartaccess";
  auto req = httpext::NewRequestWithContextAndHeaders(ctx, method, url, std::move(body));
  if (!req) return base::Fail(req.error());
  Answer answer;
  httpext::Into<Answer> into(answer);
  auto o = common::Send(ep_, *req, *token, decode ? &into : nullptr);
  if (!o.ok()) return base::Fail(o.err);
  return answer.r;
}

base::Result<Registration> Remote::Get(const base::Context& ctx) { return Call(ctx, "GET", {}, true); }

base::Result<std::string> Remote::Register(const base::Context& ctx, const std::string& name) {
  auto r = Call(ctx, "POST", httpext::ObjectWriter().Add("smart_access_name", name).String(), true);
  if (!r) return base::Fail(r.error());
  return r->FQDN;
}

base::Result<void> Remote::Unregister(const base::Context& ctx) {
  auto r = Call(ctx, "DELETE", {}, false);
  if (!r) return base::Fail(r.error());
  return {};
}

std::shared_ptr<Remote> NewRemote(std::string base_url, std::string device_id, httputil::ClientPtr client,
                                  logging::LoggerPtr logger) {
  return std::make_shared<Remote>(common::MakeEndpoint(std::move(base_url), std::move(client), std::move(logger)),
                                  std::move(device_id));
}

}  // namespace api::client::smartaccess
