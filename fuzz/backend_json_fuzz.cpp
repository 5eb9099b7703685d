// The backend's JSON answers as the resource clients decode them: the account (current user,
// services, VPN credentials), the gateway bundle tree and the organisation's settings. The
// first byte picks the call and whether the answer is a success or a refusal (whose error
// body is decoded instead); the rest is the body, served by a transport stand-in.
#include <cstdint>
#include <memory>
#include <string>

#include "api/auth/auth.h"
#include "api/client/common/common.h"
#include "api/client/server/server.h"
#include "api/client/settings/settings.h"
#include "api/client/user/user.h"
#include "core/types.h"
#include "httputil/http.h"
#include "log/logger.h"

namespace {

using namespace api::client;

class Canned final : public httputil::RoundTripper {
 public:
  base::Result<httputil::Response> RoundTrip(const httputil::Request& req) override {
    httputil::Response r;
    r.status = status;
    r.url = req.url;
    r.header.Set("Content-Type", "application/json");
    r.header.Set("Date", "Mon, 02 Jan 2006 15:04:05 GMT");
    r.header.Set("Expires", "Mon, 02 Jan 2006 16:04:05 GMT");
    r.body = body;
    return r;
  }
  int status = 200;
  std::string body;
};

struct Harness {
  std::shared_ptr<Canned> transport = std::make_shared<Canned>();
  common::Endpoint Endpoint(std::string path) const {
    return common::Endpoint{.url = "https://api.test" + path,
                            .client = std::make_shared<httputil::Client>(transport),
                            .logger = logging::Nop()};
  }
  user::Remote user{Endpoint("")};
  server::Remote bundles{Endpoint("/v1/users/current/servers/bundles"), "identity"};
  settings::Remote settings{Endpoint("/v1/settings")};
  base::Context ctx = base::WithValue(base::WithValue(base::Background(), api::auth::KeyAccessToken, std::string("t")),
                                      core::KeyUserID, std::string("user-1"));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static Harness h;
  h.transport->status = (data[0] / 8) % 2 ? 400 : 200;
  h.transport->body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: base::IgnoreError(h.user.GetCurrentUser(h.ctx), "only the decoding matters"); break;
    case 1: base::IgnoreError(h.user.GetServices(h.ctx), "only the decoding matters"); break;
    case 2: base::IgnoreError(h.user.GetCredentials(h.ctx), "only the decoding matters"); break;
    case 3:
    case 4:
    case 5: base::IgnoreError(h.bundles.GetGateways(h.ctx), "only the decoding matters"); break;
    default: base::IgnoreError(h.settings.Settings(h.ctx), "only the decoding matters"); break;
  }
  return 0;
}
