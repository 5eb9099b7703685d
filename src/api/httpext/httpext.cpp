/*
 * Carries a backend call through one HTTP exchange. A builder checks the method and URL and sets
 * the fixed headers; DoRequest sends the request, parses the reply body once, and offers it first
 * to the error body and then to the result. Client failures get their text masked on the way out.
 * Retry repeats a callable with randomly drawn waits, and the layout-driven date reader lets
 * ParseExpires carry the server's own lifetime over to the local clock. The User-Agent text is
 * shared process-wide without a lock, so it has to be set before requests are built.
 */
#include "api/httpext/httpext.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <random>

#include "api/httpext/json.h"
#include "api/httpext/traffic.h"
#include "base/timetext.h"
#include "util/util.h"

namespace api::httpext {
namespace {

std::string& UserAgentSlot() {
  static std::string ua;
  return ua;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    // strchr also finds the closing zero of its list, so without the c != 0 test a zero byte would
    // pass as a legal character.
    if (!(std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr))) return false;
  }
  return true;
}

// Lets libcurl parse the URL with no flags, so a text without a scheme is refused and none is
// guessed. The handle is freed before the result is looked at, which covers both ways out.
base::Result<void> ValidURL(std::string_view method, std::string_view url) {
  CURLU* h = curl_url();
  std::string s(url);
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, s.c_str(), 0);
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) {
    return base::Fail(base::Errorf("parse \"{}\": {}", RemoveUrlSecrets(method, url), curl_url_strerror(rc)));
  }
  return {};
}

base::Result<httputil::Request> BuildRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                             const Headers* extra) {
  if (!ValidMethod(method)) return base::Fail(base::Errorf("net/http: invalid method \"{}\"", method));
  if (auto r = ValidURL(method, url); !r) return base::Fail(r.error());
  httputil::Request req;
  req.ctx = ctx;
  req.method = std::string(method);
  req.url = std::string(url);
  req.header.Add("Content-Type", "application/json");
  req.header.Add("Accept", "application/json");
  req.header.Add("User-Agent", UserAgent());
  if (extra != nullptr) {
    // Set, not Add: an extra header replaces the fixed one of the same name, so an extra "accept"
    // of "text/plain" leaves that as the single Accept value.
    for (const auto& [name, value] : *extra) req.header.Set(name, value);
  }
  return req;
}

// The process-wide generator behind the retry waits.
uint64_t UniformBelow(uint64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  // Both bounds of the distribution are inclusive, hence n - 1. For n = 0 that would wrap to the
  // largest value, so callers must pass at least 1.
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

// ---- date texts ----

constexpr std::string_view kDateLayout = "2006-01-02 15:04:05";
constexpr std::string_view kRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
constexpr std::string_view kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Index of the three-letter abbreviation at the start of s, matched without regard to case.
int LookupAbbrev(std::string_view s, const std::string_view* table, int n) {
  if (s.size() < 3) return -1;
  for (int i = 0; i < n; ++i) {
    bool same = true;
    for (size_t k = 0; k < 3; ++k) {
      if (std::tolower(static_cast<unsigned char>(s[k])) != std::tolower(static_cast<unsigned char>(table[i][k])))
        same = false;
    }
    if (same) return i;
  }
  return -1;
}

// Length of a zone abbreviation at the start of s (0 when there is none).
size_t ZoneLength(std::string_view s) {
  if (s.size() < 3) return 0;
  if (s.starts_with("UTC")) return 3;
  if (s.starts_with("GMT")) {
    size_t n = 3;
    if (n < s.size() && (s[n] == '+' || s[n] == '-')) {
      size_t d = n + 1;
      while (d < s.size() && IsDigit(s[d]) && d - n <= 2) ++d;
      // "GMT+12" gives 6. At most two digits are taken, so "GMT+123" also gives 6 and leaves the
      // "3" behind, and a sign with no digit after it is not counted: "GMT+" gives 3.
      if (d > n + 1) n = d;
    }
    return n;
  }
  size_t n = 0;
  while (n < s.size() && IsUpper(s[n])) ++n;
  if (n == 3) return 3;
  if ((n == 4 || n == 5) && s[n - 1] == 'T') return n;
  return 0;
}

// Walks layout and value side by side, cutting matched text off the front of both until the layout
// is used up. An element of the layout reads a field, and other characters must match exactly.
// Fields land in c, and full keeps the whole input for the error texts.
base::Result<base::Time> ParseLayout(std::string_view layout, std::string_view value) {
  const std::string_view full = value;
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return base::Fail(
        base::Errorf("parsing time \"{}\" as \"{}\": cannot parse \"{}\" as \"{}\"", full, layout, rest, elem));
  };
  auto range = [&](std::string_view what) {
    return base::Fail(base::Errorf("parsing time \"{}\": {} out of range", full, what));
  };
  // Reads up to digits digits, or exactly that many when fixed is set, and cuts them off value
  // only on success. The hour is read unfixed, so "7:08:09" gives hour 7, while a month "2" fails.
  auto number = [&](size_t digits, bool fixed, int& out) -> bool {
    size_t n = 0;
    while (n < digits && n < value.size() && IsDigit(value[n])) ++n;
    if (n == 0 || (fixed && n != digits)) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out = out * 10 + (value[i] - '0');
    value.remove_prefix(n);
    return true;
  };

  base::CivilTime c;
  static constexpr std::string_view kElems[] = {"2006", "01", "02", "15", "04", "05", "Mon", "Jan", "MST"};
  while (!layout.empty()) {
    std::string_view elem;
    for (auto e : kElems) {
      if (layout.starts_with(e)) {
        elem = e;
        break;
      }
    }
    if (elem.empty()) {
      // A run of literal characters up to the next element.
      size_t n = 1;
      while (n < layout.size()) {
        bool starts = false;
        for (auto e : kElems) starts = starts || layout.substr(n).starts_with(e);
        if (starts) break;
        ++n;
      }
      std::string_view lit = layout.substr(0, n);
      if (!value.starts_with(lit)) return cannot(value, lit);
      value.remove_prefix(n);
      layout.remove_prefix(n);
      continue;
    }
    std::string_view rest = value;
    int v = 0;
    if (elem == "2006") {
      if (!number(4, true, v)) return cannot(rest, elem);
      c.year = v;
    } else if (elem == "01") {
      if (!number(2, true, v)) return cannot(rest, elem);
      if (v < 1 || v > 12) return range("month");
      c.month = v;
    } else if (elem == "02") {
      if (!number(2, true, v)) return cannot(rest, elem);
      // In the RFC 1123 layout the day comes before month and year, so only the widest limit can
      // be checked here; the month's own length is tested at the end.
      if (v < 1 || v > 31) return range("day");
      c.day = v;
    } else if (elem == "15") {
      if (!number(2, false, v)) return cannot(rest, elem);
      if (v > 23) return range("hour");
      c.hour = v;
    } else if (elem == "04") {
      if (!number(2, true, v)) return cannot(rest, elem);
      if (v > 59) return range("minute");
      c.minute = v;
    } else if (elem == "05") {
      if (!number(2, true, v)) return cannot(rest, elem);
      if (v > 59) return range("second");
      c.second = v;
      // A fraction after the seconds is read even though the layout has none.
      if (value.size() >= 2 && value[0] == '.' && IsDigit(value[1])) {
        size_t n = 1;
        int64_t ns = 0;
        int scale = 0;
        while (n < value.size() && IsDigit(value[n])) {
          // Digits past the ninth are skipped without being stored. For ".5" ns is 5 with scale 1,
          // and the padding below multiplies by ten eight times to reach 500000000.
          if (scale < 9) ns = ns * 10 + (value[n] - '0'), ++scale;
          ++n;
        }
        while (scale++ < 9) ns *= 10;
        c.nanosecond = static_cast<int>(ns);
        value.remove_prefix(n);
      }
    } else if (elem == "Mon") {
      if (LookupAbbrev(value, kDays, 7) < 0) return cannot(rest, elem);
      value.remove_prefix(3);
    } else if (elem == "Jan") {
      int m = LookupAbbrev(value, kMonths, 12);
      if (m < 0) return cannot(rest, elem);
      c.month = m + 1;
      value.remove_prefix(3);
    } else if (elem == "MST") {
      size_t n = ZoneLength(value);
      if (n == 0) return cannot(rest, elem);
      value.remove_prefix(n);  // read as UTC whatever the zone says
    }
    layout.remove_prefix(elem.size());
  }
  if (!value.empty()) return base::Fail(base::Errorf("parsing time \"{}\": extra text: \"{}\"", full, value));
  base::Time t = base::FromCivil(c, 0);
  // A day past the end of its month comes back from the round trip as a different day, which is
  // how 2023-02-29 is turned down after passing the 1 to 31 check.
  if (base::Civil(t).day != c.day) return range("day");
  return t;
}

}  // namespace

// ---- escaping ----

namespace {
// Works byte by byte on raw text: "/" is 0x2F and becomes "%2F". A "%" is encoded as well, so text
// that is already escaped would be escaped twice. In a query a real "+" turns into "%2B", which
// keeps it apart from a blank.
std::string Escape(std::string_view s, bool path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    if (path && std::strchr("$&+,:;=@", c) != nullptr && c != 0) keep = true;
    if (keep) {
      out += static_cast<char>(c);
    } else if (!path && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}
}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, true); }
std::string QueryEscape(std::string_view s) { return Escape(s, false); }

// ---- errors ----

std::string HttpError::Text() const { return Msg.empty() ? fmt::format("{}", Code) : fmt::format("{}: {}", Code, Msg); }

base::Error NewHttpError(int64_t code, std::string msg) { return base::Make<HttpError>(code, std::move(msg)); }

base::Result<void> ResponseBody::FromJSON(const Json& v) {
  return Fields(v).Read("code", body.Code).Read("message", body.Message).Done();
}

// ---- requests ----

const std::string& UserAgent() { return UserAgentSlot(); }

void SetUserAgent(std::string_view distribution, const core::Version& version) {
  UserAgentSlot() = fmt::format("SkyFarrow/{} ({}; build: {}; Linux {})", version.MajorMinorPatch(), kApplicationID,
                                version.BuildNum, distribution);
}

base::Result<httputil::Request> NewRequestWithContextAndHeaders(const base::Context& ctx, std::string_view method,
                                                                std::string_view url, std::string body,
                                                                const Headers* extra) {
  auto req = BuildRequest(ctx, method, url, extra);
  if (req) req->body = std::move(body);
  return req;
}

base::Result<httputil::Request> NewRequestWithContextAndHeaders(const base::Context& ctx, std::string_view method,
                                                                std::string_view url,
                                                                std::shared_ptr<const httputil::BodyStream> stream,
                                                                const Headers* extra) {
  auto req = BuildRequest(ctx, method, url, extra);
  if (req) req->stream = std::move(stream);
  return req;
}

namespace {

// The client's error names the request's address, which may carry a token: the top text is
// rebuilt with the token masked, around the same cause.
base::Error MaskTransportError(const httputil::Request& req, const base::Error& err) {
  std::string text = err.Text();
  std::string masked = RemoveTextUrlSecrets(req.method, text);
  if (masked == text) return err;
  auto causes = err.Causes();
  if (causes.empty()) return base::NewError(std::move(masked));
  // Keeping the first cause lets callers still look up the kind of failure beneath the new text.
  return base::WrapWithText(causes.front(), std::move(masked));
}

}  // namespace

Outcome DoRequest(const httputil::Client& client, const logging::Logger& logger, const httputil::Request& req,
                  Error& err_body, Decodable* result) {
  auto resp = client.Do(req);
  if (!resp) return Outcome{std::nullopt, MaskTransportError(req, resp.error())};
  LogTraffic(logger, req, *resp);

  // A body that fails to parse is no error yet. It counts only further down, when the status is
  // below 400 and a result is wanted, so an empty 204 succeeds without one.
  auto parsed = Parse(resp->body);
  if (parsed && parsed->is_object()) {
    // A body that does not fit the error shape, such as one whose code is a string, falls through
    // and the status decides.
    if (err_body.FromJSON(*parsed)) {
      if (base::Error remote = err_body.Err()) return Outcome{resp->header, remote};
    }
  }
  if (resp->status < 400) {
    if (result != nullptr) {
      if (!parsed) return Outcome{std::nullopt, parsed.error()};
      if (auto r = result->FromJSON(*parsed); !r) return Outcome{std::nullopt, r.error()};
    }
    return Outcome{resp->header, base::Error()};
  }
  return Outcome{resp->header, NewHttpError(resp->status, resp->body)};
}

// ---- retries ----

const Retry DefaultRetry = {{
    {std::chrono::seconds(1), std::chrono::seconds(15)},
    {std::chrono::seconds(15), std::chrono::seconds(30)},
    {std::chrono::seconds(30), std::chrono::seconds(60)},
}};

void Retry::Try(const base::Context& ctx, const std::function<bool(const base::Context&)>& attempt,
                base::Clock& clock) const {
  if (attempt(ctx) || Intervals.empty()) return;
  for (const auto& iv : Intervals) {
    base::Duration wait = iv.Min;
    // The guard keeps the bound passed to UniformBelow at 1 or more; with Max equal to Min the
    // wait is exactly Min. The drawn offset stays below Max - Min, so Max itself is never reached.
    if (iv.Max > iv.Min)
      wait += base::Duration(static_cast<int64_t>(UniformBelow(static_cast<uint64_t>((iv.Max - iv.Min).count()))));
    if (!clock.Sleep(ctx, wait)) return;
    if (attempt(ctx)) return;
  }
}

// ---- expiry ----

base::Result<base::Time> ParseDate(std::string_view text) {
  // When both layouts fail, the caller sees the error of the second one, so even a malformed plain
  // date is reported against the RFC 1123 layout.
  auto t = ParseLayout(kDateLayout, text);
  if (t) return t;
  return ParseLayout(kRFC1123, text);
}

base::Time ParseExpires(const logging::Logger& logger, base::Time now, std::string_view date,
                        std::string_view expires) {
  auto fallback = [&] { return util::RandExpirationDate(static_cast<uint64_t>(now.UnixNano()), now).UTC(); };
  auto d = ParseDate(date);
  if (!d) {
    logger.Error(base::Errorf("couldn't parse Date header: {}", d.error().Text()));
    return fallback();
  }
  auto e = ParseDate(expires);
  if (!e) {
    logger.Error(base::Errorf("couldn't parse Expires header: {}", e.error().Text()));
    return fallback();
  }
  // Only the distance between the two server times is used, so an error in the server's clock that
  // affects both cancels out: Date 10:00 and Expires 11:00 give now + 1 h. An Expires before Date
  // gives a time before now.
  return now.Add(e->Sub(*d)).UTC();
}

}  // namespace api::httpext
