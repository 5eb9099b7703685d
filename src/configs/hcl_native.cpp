// The native configuration syntax, as far as the daemon's file needs it: blocks (with optional
// labels), arguments, quoted strings with escapes, numbers, true, false, null and the three
// comment styles. Anything else is refused with a diagnostic that names its place.
#include <fmt/format.h>

#include "configs/cursor.h"
#include "configs/hcl.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace configs::hcl {
namespace {

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// A hyphen may continue a name but not begin one, so "max-size" is one identifier and a leading
// minus is left for numbers.
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Blocks nest by recursion; the daemon's file needs two levels, and the limit keeps a hostile file
// from exhausting the stack.
constexpr int kMaxBlockDepth = 64;

// Recursive descent that stops at the first error. Line feeds carry meaning here, as they end
// items and choose between the two block forms, so SkipSpace leaves them for its callers. Methods
// return normally after a failure, and callers must test errors_.failed() before going on.
class NativeParser {
 public:
  NativeParser(std::string_view src, const std::string& filename, Diagnostics& diags)
      : cur_(src, filename), errors_(diags) {}

  NativeBody ParseFile() {
    NativeBody body;
    // Set before parsing so that the body starts at the file's beginning, where a missing argument
    // is reported; the end is filled in afterwards.
    body.src_range = cur_.From(cur_.pos());
    ParseBody(body, nullptr);
    body.src_range.end = cur_.pos();
    return body;
  }

 private:
  // Blanks and comments, not line feeds (a line comment stops before its line feed).
  void SkipSpace() {
    // This can fail itself, on an unclosed comment, which is why callers test for errors right
    // after it.
    while (!errors_.failed() && !cur_.AtEnd()) {
      char c = cur_.Peek();
      // A carriage return counts as blank only as part of a CRLF line end. Elsewhere it is left
      // for the caller, which treats it as an unexpected character.
      if (c == ' ' || c == '\t' || (c == '\r' && cur_.Peek(1) == '\n')) {
        cur_.Advance();
      } else if (c == '#' || cur_.LookingAt("//")) {
        while (!cur_.AtEnd() && cur_.Peek() != '\n') cur_.Advance();
      } else if (cur_.LookingAt("/*")) {
        Pos start = cur_.pos();
        cur_.Advance(2);
        while (!cur_.AtEnd() && !cur_.LookingAt("*/")) cur_.Advance();
        if (cur_.AtEnd()) {
          errors_.Fail(cur_.From(start), "Unterminated comment",
                       "There is no closing marker for this multi-line comment.");
          return;
        }
        cur_.Advance(2);
      } else {
        return;
      }
    }
  }

  // The items of a body up to its closing brace (open is null for the file itself).
  void ParseBody(NativeBody& body, const Range* open) {
    // Returns with the cursor still on the closing brace, which ParseItem consumes. Items and
    // empty lines may follow each other in any number.
    while (!errors_.failed()) {
      SkipSpace();
      if (errors_.failed()) return;
      if (cur_.AtEnd()) {
        if (open) {
          // Reported at the opening brace, since the end of the file would not show which block
          // was left open.
          errors_.Fail(*open, "Unclosed configuration block",
                       "There is no closing brace for this block before the end of the file. This may be caused by "
                       "incorrect brace nesting elsewhere in this file.");
        }
        return;
      }
      char c = cur_.Peek();
      if (c == '\n') {
        cur_.Advance();
      } else if (c == '}' && open) {
        // At file level open is null, so a stray "}" does not get here and falls through to the
        // error below.
        return;
      } else if (IsIdentStart(c)) {
        ParseItem(body);
      } else {
        errors_.Fail(cur_.Here(), "Argument or block definition required",
                     "An argument or block definition is required here.");
      }
    }
  }

  // Callers check IsIdentStart first; without that the result could be empty or begin with a
  // digit.
  std::string ReadIdent(Range* r) {
    Pos start = cur_.pos();
    while (IsIdentChar(cur_.Peek())) cur_.Advance();
    *r = cur_.From(start);
    return std::string(cur_.Text(start));
  }

  // The end of an item: a line feed (consumed) or the end of the file.
  void EndOfItem(const char* summary, const char* detail) {
    // Skips a trailing comment too, and the line feed behind it then ends the item. A closing
    // brace does not count as an end, so in a block spread over lines it must stand on a line of
    // its own.
    SkipSpace();
    if (errors_.failed() || cur_.AtEnd()) return;
    if (cur_.Peek() == '\n') {
      cur_.Advance();
      return;
    }
    errors_.Fail(cur_.Here(), summary, detail);
  }

  // Names are unique within one body only, so the same argument may appear in a nested block.
  // Repeated blocks are not checked, as several of one type are allowed.
  void AddAttribute(NativeBody& body, Attribute attr) {
    for (const auto& a : body.attributes) {
      if (a.name == attr.name) {
        errors_.Fail(attr.name_range, "Attribute redefined",
                     fmt::format("The argument {} was already set at {}. Each argument may be set only once.",
                                 Quote(attr.name), a.name_range.String()));
        return;
      }
    }
    body.attributes.push_back(std::move(attr));
  }

  // After the name and blanks: "=" and a value.
  Attribute ParseAttributeRest(std::string name, Range name_range) {
    Attribute a{std::move(name), std::move(name_range), {}};
    cur_.Advance();  // "="
    SkipSpace();
    a.value = ParseExpression();
    // An operator after the value means a longer expression was written. Catching it here, as in
    // "a = 1 + 2" at the "+", gives a clearer message than the missing newline that EndOfItem
    // would report.
    if (!errors_.failed()) {
      SkipSpace();
      char c = cur_.Peek();
      if (!errors_.failed() && !cur_.AtEnd() &&
          std::string_view("+-*/%<>=!&|?:.[(").find(c) != std::string_view::npos) {
        errors_.Fail(cur_.Here(), "Unsupported expression",
                     "Only a single quoted string, number, true, false or null is accepted as a value here.");
      }
    }
    return a;
  }

  void ParseItem(NativeBody& body) {
    Range name_range;
    std::string name = ReadIdent(&name_range);
    SkipSpace();
    if (errors_.failed()) return;
    // What follows the name decides the kind of item. "==" is not an assignment; it goes on to the
    // block branch and is refused there for lack of a brace.
    if (cur_.Peek() == '=' && cur_.Peek(1) != '=') {
      Attribute a = ParseAttributeRest(std::move(name), std::move(name_range));
      if (errors_.failed()) return;
      AddAttribute(body, std::move(a));
      EndOfItem("Missing newline after argument", "An argument definition must end with a newline.");
      return;
    }

    Block block;
    block.type = std::move(name);
    block.type_range = std::move(name_range);
    // Labels may be quoted or bare, in any number; whether a block may have them is judged later
    // by NativeContent. Each label is stored with its range so that both vectors keep the same
    // indexes.
    for (;;) {
      if (cur_.Peek() == '"') {
        Range r;
        block.labels.push_back(ReadString(&r));
        block.label_ranges.push_back(r);
      } else if (IsIdentStart(cur_.Peek())) {
        Range r;
        block.labels.push_back(ReadIdent(&r));
        block.label_ranges.push_back(r);
      } else {
        break;
      }
      SkipSpace();
      // Also catches a failed ReadString above, because SkipSpace does nothing once an error is
      // recorded.
      if (errors_.failed()) return;
    }
    if (cur_.Peek() != '{') {
      errors_.Fail(cur_.Here(), "Invalid block definition",
                   "Either a quoted string block label or an opening brace (\"{\") is expected here.");
      return;
    }
    Range open = cur_.Here();
    // depth_ is 0 for a block at file level, so 64 levels may nest and the 65th is refused, before
    // its body is entered.
    if (depth_ >= kMaxBlockDepth) {
      errors_.Fail(open, "Nesting too deep", fmt::format("Blocks may be nested at most {} deep.", kMaxBlockDepth));
      return;
    }
    cur_.Advance();
    NativeBody inner;
    inner.src_range = open;
    SkipSpace();
    if (errors_.failed()) return;
    // A line feed after the brace, possibly behind a comment, selects the form spread over lines.
    // Anything else must be a single argument on the same line, and "{}" takes neither branch and
    // leaves the body empty.
    if (cur_.AtEnd() || cur_.Peek() == '\n') {
      ++depth_;
      ParseBody(inner, &open);
      --depth_;
    } else if (cur_.Peek() != '}') {
      ParseSingleLine(inner);
    }
    // A failed body may have stopped anywhere, so without this test the next step would skip some
    // other character as if it were the brace.
    if (errors_.failed()) return;
    // ParseBody and ParseSingleLine stop only at the closing brace.
    cur_.Advance();
    inner.src_range.end = cur_.pos();
    // The body is stored before the block is appended, so every block in the tree has the one body
    // that its readers index without a check.
    block.body.push_back(std::move(inner));
    body.blocks.push_back(std::move(block));
    EndOfItem("Missing newline after block definition", "A block definition must end with a newline.");
  }

  // "name { key = value }": at most one argument on the block's own line.
  void ParseSingleLine(NativeBody& inner) {
    if (!IsIdentStart(cur_.Peek())) {
      errors_.Fail(cur_.Here(), "Argument or block definition required",
                   "An argument or block definition is required here.");
      return;
    }
    Range name_range;
    std::string name = ReadIdent(&name_range);
    SkipSpace();
    if (errors_.failed()) return;
    // A second name or a brace here would mean a nested block, which this form does not take.
    if (cur_.Peek() != '=') {
      errors_.Fail(cur_.Here(), "Invalid single-argument block definition",
                   "A single-line block definition can contain only a single argument; a nested block needs a block "
                   "spread over several lines.");
      return;
    }
    Attribute a = ParseAttributeRest(std::move(name), std::move(name_range));
    if (errors_.failed()) return;
    SkipSpace();
    if (errors_.failed()) return;
    // SkipSpace stops at a line feed, so the brace must be on the same line as the argument.
    if (cur_.Peek() != '}') {
      errors_.Fail(cur_.Here(), "Invalid single-argument block definition",
                   "A single-line block definition must end with a closing brace immediately after its single argument "
                   "definition.");
      return;
    }
    // Appended directly, without AddAttribute, because a single argument cannot repeat a name.
    inner.attributes.push_back(std::move(a));
  }

  Value ParseExpression() {
    Pos start = cur_.pos();
    Value v;
    char c = cur_.Peek();
    if (c == '"') {
      v.kind = Value::Kind::kString;
      v.text = ReadString(&v.range);
      return v;
    }
    // A minus may be followed by a digit or by a space, so "-5" and "- 5" are both numbers. A
    // minus before anything else falls through to the invalid expression at the end.
    if (IsDigit(c) || (c == '-' && (IsDigit(cur_.Peek(1)) || cur_.Peek(1) == ' '))) {
      bool negative = c == '-';
      if (negative) {
        cur_.Advance();
        SkipSpace();
        if (errors_.failed()) return v;
        if (!IsDigit(cur_.Peek())) {
          errors_.Fail(cur_.Here(), "Invalid expression", "A number is expected after the minus sign.");
          return v;
        }
      }
      std::string digits = ReadNumber();
      v.kind = Value::Kind::kNumber;
      // The blank after the minus is dropped from the text, so "- 5" is stored as "-5", while the
      // range still covers it as written.
      v.text = negative ? fmt::format("-{}", digits) : std::move(digits);
      v.range = cur_.From(start);
      return v;
    }
    if (IsIdentStart(c)) {
      Range r;
      std::string word = ReadIdent(&r);
      v.range = r;
      if (word == "true" || word == "false") {
        v.kind = Value::Kind::kBool;
        v.boolean = word == "true";
      } else if (word == "null") {
        // A bare word other than these keywords is refused either way. Only a "(" directly behind
        // it makes the message speak of a function call.
        v.kind = Value::Kind::kNull;
      } else if (cur_.Peek() == '(') {
        errors_.Fail(r, "Function calls not allowed", "Functions may not be called here.");
      } else {
        errors_.Fail(r, "Variables not allowed", "Variables may not be used here.");
      }
      return v;
    }
    if (c == '[' || c == '{' || c == '(' || cur_.LookingAt("<<")) {
      errors_.Fail(cur_.Here(), "Unsupported expression",
                   "Only a single quoted string, number, true, false or null is accepted as a value here.");
      return v;
    }
    errors_.Fail(cur_.Here(), "Invalid expression", "Expected the start of an expression, but found an invalid token.");
    return v;
  }

  std::string ReadNumber() {
    Pos start = cur_.pos();
    while (IsDigit(cur_.Peek())) cur_.Advance();
    // A point belongs to the number only when a digit follows. In "1." it stays unread, and
    // ParseAttributeRest then refuses it.
    if (cur_.Peek() == '.' && IsDigit(cur_.Peek(1))) {
      cur_.Advance();
      while (IsDigit(cur_.Peek())) cur_.Advance();
    }
    char e = cur_.Peek();
    if ((e == 'e' || e == 'E') &&
        (IsDigit(cur_.Peek(1)) || ((cur_.Peek(1) == '+' || cur_.Peek(1) == '-') && IsDigit(cur_.Peek(2))))) {
      // Covers the "e" together with the sign or first digit, both already checked. In "1e"
      // nothing matches, so the "e" is left behind and refused at the end of the item.
      cur_.Advance(2);
      while (IsDigit(cur_.Peek())) cur_.Advance();
    }
    return std::string(cur_.Text(start));
  }

  // A quoted string at the cursor, escapes decoded. Interpolation markers are refused; "$${"
  // and "%%{" stand for their literal text.
  std::string ReadString(Range* r) {
    Pos start = cur_.pos();
    cur_.Advance();
    std::string out;
    for (;;) {
      if (cur_.AtEnd() || cur_.Peek() == '\n') {
        errors_.Fail(cur_.From(start), "Unterminated template string", "No closing marker was found for the string.");
        break;
      }
      char c = cur_.Peek();
      if (c == '"') {
        cur_.Advance();
        break;
      }
      if (c == '\\') {
        // ReadEscape has already recorded the error, so leaving the loop is enough; the range is
        // still set for the caller.
        if (!ReadEscape(out)) break;
        continue;
      }
      if ((c == '$' || c == '%') && cur_.Peek(1) == c && cur_.Peek(2) == '{') {
        // Three characters give two: "$${a}" yields the text "${a}". Without this case the first
        // "$" would be copied and the second refused as a template.
        out += c;
        out += '{';
        cur_.Advance(3);
        continue;
      }
      if ((c == '$' || c == '%') && cur_.Peek(1) == '{') {
        Pos at = cur_.pos();
        cur_.Advance(2);
        errors_.Fail(cur_.From(at), "Templates not supported",
                     fmt::format("Template sequences are not accepted in this file; write \"{0}{0}{{\" for the literal "
                                 "text \"{0}{{\".",
                                 c));
        break;
      }
      // Bytes beyond ASCII are copied as they stand; ParseNative has refused badly encoded text
      // before the parser starts.
      out += c;
      cur_.Advance();
    }
    *r = cur_.From(start);
    return out;
  }

  // Appends the decoded character and returns true with the cursor behind the escape, or records
  // an error and returns false.
  bool ReadEscape(std::string& out) {
    Pos at = cur_.pos();
    cur_.Advance();  // backslash
    char c = cur_.Peek();
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        size_t digits = c == 'u' ? 4 : 8;
        cur_.Advance();
        char32_t cp = 0;
        for (size_t i = 0; i < digits; ++i) {
          char h = cur_.Peek();
          int d = base::HexDigitValue(h);
          if (d < 0) {
            errors_.Fail(cur_.From(at), "Invalid escape sequence",
                         fmt::format("The \\{} escape needs exactly {} hexadecimal digits.", c, digits));
            return false;
          }
          cp = cp * 16 + static_cast<char32_t>(d);
          cur_.Advance();
        }
        // Surrogates are refused one by one and pairs are not joined, so a character above U+FFFF
        // needs the eight-digit form, as in \U0001F600.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          errors_.Fail(cur_.From(at), "Invalid escape sequence", "The escape does not name a Unicode character.");
          return false;
        }
        base::AppendUTF8(out, cp);
        // Returns here because the loop has consumed the last digit; the shared step at the end
        // would swallow the character after the escape.
        return true;
      }
      default: {
        Range r = cur_.Here();
        // Moves the start back to the backslash so that the range shows the whole escape, not just
        // its selector.
        r.start = at;
        errors_.Fail(r, "Invalid escape sequence",
                     fmt::format("The symbol {} is not a valid escape sequence selector.",
                                 Quote(cur_.AtEnd() ? std::string_view() : std::string_view(&c, 1))));
        return false;
      }
    }
    cur_.Advance();
    return true;
  }

  Cursor cur_;
  SyntaxErrors errors_;
  int depth_ = 0;  // blocks open around the current position
};

}  // namespace

// The encoding is checked over the whole text first, so a bad byte is reported even inside a
// comment and before any syntax error. The body returned with it is empty, so callers must look at
// diags before using the result.
NativeBody ParseNative(std::string_view src, const std::string& filename, Diagnostics& diags) {
  if (auto bad = FirstInvalidUtf8(src, filename)) {
    diags.push_back(Diagnostic{*bad, "Invalid character encoding",
                               "All input files must be UTF-8 encoded. Ensure that UTF-8 encoding is selected in "
                               "your editor."});
    return {};
  }
  return NativeParser(src, filename, diags).ParseFile();
}

}  // namespace configs::hcl
