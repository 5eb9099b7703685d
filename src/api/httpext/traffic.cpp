#include "api/httpext/traffic.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "api/httpext/json.h"

namespace api::httpext {
namespace {

const std::map<std::string, RedactAction, std::less<>>& BodySecrets() {
  static const std::map<std::string, RedactAction, std::less<>> table = {
      {"password", RedactAction::kFull},     {"code", RedactAction::kFull},
      {"renew_token", RedactAction::kFull},  {"token", RedactAction::kFull},
      {"key", RedactAction::kFull},          {"2fa_setup_token", RedactAction::kFull},
      {"username", RedactAction::kPartial},  {"email", RedactAction::kPartial},
      {"phone_no", RedactAction::kPartial},  {"latitude", RedactAction::kPartial},
      {"longitude", RedactAction::kPartial}, {"isp", RedactAction::kPartial},
      {"country", RedactAction::kPartial},   {"country_code", RedactAction::kPartial},
      {"city", RedactAction::kPartial},      {"ip", RedactAction::kPartial},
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

bool IsDelete(std::string_view method) {
  constexpr std::string_view kDelete = "DELETE";
  if (method.size() != kDelete.size()) return false;
  for (size_t i = 0; i < method.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(method[i])) != kDelete[i]) return false;
  }
  return true;
}

// Masks, at every marker in a text, what follows it up to the end of the address (a quote, a
// blank or the end of the text).
void MaskSegments(std::string& text, std::string_view marker) {
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    size_t from = at + marker.size();
    size_t end = text.find_first_of("\" \t\r\n", from);
    if (end == std::string::npos) end = text.size();
    if (end == from) continue;
    text.replace(from, end - from, kMask);
  }
}

}  // namespace

RedactAction BodySecretAction(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = BodySecrets().find(lower);
  return it == BodySecrets().end() ? RedactAction::kNone : it->second;
}

Json Redact(const Json& v, RedactAction action) {
  // An explicit stack instead of recursion: each entry fills one slot of the copy. A slot's
  // children are all created before any of them is filled, so no filled slot moves.
  struct Slot {
    const Json* from;
    Json* to;
    RedactAction action;
  };
  Json out;
  std::vector<Slot> todo{{&v, &out, action}};
  while (!todo.empty()) {
    Slot s = todo.back();
    todo.pop_back();
    const Json& from = *s.from;
    switch (from.type()) {
      case Json::value_t::string: {
        const auto& text = from.get_ref<const std::string&>();
        if (s.action == RedactAction::kNone || text.empty()) {
          *s.to = from;
        } else if (s.action == RedactAction::kFull) {
          *s.to = std::string(kMask);
        } else {
          *s.to = text.size() > 4 ? text.substr(0, 2) + "\u2026" : std::string("\u2026");
        }
        break;
      }
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float: *s.to = s.action == RedactAction::kNone ? from : Json(0); break;
      case Json::value_t::array: {
        *s.to = Json::array();
        if (s.action != RedactAction::kNone) break;
        auto& elems = s.to->get_ref<Json::array_t&>();
        elems.resize(from.size());
        for (size_t i = 0; i < elems.size(); ++i) todo.push_back({&from[i], &elems[i], RedactAction::kNone});
        break;
      }
      case Json::value_t::object: {
        *s.to = Json::object();
        if (s.action != RedactAction::kNone) break;
        auto& members = s.to->get_ref<Json::object_t&>();
        for (auto it = from.begin(); it != from.end(); ++it) {
          todo.push_back({&it.value(), &members[it.key()], BodySecretAction(it.key())});
        }
        break;
      }
      default: *s.to = from;
    }
  }
  return out;
}

httputil::Header RemoveHeaderSecrets(const httputil::Header& header) {
  httputil::Header out = header;
  for (auto name : kHeaderSecrets) {
    // Every value counts: a first empty value must not let a second one through.
    auto values = out.Values(name);
    if (std::any_of(values.begin(), values.end(), [](const std::string& v) { return !v.empty(); })) {
      out.Set(name, std::string(kMask));
    }
  }
  return out;
}

std::string RemoveUrlSecrets(std::string_view method, std::string_view url) {
  std::string out(url);
  if (IsDelete(method)) MaskAfter(out, "/tokens/");
  MaskAfter(out, "/v1/2fa/configuration/");
  return out;
}

std::string RemoveTextUrlSecrets(std::string_view method, std::string_view text) {
  std::string out(text);
  if (IsDelete(method)) MaskSegments(out, "/tokens/");
  MaskSegments(out, "/v1/2fa/configuration/");
  return out;
}

std::string RemoveBodySecrets(const logging::Logger& logger, std::string_view body) {
  if (body.empty()) return {};
  auto parsed = Parse(body);
  if (!parsed) {
    // A body that does not parse may still hold secrets (a token cut off mid-way), so only its
    // size is recorded.
    logger.Error(parsed.error());
    return fmt::format("[{} bytes, not JSON]", body.size());
  }
  try {
    return Redact(*parsed, RedactAction::kNone).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception&) {
    logger.Error(base::NewError("cannot encode the masked body"));
    return fmt::format("[{} bytes, not shown]", body.size());
  }
}

void LogTraffic(const logging::Logger& logger, const httputil::Request& req, const httputil::Response& resp) {
  // The masked copies cost as much memory as the body several times over: only build them when
  // the record is written.
  if (!logger.Enabled(logging::kTrace)) return;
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
