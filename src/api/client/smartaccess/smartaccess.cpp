/*
 * Reads, registers and removes the device's smart-access name through one backend path, told apart
 * by the HTTP method. The public operations pick the method, the body and whether an answer is to
 * be decoded, and Call builds the request, sends it and returns the error or the registration.
 */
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

// An empty device identifier is passed along as a refusal, so the call fails with
// ErrDeviceIDNotSet instead of addressing a malformed path. With decode false the returned
// Registration stays empty.
base::Result<Registration> Remote::Call(const base::Context& ctx, std::string_view method, std::string body,
                                        bool decode) {
  Answer answer;
  httpext::Into<Answer> into(answer);
  // The identifier is ours (base32), but escaping keeps any value to one path segment.
  auto sent = resource_.Send(ctx,
                             {.method = method,
                              .path = "/v1/devices/" + httpext::PathEscape(device_id_) + "/smartaccess",
                              .body = std::move(body),
                              .checks = common::Checks::kBeforeBuild,
                              .refusal = device_id_.empty() ? ErrDeviceIDNotSet : base::Error()},
                             decode ? &into : nullptr);
  if (!sent) return base::Fail(sent.error());
  return answer.r;
}

base::Result<Registration> Remote::Get(const base::Context& ctx) { return Call(ctx, "GET", {}, true); }

// Hands back the full name from the answer, which differs from the one asked for: "laptop" can
// become "laptop.acme.example".
base::Result<std::string> Remote::Register(const base::Context& ctx, const std::string& name) {
  auto r = Call(ctx, "POST", httpext::ObjectWriter().Add("smart_access_name", name).String(), true);
  if (!r) return base::Fail(r.error());
  return r->FQDN;
}

// The answer is not decoded, so a 204 without a body counts as success.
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
