/*
 * Keeps headers under canonical names and sends a request through the transport, following
 * redirects itself. Client::Do works on its own copy of the request and rewrites it from hop to
 * hop: the Location is resolved against the current address, the new origin is compared with the
 * old one, and method, body and credentials are adjusted before the next round trip. libcurl
 * serves here only to parse addresses.
 */
#include "httputil/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <optional>

namespace httputil {
namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also finds the terminating zero of its string, so a zero byte must be ruled out first.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

constexpr int kMaxRedirects = 10;

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

std::optional<std::string> UrlPart(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, 0) != CURLUE_OK) return std::nullopt;
  // The text belongs to libcurl, so it is copied and then released with curl_free.
  std::string s(out);
  curl_free(out);
  return s;
}

// The redirect target relative to base, or nothing when either cannot be read.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& location) {
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return UrlPart(u.h, CURLUPART_URL);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Scheme, host and port (the default one filled in), lower case; empty parts when unreadable.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin OriginOf(const std::string& url) {
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* port = nullptr;
  Origin o{Lower(UrlPart(u.h, CURLUPART_SCHEME).value_or("")), Lower(UrlPart(u.h, CURLUPART_HOST).value_or("")), ""};
  if (curl_url_get(u.h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    o.port = port;
    curl_free(port);
  }
  return o;
}

bool HasBody(const Request& req) { return !req.body.empty() || req.stream != nullptr; }

}  // namespace

const base::Error ErrInsecureRedirect = base::NewError("refused redirect to a non-https address");
const base::Error ErrCrossOriginBody = base::NewError("refused to re-send the request body to another origin");

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (upper && c >= 'a' && c <= 'z') {
      ch = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      ch = static_cast<char>(c - 'A' + 'a');
    }
    // Any character but a hyphen ends the capital position, digits too: in "x-2fa-token" the "2"
    // uses it up and the "f" stays lower case.
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string value) {
  values_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) { values_[CanonicalHeaderKey(name)] = {std::move(value)}; }

std::string Header::Get(std::string_view name) const {
  auto it = values_.find(CanonicalHeaderKey(name));
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  auto it = values_.find(CanonicalHeaderKey(name));
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

bool Header::Has(std::string_view name) const { return values_.contains(CanonicalHeaderKey(name)); }

void Header::Del(std::string_view name) { values_.erase(CanonicalHeaderKey(name)); }

std::string Header::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, vals] : values_) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:[{}]", name, fmt::join(vals, " "));
  }
  out += ']';
  return out;
}

std::string MethodWord(std::string_view method) {
  std::string out(method);
  // Starts at 1 to leave the first character as given; an empty method passes through unchanged.
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

base::Result<Response> Client::Do(const Request& original) const {
  Request req = original;
  base::CancelFunc cancel;
  if (timeout_ > base::Duration{0}) {
    // Set once before the loop, so all hops share one time limit rather than getting a fresh one
    // each.
    auto [ctx, c] = base::WithTimeout(original.ctx, timeout_);
    req.ctx = ctx;
    cancel = c;
  }
  struct CancelAtEnd {
    base::CancelFunc& c;
    ~CancelAtEnd() { c(); }
  } cancel_at_end{cancel};

  // Captures req by reference, so the text names the method and address of the current hop: a POST
  // that a 303 turned into a GET fails as "Get" with the new address.
  auto fail = [&](const base::Error& cause) {
    return base::Fail(
        base::WrapWithText(cause, fmt::format("{} \"{}\": {}", MethodWord(req.method), req.url, cause.Text())));
  };

  for (int hop = 0;; ++hop) {
    auto resp = transport_->RoundTrip(req);
    if (!resp) return fail(resp.error());
    int s = resp->status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    std::string location = resp->header.Get("Location");
    if (!redirect || location.empty()) {
      resp->url = req.url;
      return resp;
    }
    // hop counts the redirects already followed. Hops 0 to 9 may each follow one, and a redirect
    // in the eleventh answer (hop 10) fails.
    if (hop + 1 > kMaxRedirects) return fail(base::NewError(fmt::format("stopped after {} redirects", kMaxRedirects)));
    auto next = ResolveReference(req.url, location);
    if (!next) return fail(base::NewError("failed to parse Location header"));
    Origin to = OriginOf(*next);
    // Never a downgrade, and never a local file or another protocol the transport might speak.
    if (to.scheme != "https") return fail(ErrInsecureRedirect);
    // Has to be worked out while req.url still holds the address that sent the redirect.
    bool same_origin = to == OriginOf(req.url);
    // 301, 302 and 303 turn the request into a GET without a body; 307 and 308 repeat it as it is,
    // which is only done towards the origin the body was meant for.
    if (s != 307 && s != 308 && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
      req.stream.reset();
    }
    if (!same_origin) {
      if ((s == 307 || s == 308) && HasBody(req)) return fail(ErrCrossOriginBody);
      // Reached with a body only by a GET or HEAD that carried one into a 301, 302 or 303; other
      // methods lost theirs above, and a 307 or 308 has already failed.
      req.body.clear();
      req.stream.reset();
      // Removed from the working copy for good: a later hop back to the first origin does not
      // bring them back.
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) req.header.Del(h);
    }
    req.url = *next;
  }
}

}  // namespace httputil
