/*
 * Reads JSON text into typed values and writes typed values as JSON text. Parse turns away blank
 * or too deeply nested text before the library sees it, and the Decode overloads convert the
 * result; for a record, Fields finds each key with Member, and Done reports the outcome after the
 * reads. Quote, ObjectWriter and EncodeSecretObject share one escaping routine, so a string is
 * spelled alike in ordinary and locked memory.
 */
#include "api/httpext/json.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>

#include "base/utf8.h"

namespace api::httpext {
namespace {

// Writes the quoted JSON form of s through put(const char*, size_t).
template <typename Put>
void EscapeTo(std::string_view s, Put&& put) {
  static constexpr char kHex[] = "0123456789abcdef";
  put("\"", 1);
  while (!s.empty()) {
    char32_t cp = 0;
    size_t n = base::DecodeRune(s, &cp);
    // A length of 0 marks a byte that cannot be decoded: it alone is replaced and skipped, so
    // decoding resumes at the very next byte.
    if (n == 0) {
      put("\\ufffd", 6);
      s.remove_prefix(1);
      continue;
    }
    if (cp == '"' || cp == '\\') {
      char e[2] = {'\\', static_cast<char>(cp)};
      put(e, 2);
    } else if (cp == '\n') {
      put("\\n", 2);
    } else if (cp == '\r') {
      put("\\r", 2);
    } else if (cp == '\t') {
      put("\\t", 2);
    } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
      char e[6] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 0xF]};
      put(e, 6);
    } else if (cp == 0x2028 || cp == 0x2029) {
      char e[6] = {'\\', 'u', '2', '0', '2', cp == 0x2028 ? '8' : '9'};
      put(e, 6);
    } else {
      put(s.data(), n);
    }
    s.remove_prefix(n);
  }
  put("\"", 1);
}

}  // namespace

const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  // The library's default object is a map sorted by key, so among case variants the first in byte
  // order wins, not the first in the text: "ID" before "Id".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

base::Error TypeError(const Json& v, std::string_view field, std::string_view type) {
  // FieldText searches for " into value of type " to insert the field name, so this wording and
  // the phrase there must change together.
  if (field.empty()) return base::Errorf("json: cannot unmarshal {} into value of type {}", KindName(v), type);
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", KindName(v), field, type);
}

base::Result<void> Decode(const Json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Fail(TypeError(v, "", "string"));
  out = v.get<std::string>();
  return {};
}

base::Result<void> Decode(const Json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return base::Fail(TypeError(v, "", "bool"));
  out = v.get<bool>();
  return {};
}

base::Result<void> Decode(const Json& v, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return base::Fail(TypeError(v, "", "int64"));
}

base::Result<void> Decode(const Json& v, uint64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  return base::Fail(TypeError(v, "", "uint64"));
}

base::Result<void> Decode(const Json& v, int& out) {
  // Starting from out keeps null harmless: with out at 7, Decode leaves wide at 7, which passes
  // the range check and is written back.
  int64_t wide = out;
  if (auto r = Decode(v, wide); !r) return r;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return base::Fail(TypeError(v, "", "int"));
  }
  out = static_cast<int>(wide);
  return {};
}

base::Result<void> Decode(const Json& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return base::Fail(TypeError(v, "", "float64"));
  out = v.get<double>();
  return {};
}

base::Result<void> Decode(const Json& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::Fail(TypeError(v, "", "map[string]string"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    // A fresh string per member stores a null as an empty text under its key. Unlike a list, out
    // is not cleared first, and a failure keeps the entries already copied.
    std::string s;
    if (auto r = Decode(it.value(), s); !r) return r;
    out[it.key()] = std::move(s);
  }
  return {};
}

base::Result<void> Decode(const Json& v, Decodable& out) { return out.FromJSON(v); }

// Only the address of v is kept, so v must outlive this object. A null sets neither object_ nor
// err_: reads do nothing and Done succeeds.
Fields::Fields(const Json& v) {
  if (v.is_object()) {
    object_ = &v;
  } else if (!v.is_null()) {
    err_ = TypeError(v, "", "object");
  }
}

base::Result<void> Fields::Done() const {
  if (err_) return base::Fail(err_);
  return {};
}

// For key "name", "cannot unmarshal number into value of type string" becomes "cannot unmarshal
// number into field name of type string". A text where a nested record already named its field
// lacks the phrase and stays unchanged, so the innermost name survives.
std::string Fields::FieldText(std::string_view key, const base::Error& e) {
  std::string text = e.Text();
  const std::string_view kInto = " into value of type ";
  if (auto at = text.find(kInto); at != std::string::npos) {
    return text.substr(0, at) + fmt::format(" into field {} of type ", key) + text.substr(at + kInto.size());
  }
  return text;
}

const base::Error ErrJSONSyntax = base::NewError("invalid JSON");
const base::Error ErrJSONTooDeep = base::NewError("JSON nested too deeply");

namespace {

// The deepest nesting of brackets outside strings, counted in one pass; it stops counting once
// past limit. Malformed text gives some number and is left for the parser to refuse.
size_t NestingDepth(std::string_view body, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth test above keeps an unmatched closing bracket from wrapping the unsigned
      // counter, which would undercount the brackets opened after it.
      --depth;
    }
  }
  return deepest;
}

}  // namespace

base::Result<Json> Parse(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Fail(base::NewError("unexpected end of JSON input"));
  }
  if (NestingDepth(body, kMaxJSONDepth) > kMaxJSONDepth) {
    return base::Fail(
        base::WrapWithText(ErrJSONTooDeep, fmt::format("JSON nested more than {} levels deep", kMaxJSONDepth)));
  }
  // The parser's own messages quote the text around the fault, so only the offset is kept.
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& e) {
    return base::Fail(base::WrapWithText(ErrJSONSyntax, fmt::format("invalid JSON at byte {}", e.byte)));
  } catch (const Json::exception&) {
    // Reached by errors other than syntax ones, such as a number too large for a double (1e999).
    // parse_error derives from exception, so it must be caught first.
    return base::Fail(ErrJSONSyntax);
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  EscapeTo(s, [&](const char* p, size_t n) { out.append(p, n); });
  return out;
}

void ObjectWriter::Key(std::string_view key) {
  // out_ starts as "{", so a length above 1 means a member is already there and needs a comma.
  if (out_.size() > 1) out_ += ',';
  out_ += Quote(key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::Add(std::string_view key, std::string_view text) {
  Key(key);
  out_ += Quote(text);
  return *this;
}

ObjectWriter& ObjectWriter::Add(std::string_view key, int64_t number) {
  Key(key);
  out_ += fmt::format("{}", number);
  return *this;
}

ObjectWriter& ObjectWriter::Add(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
  return *this;
}

// The text goes in unchecked and unescaped, so it must be one complete JSON value.
ObjectWriter& ObjectWriter::AddRaw(std::string_view key, std::string_view json) {
  Key(key);
  out_ += json;
  return *this;
}

base::SecureBuffer EncodeSecretObject(const std::vector<SecretMember>& members) {
  // Runs twice over the same members, first to count bytes, then to copy them. Both passes must
  // emit identical pieces because the buffer is sized exactly by the first: {"k":"v"} plus the
  // line feed takes 10 bytes.
  auto write = [&](auto&& put) {
    put("{", 1);
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) put(",", 1);
      EscapeTo(members[i].key, put);
      put(":", 1);
      EscapeTo(members[i].secret != nullptr ? members[i].secret->View() : members[i].text, put);
    }
    put("}\n", 2);
  };
  size_t size = 0;
  write([&](const char*, size_t n) { size += n; });
  base::SecureBuffer buf(size);
  size_t at = 0;
  write([&](const char* p, size_t n) {
    std::memcpy(buf.Data() + at, p, n);
    at += n;
  });
  return buf;
}

}  // namespace api::httpext
