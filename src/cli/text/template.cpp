/*
 * Parses a small template language into a tree and runs it over a Value to produce text. Parse
 * reads the source once, with ParseList calling itself for the inside of each range and if; all
 * these calls share one position and line counter. Execute walks the finished tree with a current
 * value, the dot, which a range replaces by each list element in turn. Both steps stop at the
 * first error, which names the template and the line.
 */
#include "cli/text/template.h"

#include <algorithm>
#include <cctype>

namespace cli::text {

namespace {

// Bounds the recursion of ParseList, and with it that of Run, which follows the same tree. The
// outermost list has depth 0, so 64 blocks may be nested and the 65th fails.
constexpr int kMaxDepth = 64;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

struct Template::Node {
  enum Kind { kText, kField, kRange, kIf, kList } kind = kList;
  std::string text;               // kText
  std::vector<std::string> path;  // kField, kRange, kIf: ".A.B" as {"A", "B"}; "." as {}
  int line = 1;
  std::vector<Node> body;       // kList, kRange, kIf
  std::vector<Node> otherwise;  // else of kRange, kIf
};

namespace {

using Node = Template::Node;

// src is only a view and must outlive the parsing; nodes copy their text out of it, so the
// finished tree does not need it.
struct Parser {
  std::string name;
  std::string_view src;
  size_t pos = 0;
  int line = 1;

  base::Error Fail(int at, std::string_view what) const { return base::Errorf("template: {}:{}: {}", name, at, what); }

  // An action's words, with trim markers applied to the surrounding text.
  struct Action {
    std::string keyword;  // "", "range", "if", "else", "end"
    std::vector<std::string> path;
    bool comment = false;
    int line = 1;
  };

  // ".A.B" gives two names and "." an empty path, meaning the dot itself. A word without the
  // leading dot is reported as an unknown function, and ".A." or ".A..B" as a bad name because one
  // part is empty.
  base::Result<std::vector<std::string>> ParsePath(std::string_view word, int at) const {
    if (word == ".") return std::vector<std::string>{};
    if (word.empty() || word[0] != '.') return base::Fail(Fail(at, fmt::format("function \"{}\" not defined", word)));
    std::vector<std::string> path;
    word.remove_prefix(1);
    while (true) {
      size_t dot = word.find('.');
      std::string_view part = word.substr(0, dot);
      if (part.empty() ||
          !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; })) {
        return base::Fail(Fail(at, "bad field name"));
      }
      path.emplace_back(part);
      if (dot == std::string_view::npos) break;
      word.remove_prefix(dot + 1);
    }
    return path;
  }

  // Parses nodes until an {{else}} or {{end}} (returned in stop) or the end of input.
  base::Result<std::vector<Node>> ParseList(int depth, std::string* stop) {
    if (depth > kMaxDepth) return base::Fail(Fail(line, "nesting too deep"));
    std::vector<Node> out;
    for (;;) {
      size_t open = src.find("{{", pos);
      std::string_view text = src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      // The "-" is a trim marker only with a space after it; in "{{-x}}" it stays part of the
      // word.
      bool trim_left = open != std::string_view::npos && open + 2 < src.size() && src[open + 2] == '-' &&
                       open + 3 < src.size() && IsSpace(src[open + 3]);
      if (trim_left) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      if (!text.empty()) out.push_back(Node{.kind = Node::kText, .text = std::string(text), .line = line});
      // Counts over the untrimmed text, so line ends removed by a marker still move the line
      // number on.
      for (char c : src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos)) {
        if (c == '\n') ++line;
      }
      if (open == std::string_view::npos) {
        pos = src.size();
        if (stop) *stop = "";
        return out;
      }
      size_t start = open + (trim_left ? 3 : 2);
      size_t close = src.find("}}", start);
      if (close == std::string_view::npos) return base::Fail(Fail(line, "unclosed action"));
      std::string_view inner = src.substr(start, close - start);
      bool trim_right = !inner.empty() && inner.back() == '-' && inner.size() >= 2 && IsSpace(inner[inner.size() - 2]);
      if (trim_right) inner.remove_suffix(1);
      // The line where the action starts, kept for its node and errors, as line itself runs on
      // through a multi-line action.
      int at = line;
      for (char c : inner) {
        if (c == '\n') ++line;
      }
      pos = close + 2;
      if (trim_right) {
        while (pos < src.size() && IsSpace(src[pos])) {
          if (src[pos] == '\n') ++line;
          ++pos;
        }
      }
      while (!inner.empty() && IsSpace(inner.front())) inner.remove_prefix(1);
      while (!inner.empty() && IsSpace(inner.back())) inner.remove_suffix(1);
      if (inner.starts_with("/*")) {
        if (!inner.ends_with("*/")) return base::Fail(Fail(at, "unclosed comment"));
        continue;
      }
      std::vector<std::string_view> words;
      for (size_t i = 0; i < inner.size();) {
        while (i < inner.size() && IsSpace(inner[i])) ++i;
        size_t j = i;
        while (j < inner.size() && !IsSpace(inner[j])) ++j;
        if (j > i) words.push_back(inner.substr(i, j - i));
        i = j;
      }
      if (words.empty()) return base::Fail(Fail(at, "missing value for command"));
      if (words[0] == "end" || words[0] == "else") {
        if (words.size() != 1) return base::Fail(Fail(at, fmt::format("unexpected word in {}", words[0])));
        // Only the outermost call passes no stop, so there an end or else has no block to belong
        // to.
        if (!stop) return base::Fail(Fail(at, fmt::format("unexpected {{{{{}}}}}", words[0])));
        *stop = std::string(words[0]);
        return out;
      }
      if (words[0] == "range" || words[0] == "if") {
        if (words.size() != 2) return base::Fail(Fail(at, fmt::format("{} needs one value", words[0])));
        auto path = ParsePath(words[1], at);
        if (!path) return base::Fail(path.error());
        Node n{.kind = words[0] == "range" ? Node::kRange : Node::kIf, .path = std::move(*path), .line = at};
        std::string ended;
        // The inner call leaves pos just after the {{else}} or {{end}} that stopped it, so the
        // next call goes on from there.
        auto body = ParseList(depth + 1, &ended);
        if (!body) return base::Fail(body.error());
        n.body = std::move(*body);
        if (ended == "else") {
          auto other = ParseList(depth + 1, &ended);
          if (!other) return base::Fail(other.error());
          n.otherwise = std::move(*other);
        }
        // Refuses both the end of input, which leaves ended empty, and a second else.
        if (ended != "end") return base::Fail(Fail(at, fmt::format("unexpected EOF in {}", words[0])));
        out.push_back(std::move(n));
        continue;
      }
      if (words.size() != 1) return base::Fail(Fail(at, fmt::format("unexpected \"{}\" in command", words[1])));
      auto path = ParsePath(words[0], at);
      if (!path) return base::Fail(path.error());
      out.push_back(Node{.kind = Node::kField, .path = std::move(*path), .line = at});
    }
  }
};

struct Executor {
  std::string name;
  std::string out;

  // The pointer leads into the value given to Execute and holds only as long as that does. A
  // missing key and a field asked of something that is not a map give the same error.
  base::Result<const Value*> Resolve(const Node& n, const Value& dot) const {
    const Value* v = &dot;
    for (const auto& field : n.path) {
      const auto* m = std::get_if<Map>(&v->v);
      auto it = m ? m->find(field) : Map::const_iterator();
      // m is tested first: without a map the iterator is a default one and must not be compared.
      if (!m || it == m->end()) {
        return base::Fail(base::Errorf("template: {}:{}: can't evaluate field {}", name, n.line, field));
      }
      v = &it->second;
    }
    return v;
  }

  static bool Truth(const Value& v) {
    return std::visit(
        [](const auto& x) -> bool {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) return false;
          else if constexpr (std::is_same_v<T, int64_t>) return x != 0;
          else return !x.empty();
        },
        v.v);
  }

  // Appends to out as it goes; on an error the text so far stays in out, and Execute drops it.
  base::Result<> Run(const std::vector<Node>& nodes, const Value& dot) {
    for (const auto& n : nodes) {
      switch (n.kind) {
        case Node::kText: out += n.text; break;
        case Node::kField: {
          auto v = Resolve(n, dot);
          if (!v) return base::Fail(v.error());
          if (auto* s = std::get_if<std::string>(&(*v)->v)) out += *s;
          else if (auto* i = std::get_if<int64_t>(&(*v)->v)) out += std::to_string(*i);
          else if (std::holds_alternative<std::monostate>((*v)->v)) out += "<no value>";
          else return base::Fail(base::Errorf("template: {}:{}: can't print a list or map", name, n.line));
          break;
        }
        case Node::kRange: {
          auto v = Resolve(n, dot);
          if (!v) return base::Fail(v.error());
          const auto* list = std::get_if<List>(&(*v)->v);
          if (!list)
            return base::Fail(base::Errorf("template: {}:{}: range can't iterate over a non-list", name, n.line));
          // The else part keeps the outer dot. The loop after it then has no elements to visit.
          if (list->empty()) {
            if (auto ok = Run(n.otherwise, dot); !ok) return ok;
          }
          // The element becomes the dot, so in "{{range .Private}}{{.Name}}{{end}}" Name is looked
          // up in each gateway, no longer in the outer data.
          for (const auto& e : *list) {
            if (auto ok = Run(n.body, e); !ok) return ok;
          }
          break;
        }
        case Node::kIf: {
          auto v = Resolve(n, dot);
          if (!v) return base::Fail(v.error());
          if (auto ok = Run(Truth(**v) ? n.body : n.otherwise, dot); !ok) return ok;
          break;
        }
        case Node::kList:
          if (auto ok = Run(n.body, dot); !ok) return ok;
          break;
      }
    }
    return {};
  }
};

}  // namespace

base::Result<Template> Template::Parse(std::string name, std::string_view text) {
  // name is copied here because the finished Template still needs it below.
  Parser p{.name = name, .src = text};
  auto nodes = p.ParseList(0, nullptr);
  if (!nodes) return base::Fail(nodes.error());
  auto root = std::make_shared<Node>();
  root->body = std::move(*nodes);
  return Template(std::move(name), std::move(root));
}

base::Result<std::string> Template::Execute(const Value& data) const {
  // Each run has its own Executor and so starts with empty output, which lets one template be
  // executed many times.
  Executor e{.name = name_};
  if (auto ok = e.Run(root_->body, data); !ok) return base::Fail(ok.error());
  // out is a member, so a plain return would copy the text.
  return std::move(e.out);
}

}  // namespace cli::text
