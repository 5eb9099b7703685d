/*
 * Matches a parsed body against a schema and produces the texts that diagnostics print. GetContent
 * sends a native body to NativeContent and a JSON object to JSONContent; both fill the same
 * Content, so its readers need not know which syntax was read. A Content points into the syntax
 * tree, so the tree must outlive it and stay where it is. Mismatches are appended to the caller's
 * Diagnostics and matching goes on, so one pass can report several. CanonicalNumber and
 * WholeNumber both rest on ParseDecimal, which keeps a literal as digits and a power of ten,
 * without floating point.
 */
#include "configs/hcl.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "configs/cursor.h"

namespace configs::hcl {

std::string Range::String() const {
  if (start.line == end.line) return fmt::format("{}:{},{}-{}", filename, start.line, start.column, end.column);
  return fmt::format("{}:{},{}-{},{}", filename, start.line, start.column, end.line, end.column);
}

std::string Diagnostic::Text() const {
  return fmt::format("{}: {}; {}", subject ? subject->String() : "<nil>", summary, detail);
}

// An empty list still yields an error, not success, so callers must test for diagnostics before
// calling. With three diagnostics the text ends in "and 2 other diagnostic(s)".
base::Error ToError(const Diagnostics& diags) {
  if (diags.empty()) return base::NewError("no diagnostics");
  if (diags.size() == 1) return base::NewError(diags[0].Text());
  return base::Errorf("{}, and {} other diagnostic(s)", diags[0].Text(), diags.size() - 1);
}

namespace {

// Code points that diagnostics quote as escapes although they are valid: controls, soft hyphen,
// zero-width and direction marks, byte-order mark, specials.
bool Printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064)) return false;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF) return false;
  return true;
}

}  // namespace

// Walks the text with a Cursor, not a plain index, so that the bad byte comes back with its line
// and column.
std::optional<Range> FirstInvalidUtf8(std::string_view src, const std::string& filename) {
  Cursor cur(src, filename);
  while (!cur.AtEnd()) {
    char32_t c;
    size_t n = base::DecodeRune(src.substr(cur.pos().byte), &c);
    if (n == 0) {
      // A range from the current position to itself is empty; moving its end by one column and one
      // byte makes it cover the offending byte.
      Range r = cur.From(cur.pos());
      r.end.column++;
      r.end.byte++;
      return r;
    }
    cur.Advance(n);
  }
  return std::nullopt;
}

namespace {

// Levenshtein distance, for "Did you mean" hints.
size_t Distance(std::string_view a, std::string_view b) {
  // One row stands for the whole edit table: before round i, row[j] is the distance between the
  // first i-1 bytes of a and the first j bytes of b. It counts bytes, not code points.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      // The cheapest of dropping a byte, inserting one, or replacing one (free when they match).
      // diag keeps the previous row's value at j-1, which this loop has already overwritten.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Returns the first name in list order that is at most two edits away, not the closest one. The
// hint begins with a space so that it can be appended to a finished sentence; without a match it
// is empty.
std::string Suggestion(std::string_view given, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (Distance(given, n) < 3) return fmt::format(" Did you mean {}?", Quote(n));
  }
  return "";
}

Diagnostic Diag(const Range& r, std::string summary, std::string detail) {
  return Diagnostic{r, std::move(summary), std::move(detail)};
}

bool Contains(const std::vector<std::string>& v, std::string_view s) { return std::ranges::find(v, s) != v.end(); }

// Decimal digits (no leading zeros) and a power of ten: the literal's exact value.
struct Decimal {
  bool negative = false;
  std::string digits;
  // The value is digits times ten to this power: "1.50" becomes digits "15" with exponent -1. Zero
  // has no digits at all.
  int64_t exponent = 0;
};

// Exponents beyond this are refused rather than expanded digit by digit.
constexpr int64_t kMaxExponent = 4096;

std::optional<Decimal> ParseDecimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) d.negative = s[i++] == '-';
  bool any = false;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) d.digits += s[i], any = true;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      // A fraction digit joins the others and lowers the exponent, so "1.50" stands at "150" with
      // -2 until the zeros are trimmed below.
      d.digits += s[i], --d.exponent, any = true;
    }
  }
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    int64_t e = 0;
    bool digits = false;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      // Capping after each digit keeps a very long exponent from overflowing the integer, while
      // the capped value stays above kMaxExponent.
      e = std::min<int64_t>(e * 10 + (s[i] - '0'), kMaxExponent * 4);
      digits = true;
    }
    if (!digits) return std::nullopt;
    d.exponent += neg ? -e : e;
  }
  if (i != s.size()) return std::nullopt;
  // Trimming zeros at both ends gives equal values one form: "100" and "1e2" both end as digits
  // "1" with exponent 2. A literal of zeros alone ends with no digits.
  size_t nz = d.digits.find_first_not_of('0');
  d.digits = nz == std::string::npos ? "" : d.digits.substr(nz);
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back(), ++d.exponent;
  // "-0" and "0.00" become the same plain zero, so no caller sees a negative zero.
  if (d.digits.empty()) d.negative = false, d.exponent = 0;
  if (std::abs(d.exponent) > kMaxExponent) return std::nullopt;
  return d;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t c;
    size_t n = base::DecodeRune(s, &c);
    // A byte that does not decode is shown as \xNN and skipped alone, so decoding resumes at the
    // very next byte.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (Printable(c)) {
          out.append(s.substr(0, n));
        } else if (c < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (c < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
        }
    }
    s.remove_prefix(n);
  }
  return out + "\"";
}

std::string CanonicalNumber(std::string_view literal) {
  auto d = ParseDecimal(literal);
  // Text that ParseDecimal refuses, including an exponent beyond the limit, comes back unchanged.
  if (!d) return std::string(literal);
  if (d->digits.empty()) return "0";
  std::string out = d->negative ? "-" : "";
  if (d->exponent >= 0) return out + d->digits + std::string(static_cast<size_t>(d->exponent), '0');
  size_t frac = static_cast<size_t>(-d->exponent);
  // The point falls before all digits: "0.05" is digits "5" with exponent -2, so one zero is put
  // between "0." and "5".
  if (frac >= d->digits.size()) return out + "0." + std::string(frac - d->digits.size(), '0') + d->digits;
  // The point falls inside the digits: "12.5" is "125" with exponent -1, split into "12" and "5".
  return out + d->digits.substr(0, d->digits.size() - frac) + "." + d->digits.substr(d->digits.size() - frac);
}

base::Result<uint64_t> WholeNumber(std::string_view literal) {
  static const base::Error kRange = base::NewError("value must be a whole number, between 0 and 18446744073709551615");
  auto d = ParseDecimal(literal);
  if (!d) return base::Fail(base::NewError("a number is required"));
  // Trailing zeros are already trimmed, so a negative exponent means a real fraction: "1.0" passes
  // and "1.5" does not. The largest 64-bit value has 20 digits; longer numbers stop here, before
  // their zeros are written out.
  if (d->negative || d->exponent < 0 || d->digits.size() + static_cast<size_t>(d->exponent) > 20) {
    return base::Fail(kRange);
  }
  uint64_t v = 0;
  std::string all = d->digits + std::string(static_cast<size_t>(d->exponent), '0');
  for (char c : all) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. At v =
    // 1844674407370955161 a last digit of 5 still fits, and 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return base::Fail(kRange);
    v = v * 10 + digit;
  }
  return v;
}

// One of the two pointers must be set, since json is followed whenever native is null. JSON
// reports a missing item at the closing brace, the native syntax at the body's start.
Range BodyRef::MissingItemRange() const {
  if (native) return native->MissingItemRange();
  return json->close_range;
}

Range Block::DefRange() const {
  Range r = type_range;
  if (!label_ranges.empty()) r.end = label_ranges.back().end;
  return r;
}

Range NativeBody::MissingItemRange() const {
  Range r = src_range;
  r.end = r.start;
  return r;
}

// The pointer leads into the attributes vector, so adding attributes later may invalidate it. Null
// means the name was not set.
const AttrRef* Content::Attribute(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::vector<const BlockRef*> Content::BlocksOf(std::string_view type) const {
  std::vector<const BlockRef*> out;
  for (const auto& b : blocks) {
    if (b.type == type) out.push_back(&b);
  }
  return out;
}

namespace {

std::vector<std::string> AttrNames(const Schema& schema) {
  std::vector<std::string> names;
  for (const auto& a : schema.attributes) names.push_back(a.name);
  return names;
}

void MissingRequired(const BodyRef& body, const Schema& schema, const Content& c, Diagnostics& diags) {
  for (const auto& a : schema.attributes) {
    if (a.required && !c.Attribute(a.name)) {
      diags.push_back(Diag(body.MissingItemRange(), "Missing required argument",
                           fmt::format("The argument {} is required, but no definition was found.", Quote(a.name))));
    }
  }
}

Content NativeContent(const NativeBody& body, const Schema& schema, Diagnostics& diags) {
  Content c;
  auto attr_names = AttrNames(schema);
  for (const auto& a : body.attributes) {
    if (Contains(attr_names, a.name)) {
      c.attributes.push_back(AttrRef{a.name, a.name_range, &a.value});
      continue;
    }
    // A name the schema knows as a block gets a hint about the form, as the spelling is already
    // right; other names get a spelling hint.
    std::string hint = Contains(schema.blocks, a.name)
                           ? fmt::format(" Did you mean to define a block of type {}?", Quote(a.name))
                           : Suggestion(a.name, attr_names);
    diags.push_back(Diag(a.name_range, "Unsupported argument",
                         fmt::format("An argument named {} is not expected here.{}", Quote(a.name), hint)));
  }
  for (const auto& b : body.blocks) {
    if (!Contains(schema.blocks, b.type)) {
      std::string hint =
          Contains(attr_names, b.type)
              ? fmt::format(" Did you mean to define argument {}? If so, use the equals sign to assign it a value.",
                            Quote(b.type))
              : Suggestion(b.type, schema.blocks);
      diags.push_back(Diag(b.type_range, "Unsupported block type",
                           fmt::format("Blocks of type {} are not expected here.{}", Quote(b.type), hint)));
      continue;
    }
    // A labelled block is reported at its first label and left out of the result, so its body is
    // not looked at.
    if (!b.labels.empty()) {
      diags.push_back(Diag(b.label_ranges[0], fmt::format("Extraneous label for {}", b.type),
                           fmt::format("No labels are expected for {} blocks.", b.type)));
      continue;
    }
    // body[0] exists because the parser appends a block only after storing its body.
    c.blocks.push_back(BlockRef{b.type, b.DefRange(), BodyRef{&b.body[0], nullptr}});
  }
  return c;
}

Content JSONContent(const Value& obj, const Schema& schema, Diagnostics& diags) {
  Content c;
  auto attr_names = AttrNames(schema);
  // A JSON property name does not show whether an argument or a block was meant, so spelling hints
  // draw on both lists.
  std::vector<std::string> all = attr_names;
  all.insert(all.end(), schema.blocks.begin(), schema.blocks.end());
  for (const auto& p : obj.properties) {
    if (p.name == "//") continue;  // the JSON form's comments
    if (Contains(attr_names, p.name)) {
      // The parser keeps repeated keys. For an argument the first one stands and later ones are
      // reported; for a block name each repeat adds more blocks.
      if (const AttrRef* prev = c.Attribute(p.name)) {
        diags.push_back(
            Diag(p.name_range, "Duplicate argument",
                 fmt::format("The argument {} was already set at {}.", Quote(p.name), prev->name_range.String())));
        continue;
      }
      c.attributes.push_back(AttrRef{p.name, p.name_range, &p.value});
      continue;
    }
    if (!Contains(schema.blocks, p.name)) {
      diags.push_back(
          Diag(p.name_range, "Extraneous JSON object property",
               fmt::format("No argument or block type is named {}.{}", Quote(p.name), Suggestion(p.name, all))));
      continue;
    }
    std::vector<const Value*> bodies;
    if (p.value.kind == Value::Kind::kObject) {
      // An array gives one block per element, and an empty array passes the test below and gives
      // none, without a diagnostic.
      bodies.push_back(&p.value);
    } else if (p.value.kind == Value::Kind::kArray &&
               std::ranges::all_of(p.value.items, [](const Value& v) { return v.kind == Value::Kind::kObject; })) {
      for (const auto& v : p.value.items) bodies.push_back(&v);
    } else {
      diags.push_back(Diag(p.value.range, "Incorrect JSON value type",
                           fmt::format("Either a JSON object or a JSON array of objects is required, representing "
                                       "the contents of one or more {} blocks.",
                                       Quote(p.name))));
      continue;
    }
    for (const Value* v : bodies) {
      // A block written as a plain object is placed at its property name. Array elements share
      // that name, so each is placed at its own "{", even when the array holds just one.
      Range def = bodies.size() == 1 && v == &p.value ? p.name_range : v->open_range;
      c.blocks.push_back(BlockRef{p.name, def, BodyRef{nullptr, v}});
    }
  }
  return c;
}

}  // namespace

Content GetContent(const BodyRef& body, const Schema& schema, Diagnostics& diags) {
  // Missing arguments are reported before the body's unexpected items.
  auto before = static_cast<ptrdiff_t>(diags.size());
  Content c = body.native ? NativeContent(*body.native, schema, diags) : JSONContent(*body.json, schema, diags);
  // Missing arguments can be found only once the content is known, so they are collected apart and
  // then inserted at the index noted earlier. An index is used because appending may move the
  // vector; diagnostics from before this call stay in front.
  Diagnostics missing;
  MissingRequired(body, schema, c, missing);
  diags.insert(diags.begin() + before, missing.begin(), missing.end());
  return c;
}

}  // namespace configs::hcl
