#include "api/httpext/traffic.h"

#include <cctype>
#include <map>

namespace api::httpext {
namespace {

const std::map<std::string, RedactAction, std::less<>>& BodySecrets() {
  static const std::map<std::string, RedactAction, std::less<>> table = {
      {"password", RedactAction::kFull},       {"code", RedactAction::kFull},
      {"renew_token", RedactAction::kFull},    {"token", RedactAction::kFull},
      {"key", RedactAction::kFull},            {"2fa_setup_token", RedactAction::kFull},
      {"username", RedactAction::kPartial},    {"email", RedactAction::kPartial},
      {"phone_no", RedactAction::kPartial},    {"latitude", RedactAction::kPartial},
      {"longitude", RedactAction::kPartial},   {"isp", RedactAction::kPartial},
      {"country", RedactAction::kPartial},     {"country_code", RedactAction::kPartial},
      {"city", RedactAction::kPartial},        {"ip", RedactAction::kPartial},
  };
  return table;
}

constexpr std::string_view kHeaderSecrets[] = {"Authorization", "X-Device-Identifier", "X-2Fa-Token",
                                               "X-2Fa-Setup-Token"};

// Masks everything after marker when it stands after the first character and something follows it.
bool MaskAfter(std::string& url, std::string_view marker) {
  size_t at = url.find(marker);
  if (at == std::string::npos || at == 0 || url.size() <= at + marker.size()) return false;
  url = url.substr(0, at + marker.size()) + std::string(kMask);
  return true;
}

}  // namespace

RedactAction BodySecretAction(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = BodySecrets().find(lower);
  return it == BodySecrets().end() ? RedactAction::kNone : it->second;
}

Json Redact(const Json& v, RedactAction action) {
  switch (v.type()) {
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (action == RedactAction::kNone || s.empty()) return v;
      if (action == RedactAction::kFull) return std::string(kMask);
      return s.size() > 4 ? s.substr(0, 2) + "\u2026" : std::string("\u2026");
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return action == RedactAction::kNone ? v : Json(0);
    case Json::value_t::array: {
      Json out = Json::array();
      if (action != RedactAction::kNone) return out;
      for (const auto& e : v) out.push_back(Redact(e, RedactAction::kNone));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      if (action != RedactAction::kNone) return out;
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Redact(it.value(), BodySecretAction(it.key()));
      return out;
    }
    default:
      return v;
  }
}

httputil::Header RemoveHeaderSecrets(const httputil::Header& header) {
  httputil::Header out = header;
  for (auto name : kHeaderSecrets) {
    if (!out.Get(name).empty()) out.Set(name, std::string(kMask));
  }
  return out;
}

std::string RemoveUrlSecrets(std::string_view method, std::string_view url) {
  std::string out(url);
  if (method == "DELETE") MaskAfter(out, "/tokens/");
  MaskAfter(out, "/v1/2fa/configuration/");
  return out;
}

std::string RemoveBodySecrets(const logging::Logger& logger, std::string_view body) {
  if (body.empty()) return {};
  auto parsed = Parse(body);
  if (!parsed) {
    logger.Error(parsed.error());
    return std::string(body);
  }
  try {
    return Redact(*parsed, RedactAction::kNone).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    logger.Error(base::NewError(e.what()));
    return std::string(body);
  }
}

void LogTraffic(const logging::Logger& logger, const httputil::Request& req, const httputil::Response& resp) {
  auto l = logger.WithField("component", "http");
  std::string url = RemoveUrlSecrets(req.method, req.url);
  std::string req_body = RemoveBodySecrets(*l, "");  // request bodies are never logged
  std::string resp_body = RemoveBodySecrets(*l, resp.body);
  l->WithField("method", req.method)
      ->WithField("url", url)
      ->WithField("req_headers", logging::FieldValue::Other(RemoveHeaderSecrets(req.header).String()))
      ->WithField("req_body", req_body)
      ->WithField("resp_headers", logging::FieldValue::Other(RemoveHeaderSecrets(resp.header).String()))
      ->WithField("status", resp.status)
      ->WithField("resp_body", resp_body)
      ->Info(logging::kTrace, "api call");
}

}  // namespace api::httpext
