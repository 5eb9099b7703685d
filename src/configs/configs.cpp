/*
 * Turns a configuration file into a checked Configuration. Control runs from LoadConfig through
 * ReadConfig to ParseConfig: the file is read whole, its suffix picks a parser, and the parsed
 * body is decoded block by block against schemas. Decoding gathers problems in one list instead of
 * stopping at the first, and a single entry turns the whole result into an error, so a partly
 * filled Configuration is not returned. Only LoadConfig replaces the process-wide copy; it takes
 * no lock, so it has to finish before other threads read through Config.
 */
#include "configs/configs.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/unique_fd.h"
#include "configs/hcl.h"

namespace configs {
namespace {

using hcl::BodyRef;
using hcl::Diagnostic;
using hcl::Diagnostics;
using hcl::Value;

// Built on first use and assigned in place later, so a reference from Config stays valid across a
// load and then shows the new values.
Configuration& Loaded() {
  static Configuration config;
  return config;
}

Diagnostic Unsuitable(const Value& v, std::string_view reason) {
  return Diagnostic{v.range, "Unsuitable value type", fmt::format("Unsuitable value: {}", reason)};
}

// The value as text; numbers and booleans convert, as the reader's type conversion allows.
std::optional<std::string> AsString(const Value& v, Diagnostics& diags) {
  switch (v.kind) {
    case Value::Kind::kString: return v.text;
    case Value::Kind::kNumber: return hcl::CanonicalNumber(v.text);
    case Value::Kind::kBool: return v.boolean ? "true" : "false";
    case Value::Kind::kNull: diags.push_back(Unsuitable(v, "value must not be null")); return std::nullopt;
    default: diags.push_back(Unsuitable(v, "string required")); return std::nullopt;
  }
}

// Text must be exactly "true" or "false"; "yes" or "True" is reported. Numbers are refused too, so
// 1 does not mean true.
std::optional<bool> AsBool(const Value& v, Diagnostics& diags) {
  switch (v.kind) {
    case Value::Kind::kBool: return v.boolean;
    case Value::Kind::kString:
      if (v.text == "true" || v.text == "false") return v.text == "true";
      diags.push_back(Unsuitable(v, "a bool is required"));
      return std::nullopt;
    case Value::Kind::kNull: diags.push_back(Unsuitable(v, "value must not be null")); return std::nullopt;
    default: diags.push_back(Unsuitable(v, "bool required")); return std::nullopt;
  }
}

// A number and quoted text take the same route, so 6 and "6" both give 6. For -1 the error text of
// WholeNumber becomes the reason in the diagnostic.
std::optional<uint64_t> AsUnsigned(const Value& v, Diagnostics& diags) {
  switch (v.kind) {
    case Value::Kind::kNumber:
    case Value::Kind::kString: {
      auto n = hcl::WholeNumber(v.text);
      if (n) return *n;
      diags.push_back(Unsuitable(v, n.error().Text()));
      return std::nullopt;
    }
    case Value::Kind::kNull: diags.push_back(Unsuitable(v, "value must not be null")); return std::nullopt;
    default: diags.push_back(Unsuitable(v, "number required")); return std::nullopt;
  }
}

// Fills out from the attribute when it is present and has the right type.
void Decode(const hcl::Content& c, std::string_view name, std::string& out, Diagnostics& diags) {
  // An absent attribute is passed over silently and out keeps its default, because GetContent has
  // already reported a missing required one.
  if (auto* a = c.Attribute(name)) {
    if (auto s = AsString(*a->value, diags)) out = *s;
  }
}
void Decode(const hcl::Content& c, std::string_view name, bool& out, Diagnostics& diags) {
  if (auto* a = c.Attribute(name)) {
    if (auto b = AsBool(*a->value, diags)) out = *b;
  }
}
void Decode(const hcl::Content& c, std::string_view name, uint64_t& out, Diagnostics& diags) {
  if (auto* a = c.Attribute(name)) {
    if (auto n = AsUnsigned(*a->value, diags)) out = *n;
  }
}

void DecodeAPI(const BodyRef& body, API& api, Diagnostics& diags) {
  // The boolean beside each name marks the argument as required. It asks for presence only: an
  // empty URL still passes.
  hcl::Schema schema{{{"baseAuthURL", true}, {"baseAPIURL", true}}, {}};
  auto c = hcl::GetContent(body, schema, diags);
  Decode(c, "baseAuthURL", api.BaseAuthURL, diags);
  Decode(c, "baseAPIURL", api.BaseAPIURL, diags);
}

void DecodeStorage(const BodyRef& body, Storage& db, Diagnostics& diags) {
  hcl::Schema schema{{{"path", false}, {"disableEncryption", false}}, {}};
  auto c = hcl::GetContent(body, schema, diags);
  Decode(c, "path", db.CustomPath, diags);
  Decode(c, "disableEncryption", db.DisableEncryption, diags);
}

void DecodeVPN(const BodyRef& body, VPN& vpn, Diagnostics& diags) {
  hcl::Schema schema{{{"user", false}, {"group", false}, {"connectionName", false}}, {}};
  auto c = hcl::GetContent(body, schema, diags);
  Decode(c, "user", vpn.User, diags);
  Decode(c, "group", vpn.Group, diags);
  Decode(c, "connectionName", vpn.ConnectionName, diags);
}

// Each block exactly once; the first of several is decoded no further.
template <typename T>
void DecodeBlock(const BodyRef& top, const hcl::Content& c, std::string_view type, T& out,
                 void (*decode)(const BodyRef&, T&, Diagnostics&), Diagnostics& diags) {
  auto blocks = c.BlocksOf(type);
  if (blocks.empty()) {
    diags.push_back(Diagnostic{top.MissingItemRange(), fmt::format("Missing {} block", type),
                               fmt::format("A {} block is required.", type)});
    return;
  }
  // The diagnostic points at the second block and names the place of the first. Neither body is
  // decoded, so an empty second api block yields this one entry and no complaints about its
  // missing URLs.
  if (blocks.size() > 1) {
    diags.push_back(Diagnostic{
        blocks[1]->def_range, fmt::format("Duplicate {} block", type),
        fmt::format("Only one {} block is allowed. Another was defined at {}.", type, blocks[0]->def_range.String())});
    return;
  }
  decode(blocks[0]->body, out, diags);
}

// The order of these calls is the order of the diagnostics, and the error text spells out only the
// first. A file without db and vpn therefore reports db and counts vpn as "1 other".
Configuration DecodeConfiguration(const BodyRef& top, Diagnostics& diags) {
  Configuration config;
  hcl::Schema schema{{{"logLevel", false}}, {"api", "db", "vpn"}};
  auto c = hcl::GetContent(top, schema, diags);
  Decode(c, "logLevel", config.LogLevel, diags);
  DecodeBlock(top, c, "api", config.API, DecodeAPI, diags);
  DecodeBlock(top, c, "db", config.Storage, DecodeStorage, diags);
  DecodeBlock(top, c, "vpn", config.VPN, DecodeVPN, diags);
  return config;
}

// The last element's suffix from its last dot, like the extension of a path.
std::string Extension(std::string_view path) {
  // i is one past the byte examined, so the unsigned counter can reach 0 without wrapping.
  // Stopping at "/" keeps a directory's dot out: "/etc/a.d/file" gives "", "config.HCL" gives
  // ".HCL".
  for (size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// A system error in the form the reader's diagnostics print it: "op path: reason".
std::string SystemError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // The cast matters because tolower is undefined for negative char values other than EOF.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return fmt::format("{} {}: {}", op, path, reason);
}

base::Result<std::string> ReadFile(const std::string& path) {
  auto fail = [&](std::string detail) {
    return base::Fail(hcl::ToError(
        {Diagnostic{std::nullopt, "Failed to read configuration", fmt::format("Can't read {}: {}.", path, detail)}}));
  };
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Copied at once, since the formatting calls below may change errno.
    int err = errno;
    if (err == ENOENT) {
      return base::Fail(hcl::ToError({Diagnostic{std::nullopt, "Configuration file not found",
                                                 fmt::format("The configuration file {} does not exist.", path)}}));
    }
    return fail(SystemError("open", path, err));
  }
  // A directory opens read-only without error on Linux, so it is this read that fails for one.
  auto data = base::ReadAll(fd.Get());
  if (!data) return fail(SystemError("read", path, base::ErrnoOf(data.error())));
  return data;
}

}  // namespace

std::string Storage::Path() const { return CustomPath.empty() ? std::string(kDefaultDatabasePath) : CustomPath; }

const Configuration& Config() { return Loaded(); }

std::string NormalizeURL(std::string url) {
  // The slash has to go first: "u/v1/" becomes "u/v1" and then "u". Each step runs once, so
  // "u/v1//" ends as "u/v1/".
  if (url.ends_with('/')) url.pop_back();
  if (url.ends_with("/v1")) url.resize(url.size() - 3);
  return url;
}

base::Result<Configuration> ReadConfig(const std::string& path) {
  auto src = ReadFile(path);
  if (!src) return base::Fail(src.error());
  return ParseConfig(*src, path);
}

base::Result<Configuration> ParseConfig(std::string_view src, const std::string& path) {
  std::string suffix = Extension(path);
  // Lowered before the comparison and also before the message, so "x.CONF" is reported as ".conf".
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Diagnostics diags;
  Configuration config;
  if (suffix == ".hcl") {
    hcl::NativeBody body = hcl::ParseNative(src, path, diags);
    // Decoding is skipped after a syntax error, which would otherwise bring false reports of
    // missing blocks. The BodyRef points at the local body, with exactly one of its two pointers
    // set, and must not outlive this branch.
    if (diags.empty()) config = DecodeConfiguration(BodyRef{&body, nullptr}, diags);
  } else if (suffix == ".json") {
    hcl::Value root = hcl::ParseJSON(src, path, diags);
    if (diags.empty()) config = DecodeConfiguration(BodyRef{nullptr, &root}, diags);
  } else {
    diags.push_back(
        Diagnostic{std::nullopt, "Unsupported file format",
                   fmt::format("Cannot read from {}: unrecognized file format suffix {}.", path, hcl::Quote(suffix))});
  }
  if (!diags.empty()) return base::Fail(hcl::ToError(diags));

  config.API.BaseAuthURL = NormalizeURL(std::move(config.API.BaseAuthURL));
  config.API.BaseAPIURL = NormalizeURL(std::move(config.API.BaseAPIURL));
  return config;
}

base::Result<void> LoadConfig(const std::string& path) {
  auto config = ReadConfig(path);
  if (!config) return base::Fail(config.error());
  Loaded() = std::move(*config);
  return {};
}

}  // namespace configs
