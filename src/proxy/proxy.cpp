/*
 * Produces the import files for two browser proxy extensions by filling fixed JSON templates with
 * the values of a Config. At program start Parse cuts each template into Segments, literal text
 * followed by an optional field, and the results stay constant from then on. GenerateConfig hands
 * one of them to Execute, which passes literals and JSON-escaped values to the caller's Writer in
 * order, so the whole file is not assembled in memory. The suggested file names take a separate
 * path through SafeFileName.
 */
#include "proxy/proxy.h"

#include <array>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace proxy {
namespace {

// The export files are text templates whose fields are filled with JSON-escaped values. A field
// is written "${name}"; no other "${" occurs in the templates.
enum class Field { kProfile, kHostname, kUsername, kPassword, kFormerAuthHost, kAuthHost };

// The literal comes first, then the field's value. The text after the last field becomes a segment
// without a field, and there the value of field means nothing.
struct Segment {
  std::string literal;
  bool has_field = false;
  Field field{};
};

using Template = std::vector<Segment>;

// Joins the parts, then splits at each "${name}". For "a${hostname}b", open is 1 and close is 11,
// the name is the 8 characters from position 3, and removing 12 characters leaves "b" as the
// closing literal. A template that ends in a field gets no closing segment.
template <size_t N>
Template Parse(const std::string_view (&parts)[N]) {
  // The views below point into this string, so it has to live until the loop ends. Segments copy
  // their literals and do not depend on it.
  std::string joined;
  for (std::string_view p : parts) joined += p;
  std::string_view text = joined;
  static constexpr std::array<std::pair<std::string_view, Field>, 6> kFields{{
      {"profile", Field::kProfile},
      {"hostname", Field::kHostname},
      {"username", Field::kUsername},
      {"password", Field::kPassword},
      {"formerAuthHost", Field::kFormerAuthHost},
      {"authHost", Field::kAuthHost},
  }};
  Template out;
  while (!text.empty()) {
    size_t open = text.find("${");
    if (open == std::string_view::npos) {
      out.push_back({std::string(text)});
      break;
    }
    // Without a closing brace this is npos and the name runs to the end of the text. The abort
    // below must come before remove_prefix, where npos + 1 wraps to 0, nothing would be removed
    // and the loop would not end.
    size_t close = text.find('}', open);
    std::string_view name = text.substr(open + 2, close - open - 2);
    Segment seg{std::string(text.substr(0, open)), true};
    bool known = false;
    for (const auto& [n, f] : kFields) {
      if (n == name) {
        seg.field = f;
        known = true;
      }
    }
    // The templates are constants of this file; an unknown field is a programming error.
    if (!known || close == std::string_view::npos) std::abort();
    out.push_back(seg);
    text.remove_prefix(close + 1);
  }
  return out;
}

// The values come back unescaped. There is no default label, so a compiler with switch warnings on
// can point out a new Field that lacks a case here.
std::string ValueOf(Field f, const Config& c) {
  switch (f) {
    case Field::kProfile: return c.ProfileName();
    case Field::kHostname: return c.Hostname;
    case Field::kUsername: return c.Username;
    case Field::kPassword: return c.Password;
    case Field::kFormerAuthHost: return std::string(kFormerAuthHost);
    case Field::kAuthHost: return std::string(kAuthHost);
  }
  return {};
}

// Stops at the first failed write and returns its error; the writer then already holds the
// beginning of the file, which the caller has to discard. Each piece is valid only during the
// call, so a writer that keeps it must copy it. An empty value still causes a call, an empty
// literal does not.
base::Result<void> Execute(const Template& t, const Writer& w, const Config& c) {
  for (const auto& seg : t) {
    if (!seg.literal.empty()) {
      if (auto r = w(seg.literal); !r) return r;
    }
    if (seg.has_field) {
      // Only values are escaped, as the literals are JSON already. A password a"b is written as
      // a\"b and cannot end its string early. The profile name is cut before this step, so the cut
      // cannot split an escape sequence.
      std::string v = JSONStringContents(ValueOf(seg.field, c));
      if (auto r = w(v); !r) return r;
    }
  }
  return {};
}

// Kept off the proxy: local host names, the private IPv4 ranges, names without a dot and the
// authentication endpoints.
constexpr std::string_view kFoxyBlackPatterns = R"("blackPatterns": [
      {
        "active": true,
        "pattern": "^(?:[^:@/]+(?::[^@/]+)?@)?(?:localhost|127\\.\\d+\\.\\d+\\.\\d+)(?::\\d+)?(?:/.*)?$",
        "protocols": 1,
        "title": "local hostnames (usually no dots in the name). Pattern exists because 'Do not use this proxy for localhost and intranet/private IP addresses' is checked.",
        "type": 2
      },
      {
        "active": true,
        "pattern": "^(?:[^:@/]+(?::[^@/]+)?@)?(?:192\\.168\\.\\d+\\.\\d+|10\\.\\d+\\.\\d+\\.\\d+|172\\.(?:1[6789]|2[0-9]|3[01])\\.\\d+\\.\\d+)(?::\\d+)?(?:/.*)?$",
        "protocols": 1,
        "title": "local subnets (IANA reserved address space). Pattern exists because 'Do not use this proxy for localhost and intranet/private IP addresses' is checked.",
        "type": 2
      },
      {
        "active": true,
        "pattern": "^(?:[^:@/]+(?::[^@/]+)?@)?[\\w-]+(?::\\d+)?(?:/.*)?$",
        "protocols": 1,
        "title": "localhost - matches the local host optionally prefixed by a user:password authentication string and optionally suffixed by a port number. The entire local subnet (127.0.0.0/8) matches. Pattern exists because 'Do not use this proxy for localhost and intranet/private IP addresses' is checked.",
        "type": 2
      },
      {
        "active": true,
        "pattern": "${formerAuthHost}",
        "protocols": 1,
        "title": "auth* domain should be accessed without proxy",
        "type": 2
      },
      {
        "active": true,
        "pattern": "${authHost}",
        "protocols": 1,
        "title": "auth* domain should be accessed without proxy",
        "type": 2
      }
    ],)";

// Closes each object it is placed in, hence no comma at the end, unlike kFoxyBlackPatterns, which
// has further members after it.
constexpr std::string_view kFoxyMatchAll = R"("whitePatterns": [
      {
        "active": true,
        "pattern": "*",
        "protocols": 1,
        "title": "all URLs",
        "type": 1
      }
    ])";

// Shared blocks are inserted between the raw pieces, and fields inside them are filled at each
// place they appear. The two gateway entries use the same host and login and differ in port (89
// and 90), index, color and the " TB" in the title. "mode" repeats the key of the port 89 entry,
// so the two must change together.
const std::string_view kFoxyProxyTemplate[] = {R"({
  "browserVersion": "98.0",
  "foxyProxyEdition": "standard",
  "foxyProxyVersion": "7.5.1",
  "k20d21508277536715": {
    "active": true,
    "blackPatterns": [],
    "color": "#0055E5",
    "index": 2,
    "notes": "These are the settings that are used when no patterns match a URL.",
    "title": "Default",
    "type": 5,
    )", kFoxyMatchAll, R"(
  },
  "logging": {
    "active": true,
    "maxSize": 500
  },
  "lslnp1523272796898": {
    "active": true,
    "address": "${hostname}",
    )", kFoxyBlackPatterns, R"(
    "color": "#c8fc47",
    "index": 0,
    "pacURL": "",
    "password": "${password}",
    "port": 89,
    "proxyDNS": false,
    "title": "${profile}",
    "type": 2,
    "username": "${username}",
    )", kFoxyMatchAll, R"(
  },
  "mode": "lslnp1523272796898",
  "muswun1648461756234": {
    "active": true,
    "address": "${hostname}",
    )", kFoxyBlackPatterns, R"(
    "color": "#a2d91a",
    "index": 1,
    "pacURL": "",
    "password": "${password}",
    "port": 90,
    "proxyDNS": false,
    "title": "${profile} TB",
    "type": 2,
    "username": "${username}",
    )", kFoxyMatchAll, R"(
  },
  "sync": true
})"};

// Goes into both profiles and ends in a comma because "color" follows. Unlike kFoxyBlackPatterns
// it lists no private IPv4 ranges.
constexpr std::string_view kOmegaBypassList = R"("bypassList": [
      {
        "conditionType": "BypassCondition",
        "pattern": "127.0.0.1"
      },
      {
        "conditionType": "BypassCondition",
        "pattern": "[::1]"
      },
      {
        "conditionType": "BypassCondition",
        "pattern": "localhost"
      },
      {
        "conditionType": "BypassCondition",
        "pattern": "${formerAuthHost}"
      },
      {
        "conditionType": "BypassCondition",
        "pattern": "${authHost}"
      }
    ],)";

// The login sits under "fallbackProxy", the same name as the proxy object in the profile that it
// belongs to.
constexpr std::string_view kOmegaAuth = R"("auth": {
      "fallbackProxy": {
        "password": "${password}",
        "username": "${username}"
      }
    },)";

// The profile name serves both as "name" and, after a "+", as the object's key. A gateway called
// "Example-Gateway" gives the keys "+Example-Ga" and "+Example-Ga TB", for ports 89 and 90.
const std::string_view kOmegaProxyTemplate[] = {R"({
  "+${profile}": {
    )", kOmegaAuth, R"(
    )", kOmegaBypassList, R"(
    "color": "#c8fc47",
    "fallbackProxy": {
      "host": "${hostname}",
      "port": 89,
      "scheme": "https"
    },
    "name": "${profile}",
    "profileType": "FixedProfile",
    "revision": "17fcff31d56"
  },
  "+${profile} TB": {
    )", kOmegaAuth, R"(
    )", kOmegaBypassList, R"(
    "color": "#a2d91a",
    "fallbackProxy": {
      "host": "${hostname}",
      "port": 90,
      "scheme": "https"
    },
    "name": "${profile} TB",
    "profileType": "FixedProfile",
    "revision": "17fcff2b933"
  },
  "-addConditionsToBottom": false,
  "-confirmDeletion": true,
  "-downloadInterval": 1440,
  "-enableQuickSwitch": false,
  "-monitorWebRequests": true,
  "-quickSwitchProfiles": [],
  "-refreshOnProfileChange": true,
  "-revertProxyChanges": true,
  "-showExternalProfile": true,
  "-showInspectMenu": true,
  "-startupProfileName": "",
  "schemaVersion": 2
})"};

// Parsed once when the program starts.
const Template kFoxyProxy = Parse(kFoxyProxyTemplate);
// Another source file's static initializer may run before these two are filled, so GenerateConfig
// must not be called from one. A misspelled field name aborts the program at start, even if no
// export is requested.
const Template kOmegaProxy = Parse(kOmegaProxyTemplate);

// Works byte by byte, so a two-byte UTF-8 letter becomes two underscores: "Büro 1" turns into
// "B__ro_1". Dots are kept, but a name of ".." is harmless between prefix and suffix, which are
// copied unchanged. The written-out ranges do not depend on the locale, as isalnum would.
std::string SafeFileName(std::string_view prefix, std::string_view gateway_name, std::string_view suffix) {
  std::string out(prefix);
  for (char ch : gateway_name) {
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                ch == '_' || ch == '-';
    out.push_back(keep ? ch : '_');
  }
  out.append(suffix);
  return out;
}

}  // namespace

// A name shorter than 10 bytes comes back whole, and an empty one stays empty.
std::string Config::ProfileName() const { return GatewayName.substr(0, 10); }

std::string JSONStringContents(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // char can be signed; without the cast, bytes from 0x80 up would be negative, pass the test
    // for control characters below and break UTF-8 text.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

// Uses the full gateway name, not the 10 bytes of ProfileName.
std::string FoxyProxy::DefaultConfigName(std::string_view gateway_name) const {
  return SafeFileName("foxyProxy_", gateway_name, "_config.json");
}

base::Result<void> FoxyProxy::GenerateConfig(const Writer& w, const Config& config) const {
  return Execute(kFoxyProxy, w, config);
}

std::string SwitchyOmega::DefaultConfigName(std::string_view gateway_name) const {
  return SafeFileName("switchyOmega_", gateway_name, "_config.bak");
}

base::Result<void> SwitchyOmega::GenerateConfig(const Writer& w, const Config& config) const {
  return Execute(kOmegaProxy, w, config);
}

}  // namespace proxy
