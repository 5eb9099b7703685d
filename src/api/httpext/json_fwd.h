// The JSON value type named, the interface of a record that reads itself from one, and request
// bodies written as text, all without the JSON library: headers include this, and the code that
// reads JSON values includes api/httpext/json.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace api::httpext {

using Json = nlohmann::json;

// A record that fills itself from a parsed JSON value.
class Decodable {
 public:
  virtual ~Decodable() = default;
  virtual base::Result<void> FromJSON(const Json& v) = 0;
};

// Wraps any decodable value (a record, a list) as a result target; defined in api/httpext/json.h.
template <typename T>
class Into;

// The deepest nesting of arrays and objects a body may have: far above any backend answer, low
// enough that the recursive walks over a parsed value (decoding, encoding) stay shallow.
inline constexpr size_t kMaxJSONDepth = 100;

// Errors of Parse (api/httpext/json.h), which never quote the body (it may hold a password or a token).
extern const base::Error ErrJSONSyntax;   // "invalid JSON"
extern const base::Error ErrJSONTooDeep;  // "JSON nested too deeply"

// The JSON text of a string, quotes included.
std::string Quote(std::string_view s);

// Writes {"a":"x","b":1}\n with members in the order added.
class ObjectWriter {
 public:
  ObjectWriter& Add(std::string_view key, std::string_view text);
  ObjectWriter& Add(std::string_view key, const char* text) { return Add(key, std::string_view(text)); }
  ObjectWriter& Add(std::string_view key, int64_t number);
  ObjectWriter& Add(std::string_view key, bool value);
  // A member whose value is already JSON text.
  ObjectWriter& AddRaw(std::string_view key, std::string_view json);
  std::string String() const { return out_ + "}\n"; }

 private:
  void Key(std::string_view key);
  std::string out_ = "{";
};

}  // namespace api::httpext
