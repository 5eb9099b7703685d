// The JSON form of the configuration. The structure is walked here so that every key keeps its
// line and column (and repeated keys are kept, since a repeated block name means several
// blocks); each string and number token is checked and decoded by the JSON library.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "configs/cursor.h"
#include "configs/hcl.h"

namespace configs::hcl {
namespace {

// Nesting beyond this is refused so that a hostile file cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// Recursive descent over one text, with a single cursor and error record shared by all methods. A
// method that fails records the error and returns whatever it has, so its caller must test
// errors_.failed() before using the result or reading on.
class JSONParser {
 public:
  JSONParser(std::string_view src, const std::string& filename, Diagnostics& diags)
      : cur_(src, filename), errors_(diags) {}

  // The root has depth 0 and must be an object, because a body is matched by property names. Any
  // other root returns a default null value along with the diagnostic.
  Value ParseRoot() {
    SkipSpace();
    if (cur_.Peek() != '{') {
      errors_.Fail(cur_.Here(), "Root value must be object",
                   "The root value in a JSON-based configuration must be a JSON object.");
      return {};
    }
    Value v = ParseValue(0);
    // Stopping here keeps a failed value from also being reported as trailing data, since the
    // cursor was left in the middle of it.
    if (errors_.failed()) return v;
    SkipSpace();
    if (!cur_.AtEnd())
      errors_.Fail(cur_.Here(), "Extraneous data after value", "Extra characters appear after the JSON value.");
    return v;
  }

 private:
  void SkipSpace() {
    for (char c = cur_.Peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = cur_.Peek()) cur_.Advance();
  }

  Value ParseValue(int depth) {
    SkipSpace();
    Value v;
    Pos start = cur_.pos();
    char c = cur_.Peek();
    // Tested before the kind of value is known, so it counts scalars too: a value at depth 64 is
    // read, one at depth 65 is refused. ParseObject and ParseArray pass depth + 1 for what they
    // hold.
    if (depth > kMaxDepth) {
      errors_.Fail(cur_.Here(), "Nesting too deep",
                   fmt::format("JSON values may be nested at most {} deep.", kMaxDepth));
    } else if (c == '{') {
      ParseObject(v, depth);
    } else if (c == '[') {
      ParseArray(v, depth);
    } else if (c == '"') {
      v.kind = Value::Kind::kString;
      v.text = ReadString();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind = Value::Kind::kNumber;
      v.text = ReadNumber();
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      while ((cur_.Peek() >= 'a' && cur_.Peek() <= 'z') || (cur_.Peek() >= 'A' && cur_.Peek() <= 'Z')) cur_.Advance();
      // The whole run of letters is compared at once, so "nullx" is refused as one word rather
      // than read as null with a leftover. Case counts: "True" is not a keyword.
      std::string word(cur_.Text(start));
      if (word == "true" || word == "false") {
        v.kind = Value::Kind::kBool;
        v.boolean = word == "true";
      } else if (word == "null") {
        v.kind = Value::Kind::kNull;
      } else {
        errors_.Fail(
            cur_.From(start), "Invalid JSON keyword",
            fmt::format("The keyword {} is not valid. Valid keywords are true, false, and null.", Quote(word)));
      }
    } else if (cur_.AtEnd()) {
      errors_.Fail(cur_.Here(), "Missing JSON value", "A JSON value must start here, but the file ends.");
    } else {
      errors_.Fail(cur_.Here(), "Invalid JSON value", "A JSON value must start here.");
    }
    v.range = cur_.From(start);
    return v;
  }

  void ParseObject(Value& v, int depth) {
    v.kind = Value::Kind::kObject;
    v.open_range = cur_.Here();
    cur_.Advance();
    SkipSpace();
    // The empty object is handled before the loop because the loop insists on a property name. For
    // that reason a comma directly before "}" is refused.
    if (cur_.Peek() == '}') {
      v.close_range = cur_.Here();
      cur_.Advance();
      return;
    }
    while (!errors_.failed()) {
      SkipSpace();
      if (cur_.Peek() != '"') {
        errors_.Fail(cur_.Here(), "Invalid object property name", "A JSON object property name must be a string.");
        return;
      }
      Property p;
      Pos name_start = cur_.pos();
      p.name = ReadString();
      p.name_range = cur_.From(name_start);
      // ReadString returns an empty text on failure, which is also a valid key, so only the error
      // record tells them apart.
      if (errors_.failed()) return;
      SkipSpace();
      if (cur_.Peek() != ':') {
        errors_.Fail(cur_.Here(), "Missing property value colon",
                     "A colon must appear between an object property's name and its value.");
        return;
      }
      cur_.Advance();
      p.value = ParseValue(depth + 1);
      if (errors_.failed()) return;
      // A repeated name is stored again, without a check; JSONContent decides by the schema what a
      // repeat means.
      v.properties.push_back(std::move(p));
      SkipSpace();
      if (cur_.Peek() == ',') {
        cur_.Advance();
        continue;
      }
      if (cur_.Peek() == '}') {
        v.close_range = cur_.Here();
        cur_.Advance();
        return;
      }
      // No return is needed: the recorded failure ends the loop.
      errors_.Fail(cur_.Here(), "Missing attribute separator comma",
                   "A comma must appear between each property definition in an object.");
    }
  }

  void ParseArray(Value& v, int depth) {
    v.kind = Value::Kind::kArray;
    cur_.Advance();
    SkipSpace();
    // As with objects, emptiness is settled first. After a comma ParseValue must find a value, so
    // "[1,]" is refused at the bracket.
    if (cur_.Peek() == ']') {
      cur_.Advance();
      return;
    }
    while (!errors_.failed()) {
      v.items.push_back(ParseValue(depth + 1));
      if (errors_.failed()) return;
      SkipSpace();
      if (cur_.Peek() == ',') {
        cur_.Advance();
        continue;
      }
      if (cur_.Peek() == ']') {
        cur_.Advance();
        return;
      }
      errors_.Fail(cur_.Here(), "Missing array element separator comma",
                   "A comma must appear between each element in an array.");
    }
  }

  // The token from the opening quote to the closing one, decoded by the JSON library.
  std::string ReadString() {
    Pos start = cur_.pos();
    cur_.Advance();
    while (!cur_.AtEnd() && cur_.Peek() != '"' && cur_.Peek() != '\n') {
      // Skips the backslash so that the next step passes the character it escapes; otherwise the
      // escaped quote in "a\"b" would end the token early.
      if (cur_.Peek() == '\\') cur_.Advance();
      cur_.Advance();
    }
    if (cur_.Peek() != '"') {
      errors_.Fail(cur_.From(start), "Unterminated string", "The string has no closing quote on its line.");
      return "";
    }
    cur_.Advance();
    std::string_view raw = cur_.Text(start);
    // The token still has its quotes and so is a complete JSON document. With exceptions off, a
    // failed parse gives a discarded value, which the is_string test catches.
    auto decoded = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
    if (!decoded.is_string()) {
      errors_.Fail(cur_.From(start), "Invalid JSON string",
                   "The string holds a control character, an unknown escape sequence or text that is not UTF-8.");
      return "";
    }
    return decoded.get<std::string>();
  }

  std::string ReadNumber() {
    Pos start = cur_.pos();
    // Takes every character a number could contain and leaves the grammar to the library, so "01"
    // or "1-2" is refused whole. The literal is kept as text, which lets WholeNumber work on its
    // exact digits.
    for (char c = cur_.Peek(); c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9');
         c = cur_.Peek()) {
      cur_.Advance();
    }
    std::string_view raw = cur_.Text(start);
    if (!nlohmann::json::accept(raw)) {
      errors_.Fail(cur_.From(start), "Invalid JSON number", fmt::format("{} is not a valid JSON number.", Quote(raw)));
      return "";
    }
    return std::string(raw);
  }

  Cursor cur_;
  SyntaxErrors errors_;
};

}  // namespace

// Needs no encoding check up front: the library refuses bad UTF-8 inside strings, and outside them
// no byte beyond ASCII is accepted.
Value ParseJSON(std::string_view src, const std::string& filename, Diagnostics& diags) {
  return JSONParser(src, filename, diags).ParseRoot();
}

}  // namespace configs::hcl
