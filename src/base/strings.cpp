/*
 * Cuts texts at a separator and reads decimal ints. Atoi checks the form itself before it
 * converts, so that bad syntax and a value too large for an int give different errors.
 */
#include "base/strings.h"

#include <charconv>

#include "base/quote.h"

namespace base {

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  if (sep.empty()) return {std::string(s)};
  std::vector<std::string> out;
  // s shrinks to the unread rest: "a,b" yields "a", leaves "b", and the rest becomes the last
  // piece.
  for (size_t at; (at = s.find(sep)) != std::string_view::npos; s.remove_prefix(at + sep.size())) {
    out.emplace_back(s.substr(0, at));
  }
  out.emplace_back(s);
  return out;
}

Result<int> Atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return Fail(Errorf("strconv.Atoi: parsing {}: invalid syntax", QuoteEscaped(s, HighBytes::kKeep)));
  // from_chars takes a minus but not a plus.
  std::string_view num = s[0] == '+' ? s.substr(1) : s;
  int v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // The digits were checked above, so a failure here means the value does not fit.
  if (ec != std::errc() || ptr != num.data() + num.size()) {
    return Fail(Errorf("strconv.Atoi: parsing {}: value out of range", QuoteEscaped(s, HighBytes::kKeep)));
  }
  return v;
}

}  // namespace base
