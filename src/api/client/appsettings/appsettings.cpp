/*
 * Turns client settings into JSON and sends them to the backend. Save puts the array from
 * MarshalJSON into one object with the device identifier and a millisecond timestamp, while Update
 * names one setting in the path and sends just its value. Both end in Send, which passes an error
 * on and drops the answer of a successful call.
 */
#include "api/client/appsettings/appsettings.h"

#include "api/httpext/json.h"

namespace api::client::appsettings {

httpext::Json AutoConnectSetting::value() const { return Enabled; }

httpext::Json AutoConnectToSetting::value() const {
  // Both arms are spelled as Json so that the conditional has one type; a missing gateway becomes
  // null, not 0.
  return GatewayID ? httpext::Json(*GatewayID) : httpext::Json(nullptr);
}

httpext::Json VizidoRorovSetting::value() const { return On; }

httpext::Json AlwaysOnVPNSetting::value() const { return On; }

httpext::Json VPNProtocolSetting::value() const {
  if (Protocol.empty()) return "auto";
  for (const char* known : {"tarnwisp", "ikev2_ipsec", "openvpn_tcp", "openvpn_udp"}) {
    if (Protocol == known) return Protocol;
  }
  return nullptr;
}

std::string AutoConnectSetting::identifier() const {
  switch (Mode) {
    case core::AutoConnect::kOnLaunch: return "auto_connect_app_launch";
    case core::AutoConnect::kUntrustedWifi: return "auto_connect_untrusted_wifi";
    default: return "";
  }
}

std::string MarshalJSON(const Settings& settings) {
  std::string out = "[";
  for (const auto& s : settings) {
    // Anything longer than the opening bracket means an element came before; an empty list stays
    // "[]".
    if (out.size() > 1) out += ',';
    std::string one =
        httpext::ObjectWriter().Add("setting_identifier", s->identifier()).AddRaw("value", s->value().dump()).String();
    // String() ends its text with a newline, which must not end up between the array elements.
    one.pop_back();
    out += one;
  }
  return out + "]";
}

base::Result<void> Remote::Send(const base::Context& ctx, std::string_view method, std::string path, std::string body) {
  // Without a token in the context the request still goes out, with an empty password.
  auto sent = resource_.Send(
      ctx, {.method = method, .path = std::move(path), .body = std::move(body), .auth = common::Auth::kTokenOrEmpty});
  if (!sent) return base::Fail(sent.error());
  return {};
}

base::Result<void> Remote::Save(const base::Context& ctx, const Settings& settings) {
  // Integer division drops the part below a millisecond: 1700000000123456789 ns gives
  // 1700000000123.
  int64_t ms = resource_.Now().UnixNano() / 1'000'000;
  std::string body = httpext::ObjectWriter()
                         .Add("device_identifier", device_id_)
                         .AddRaw("settings", MarshalJSON(settings))
                         .Add("unix_updated_at", ms)
                         .String();
  return Send(ctx, "POST", "", std::move(body));
}

base::Result<void> Remote::Update(const base::Context& ctx, const Setting& setting) {
  int64_t ms = resource_.Now().UnixNano() / 1'000'000;
  std::string body = httpext::ObjectWriter()
                         .Add("device_identifier", device_id_)
                         .Add("unix_updated_at", ms)
                         .AddRaw("value", setting.value().dump())
                         .String();
  // Escaping keeps the identifier within one path segment.
  return Send(ctx, "PATCH", "/" + httpext::PathEscape(setting.identifier()), std::move(body));
}

std::shared_ptr<Remote> NewRemote(std::string base_url, std::string device_id, httputil::ClientPtr client,
                                  logging::LoggerPtr logger, base::Clock* clock) {
  return std::make_shared<Remote>(
      common::MakeEndpoint(base_url + "/v1/device-settings", std::move(client), std::move(logger), clock),
      std::move(device_id));
}

}  // namespace api::client::appsettings
