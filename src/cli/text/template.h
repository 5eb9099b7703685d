// A small text-template language for user-supplied output formats:
//
//   {{.Field}}                     the field of the current value (a text or a number)
//   {{.}}                          the current value itself
//   {{range .List}}...{{end}}      the body once per element, with the element as current value
//   {{range .List}}...{{else}}...{{end}}   the else part when the list is empty
//   {{if .Field}}...{{else}}...{{end}}     a non-empty text, list or map, or a non-zero number
//   {{/* comment */}}
//   {{- and -}}                    trim the blanks and line ends before / after the action
//
// Templates come from the command line, so parsing bounds the nesting depth and execution
// reports a missing field as an error instead of printing nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace cli::text {

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

struct Value {
  std::variant<std::monostate, std::string, int64_t, List, Map> v;
  Value() = default;
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(int64_t n) : v(n) {}
  Value(List l) : v(std::move(l)) {}
  Value(Map m) : v(std::move(m)) {}
};

class Template {
 public:
  // Parses text; errors read "template: <name>:<line>: <what>".
  static base::Result<Template> Parse(std::string name, std::string_view text);
  base::Result<std::string> Execute(const Value& data) const;

  struct Node;

 private:
  Template(std::string name, std::shared_ptr<const Node> root) : name_(std::move(name)), root_(std::move(root)) {}
  std::string name_;
  std::shared_ptr<const Node> root_;
};

}  // namespace cli::text
