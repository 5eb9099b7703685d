// The configuration reader's inner parts: source ranges, diagnostics, the syntax trees of the
// native syntax and of the JSON form, and decoding against a schema. Only configs.cpp and the
// tests include this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace configs::hcl {

// Lines and columns count from 1; columns count Unicode code points.
struct Pos {
  int line = 1;
  int column = 1;
  size_t byte = 0;
};

struct Range {
  std::string filename;
  Pos start;
  Pos end;

  // "file:line,col-col" on one line, "file:line,col-line,col" across lines.
  std::string String() const;
};

struct Diagnostic {
  std::optional<Range> subject;
  std::string summary;
  std::string detail;

  // "<range>: <summary>; <detail>", with "<nil>" when there is no range.
  std::string Text() const;
};

using Diagnostics = std::vector<Diagnostic>;

// One error whose text is the first diagnostic, followed by ", and N other diagnostic(s)".
base::Error ToError(const Diagnostics& diags);

// A value of either syntax. Native values are always primitive; JSON values may be objects and
// arrays, whose meaning (block or value) only the schema decides.
struct Property;
struct Value {
  enum class Kind { kString, kNumber, kBool, kNull, kObject, kArray };
  Kind kind = Kind::kNull;
  std::string text;  // the string, or the number's literal
  bool boolean = false;
  Range range;
  std::vector<Property> properties;  // kObject, in source order, repeats kept
  std::vector<Value> items;          // kArray
  Range open_range;                  // kObject: "{"
  Range close_range;                 // kObject: "}"
};

struct Property {
  std::string name;
  Range name_range;
  Value value;
};

struct NativeBody;

struct Attribute {
  std::string name;
  Range name_range;
  Value value;
};

struct Block {
  std::string type;
  Range type_range;
  std::vector<std::string> labels;
  std::vector<Range> label_ranges;
  std::vector<NativeBody> body;  // exactly one; a vector because the type is still incomplete here

  // From the type to the last label.
  Range DefRange() const;
};

struct NativeBody {
  std::vector<Attribute> attributes;
  std::vector<Block> blocks;
  Range src_range;  // the whole file, or a block's braces

  // Where an item the body lacks is reported: an empty range at its start.
  Range MissingItemRange() const;
};

// Parses the native syntax. On failure the diagnostics are not empty.
NativeBody ParseNative(std::string_view src, const std::string& filename, Diagnostics& diags);

// Parses the JSON form into a value (an object at the root). On failure the diagnostics are not empty.
Value ParseJSON(std::string_view src, const std::string& filename, Diagnostics& diags);

// Double quoting of a text with backslash escapes, as diagnostics print names.
std::string Quote(std::string_view s);

// The number literal's canonical decimal text ("1e2" is "100", "1.50" is "1.5").
std::string CanonicalNumber(std::string_view literal);

// The literal as an unsigned 64-bit whole number; the error is the reason it is not one.
base::Result<uint64_t> WholeNumber(std::string_view literal);

}  // namespace configs::hcl

namespace configs::hcl {

// What a body may hold: attributes (some required) and blocks without labels.
struct Schema {
  struct Attr {
    std::string name;
    bool required = false;
  };
  std::vector<Attr> attributes;
  std::vector<std::string> blocks;
};

// A body of either syntax.
struct BodyRef {
  const NativeBody* native = nullptr;
  const Value* json = nullptr;

  Range MissingItemRange() const;
};

struct AttrRef {
  std::string name;
  Range name_range;
  const Value* value = nullptr;
};

struct BlockRef {
  std::string type;
  Range def_range;
  BodyRef body;
};

// The body's items that the schema names, in source order; everything else becomes a diagnostic.
struct Content {
  std::vector<AttrRef> attributes;
  std::vector<BlockRef> blocks;

  const AttrRef* Attribute(std::string_view name) const;
  std::vector<const BlockRef*> BlocksOf(std::string_view type) const;
};

Content GetContent(const BodyRef& body, const Schema& schema, Diagnostics& diags);

}  // namespace configs::hcl
