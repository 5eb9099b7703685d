// JSON as the backend speaks it. Answers are read leniently: object keys match fields without
// regard to case, unknown keys are ignored, absent keys and null leave a field as it was; a value
// of the wrong type is an error. Request bodies are written compactly, members in the order
// given, strings escaped so that markup characters never appear raw, followed by one line feed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/httpext/json_fwd.h"
#include "base/error.h"
#include "base/secret.h"

namespace api::httpext {

// The member named key: an exact match first, else the first that matches without regard to case.
const Json* Member(const Json& object, std::string_view key);

// The name of a JSON value's kind as errors print it ("string", "number", "array", ...).
std::string_view KindName(const Json& v);

base::Error TypeError(const Json& v, std::string_view field, std::string_view type);

base::Result<void> Decode(const Json& v, std::string& out);
base::Result<void> Decode(const Json& v, bool& out);
base::Result<void> Decode(const Json& v, int64_t& out);
base::Result<void> Decode(const Json& v, uint64_t& out);
base::Result<void> Decode(const Json& v, int& out);
base::Result<void> Decode(const Json& v, double& out);
base::Result<void> Decode(const Json& v, std::map<std::string, std::string>& out);
base::Result<void> Decode(const Json& v, Decodable& out);

template <typename T>
requires requires(T& t, const Json& j) {
  { t.FromJSON(j) } -> std::same_as<base::Result<void>>;
} &&(!std::is_base_of_v<Decodable, T>)base::Result<void> Decode(const Json& v, T& out) {
  return out.FromJSON(v);
}

template <typename T>
base::Result<void> Decode(const Json& v, std::optional<T>& out) {
  if (v.is_null()) return {};
  T value{};
  if (auto r = Decode(v, value); !r) return r;
  out = std::move(value);
  return {};
}

template <typename T>
base::Result<void> Decode(const Json& v, std::vector<T>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return base::Fail(TypeError(v, "", "array"));
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    if (auto r = Decode(e, item); !r) return r;
    out.push_back(std::move(item));
  }
  return {};
}

// Wraps any decodable value (a record, a list) as a result target.
template <typename T>
class Into final : public Decodable {
 public:
  explicit Into(T& ref) : ref_(ref) {}
  base::Result<void> FromJSON(const Json& v) override { return Decode(v, ref_); }

 private:
  T& ref_;
};

// Reads the members of one object into fields; the first error is kept and reading goes on, so
// a record ends up as full as the answer allows.
class Fields {
 public:
  explicit Fields(const Json& v);

  template <typename T>
  Fields& Read(std::string_view key, T& out) {
    if (!object_) return *this;
    if (const Json* m = Member(*object_, key)) {
      if (auto r = Decode(*m, out); !r && !err_) err_ = base::WrapWithText(r.error(), FieldText(key, r.error()));
    }
    return *this;
  }
  base::Result<void> Done() const;

 private:
  static std::string FieldText(std::string_view key, const base::Error& e);
  const Json* object_ = nullptr;
  base::Error err_;
};

// Parses body and decodes it into out. An empty body fails with "unexpected end of JSON input",
// a malformed one with ErrJSONSyntax and the byte offset, one nested deeper than kMaxJSONDepth
// with ErrJSONTooDeep.
base::Result<Json> Parse(std::string_view body);
template <typename T>
base::Result<void> Unmarshal(std::string_view body, T& out) {
  auto j = Parse(body);
  if (!j) return base::Fail(j.error());
  return Decode(*j, out);
}

// One member of a body kept in locked memory: a text in ordinary memory or a secret.
struct SecretMember {
  std::string_view key;
  std::string_view text;  // used when secret is null
  const base::SecureString* secret = nullptr;
};

// The object {"k":"v",...}\n written straight into locked memory, so a secret member never
// passes through an ordinary string.
base::SecureBuffer EncodeSecretObject(const std::vector<SecretMember>& members);

}  // namespace api::httpext
