/*
 * Fetches what the backend reports about the caller's public address and builds the stackable
 * layers around that fetch. The answer is decoded into a local InsightsBody, then completed with
 * an expiry taken from the response headers, so a failed fetch hands back the error and no
 * half-filled value.
 */
#include "api/client/ip/ip.h"

#include "api/httpext/json.h"

namespace api::client::ip {
namespace {

struct InsightsBody {
  core::IPInsights v;
  double lon = 0, lat = 0;
  base::Result<void> FromJSON(const httpext::Json& j) {
    auto r = httpext::Fields(j)
                 .Read("ip", v.IP)
                 .Read("country", v.Country)
                 .Read("country_code", v.CountryCode)
                 .Read("city", v.City)
                 .Read("isp", v.ISP)
                 .Read("protected", v.Protected)
                 .Read("longitude", lon)
                 .Read("latitude", lat)
                 .Done();
    // Narrowed even when r holds an error; GetIPInsights then drops the whole body, so the zeros
    // or partial values go nowhere.
    v.Location.Lon = static_cast<float>(lon);
    v.Location.Lat = static_cast<float>(lat);
    return r;
  }
};

}  // namespace

base::Result<core::IPInsights> Remote::GetIPInsights(const base::Context& ctx) {
  InsightsBody body;
  auto header = resource_.Fetch(ctx, {.no_auth_on_4xx = true}, body);
  if (!header) return base::Fail(header.error());
  // The JSON has no expiry of its own, and Expiry needs the headers of a successful fetch.
  body.v.ExpiresAt = resource_.Expiry(*header);
  return body.v;
}

std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger,
                                  base::Clock* clock) {
  return std::make_shared<Remote>(
      common::MakeEndpoint(base_url + "/v1/users/current/insights", std::move(client), std::move(logger), clock));
}
std::shared_ptr<ErrorHandling> NewErrorHandling(ManagerPtr inner, errmap::ErrorMap err_map) {
  return std::make_shared<ErrorHandling>(std::move(inner), std::move(err_map));
}
std::shared_ptr<Retry> NewRetry(ManagerPtr inner, httpext::Retry retry, base::Clock& clock) {
  return std::make_shared<Retry>(std::move(inner), std::move(retry), clock);
}

}  // namespace api::client::ip
