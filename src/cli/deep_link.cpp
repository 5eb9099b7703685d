/*
 * Extracts the exchange token from a login link. ParseDeepLink cuts off the fragment, scheme and
 * query in that order, takes the host from what is left, and then compares scheme and host with
 * the accepted values. The path is not looked at. The query is split into pairs before decoding,
 * so an escaped "&" or "=" stays part of its value.
 */
#include "cli/deep_link.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "base/hex.h"

namespace cli {

namespace {

// Percent-decoding of a query component ("+" is a blank); absent for a bad escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Two digits must follow: "%4" ends too early and is refused, while "%41" gives 4 * 16 + 1 =
      // 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = base::HexDigitValue(s[i + 1]), lo = base::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of key; a malformed query has no parameters at all.
std::string FirstQueryValue(std::string_view query, std::string_view key) {
  // An optional tells "not seen yet" from an empty first value, so "k=&k=x" gives the empty one.
  std::optional<std::string> found;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return {};
    size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq));
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // One bad pair discards the query, even when the key was found before it. For that reason the
    // loop runs to the end and does not stop at the first match.
    if (!k || !v) return {};
    if (!found && *k == key) found = std::move(*v);
  }
  return found.value_or("");
}

}  // namespace

base::Result<std::string> ParseDeepLink(std::string_view link) {
  // The check covers the whole link, fragment included. The bytes are taken as unsigned, so those
  // from 0x80 up are not negative and do not count as control characters.
  if (std::any_of(link.begin(), link.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return base::Fail(base::NewError("parse link: invalid control character in URL"));
  }
  std::string_view rest = link;
  // The fragment goes first, so a ":" or "?" inside it cannot be taken for a separator.
  if (size_t frag = rest.find('#'); frag != std::string_view::npos) rest = rest.substr(0, frag);
  std::string scheme;
  // A scheme is a letter followed by letters, digits, "+", "-" or "."; anything else before the
  // first ":" means there is none.
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    std::string_view s = rest.substr(0, colon);
    if (s.empty()) return base::Fail(base::NewError("parse link: missing protocol scheme"));
    bool valid = std::isalpha(static_cast<unsigned char>(s[0])) && std::all_of(s.begin(), s.end(), [](unsigned char c) {
                   return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                 });
    if (valid) {
      scheme = std::string(s);
      // Schemes are compared in lower case, so capitals in the link still match; the host is
      // compared as written.
      std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
      rest = rest.substr(colon + 1);
    }
  }
  std::string_view query;
  // The query is cut off before the host is read, since a "/" or "@" in a value would otherwise
  // shift the host: "//auth?x=a@b" would give "b".
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host;
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    // Drops user information up to the last "@". A port stays in the host, so "auth:80" does not
    // match.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    host = authority;
  }
  if (scheme != "skyfarrow") return base::Fail(base::NewError("unexpected scheme"));
  if (host != "auth") return base::Fail(base::NewError("unexpected link"));
  std::string token = FirstQueryValue(query, "exchange_token");
  // A missing key, an empty value and a malformed query all arrive here as an empty token.
  if (token.empty()) return base::Fail(base::NewError("empty exchange token"));
  return token;
}

}  // namespace cli
