/*
 * Checks request building, the outcome rules of an exchange, retries, date reading and the masking
 * of secrets. The exchange tests talk to a fake backend that answers with prepared replies and
 * remembers what it received, the retry tests run on a fake clock so that no real time passes, and
 * a log capture shows what was written. Much of this is tables of cases, with the case put into
 * the failure message. The User-Agent is shared by the process, so the two tests that expect its
 * exact text set it themselves first.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "api/httpext/httpext.h"
#include "api/httpext/json.h"
#include "api/httpext/traffic.h"
#include "httputil/transport.h"
#include "base/timetext.h"
#include "testing/fakebackend/fakebackend.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/logcapture/capture.h"

namespace api::httpext {
namespace {

using namespace std::chrono_literals;
namespace fb = testing::fakebackend;

// The transport gets the backend's own CA file, so the certificate the backend presents can be
// verified.
httputil::Client ClientFor(const fb::Backend& server) {
  auto t = std::make_shared<httputil::Transport>();
  t->CAFile = server.CAFile();
  return httputil::Client(t);
}

// Not a Decodable itself; Into wraps it where DoRequest needs one. The field is read as "token",
// yet a reply that spells it "Token" fills it too, as the second case below shows.
struct TokenRecord {
  std::string token;
  int64_t count = 0;
  base::Result<void> FromJSON(const Json& v) { return Fields(v).Read("token", token).Read("count", count).Done(); }
};

TEST(DoRequest, OutcomeTable) {
  fb::Backend server;
  auto client = ClientFor(server);
  struct Case {
    const char* name;
    fb::Reply reply;
    bool with_target;
    std::string err;  // empty: success
    bool remote;
    bool http;
    bool headers;
    std::string token;  // decoded on success
  };
  // Between them the cases fix the order of the rules: a code other than 0 beats even a status of
  // 200, a body that is an array or not JSON leaves the decision to the status, and a decoding
  // failure comes back without headers.
  Case cases[] = {
      {"200 with a code is the remote error", fb::Json(200, R"({"code":1002,"message":"no"})"), true,
       "error code 1002: no", true, false, true, ""},
      {"200 with code 0 decodes", fb::Json(200, R"({"code":0,"Token":"t1","count":3})"), true, "", false, false, true,
       "t1"},
      {"4xx with a code is the remote error", fb::Json(400, R"({"code":1029,"message":"bad"})"), true,
       "error code 1029: bad", true, false, true, ""},
      {"401 empty body", fb::Reply{401, {}, ""}, true, "401", false, true, true, ""},
      {"404 array body", fb::Json(404, "[]"), true, "404: []", false, true, true, ""},
      {"500 html body", fb::Reply{500, {}, "<html>x</html>"}, false, "500: <html>x</html>", false, true, true, ""},
      {"204 without target", fb::Reply{204, {}, ""}, false, "", false, false, true, ""},
      {"204 with target", fb::Reply{204, {}, ""}, true, "unexpected end of JSON input", false, false, false, ""},
      {"code of the wrong type is no error body", fb::Json(200, R"({"code":"x","token":"t2"})"), false, "", false,
       false, true, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue("GET", "/v1/thing", c.reply);
    auto req = NewRequestWithContextAndHeaders(base::Background(), "GET", server.URL() + "/v1/thing");
    ASSERT_TRUE(req);
    ResponseBody err_body;
    TokenRecord rec;
    Into<TokenRecord> target(rec);
    // A null target skips decoding, which is why the empty 204 succeeds in one case and fails in
    // the other.
    auto o = DoRequest(client, *logging::Nop(), *req, err_body, c.with_target ? &target : nullptr);
    EXPECT_EQ(o.err ? o.err.Text() : "", c.err);
    EXPECT_EQ(base::As<errmap::RemoteError>(o.err) != nullptr, c.remote);
    EXPECT_EQ(base::As<HttpError>(o.err) != nullptr, c.http);
    EXPECT_EQ(o.header.has_value(), c.headers);
    EXPECT_EQ(rec.token, c.token);
  }
}

TEST(DoRequest, TransportFailureHasNoHeadersAndNoTrafficRecord) {
  testing::logcapture::Capture logs;
  uint16_t port;
  {
    // The backend ends with this block, leaving a port number on which nothing answers, so the
    // exchange fails before there is a response.
    fb::Backend gone;
    port = gone.Port();
  }
  // The revoked token in the address stays out of the error text, however the method is spelt.
  for (const char* method : {"DELETE", "delete"}) {
    auto req = NewRequestWithContextAndHeaders(base::Background(), method,
                                               fmt::format("https://127.0.0.1:{}/v1/tokens/canary-tok", port));
    ResponseBody err_body;
    auto o = DoRequest(httputil::Client(std::make_shared<httputil::Transport>()), *logs.Logger(), *req, err_body);
    ASSERT_TRUE(o.err);
    EXPECT_FALSE(o.header);
    EXPECT_EQ(o.err.Text().find("canary"), std::string::npos) << o.err.Text();
    // The closing quote belongs to the searched text: it proves that the mask covers the token to
    // its last character.
    EXPECT_NE(o.err.Text().find("/v1/tokens/****************\""), std::string::npos) << o.err.Text();
  }
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(DoRequest, NoTrafficRecordWorkBelowTrace) {
  // Below trace nothing of the record is built: not even the parse of a body that is not JSON,
  // which would log an error line.
  fb::Backend server;
  server.Reply("GET", "/page", fb::Reply{200, {}, "<html>"});
  testing::logcapture::Capture logs(logging::Severity::kDebug);
  auto req = NewRequestWithContextAndHeaders(base::Background(), "GET", server.URL() + "/page");
  ResponseBody err_body;
  auto o = DoRequest(ClientFor(server), *logs.Logger(), *req, err_body);
  ASSERT_TRUE(o.ok()) << o.err.Text();
  EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
}

// Codes on both sides of each upper limit are tried; 600 belongs to neither class. With an empty
// body the colon is left out as well.
TEST(HttpError, TextsAndClasses) {
  EXPECT_EQ(HttpError(401, "").Text(), "401");
  EXPECT_EQ(HttpError(404, "[]").Text(), "404: []");
  EXPECT_TRUE(HttpError(499, "").Err4xx());
  EXPECT_FALSE(HttpError(500, "").Err4xx());
  EXPECT_TRUE(HttpError(599, "").Err5xx());
  EXPECT_FALSE(HttpError(600, "").Err5xx());
}

TEST(NewRequest, FixedHeadersThenCanonicalExtras) {
  // The version text splits into "3.1.4" and build 45, which stand in different places of the
  // header.
  SetUserAgent("Debian GNU/Linux 12 (bookworm)", *core::ParseVersion("3.1.4-test45"));
  EXPECT_EQ(UserAgent(), "SkyFarrow/3.1.4 (com.skyfarrow.linux; build: 45; Linux Debian GNU/Linux 12 (bookworm))");

  // The lower-case "accept" has to replace the fixed Accept, not stand beside it, and the others
  // must come out in canonical spelling, "x-2fa-token" as "X-2fa-Token".
  Headers extra = {{"x-device-identifier", "dev"}, {"x-2fa-token", "t"}, {"accept", "text/plain"}};
  auto req =
      NewRequestWithContextAndHeaders(base::Background(), "DELETE", "https://backend.test/v1/x", std::string(), &extra);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->header.String(),
            "map[Accept:[text/plain] Content-Type:[application/json] User-Agent:[SkyFarrow/3.1.4 (com.skyfarrow.linux; "
            "build: 45; Linux Debian GNU/Linux 12 (bookworm))] X-2fa-Token:[t] X-Device-Identifier:[dev]]");

  EXPECT_FALSE(NewRequestWithContextAndHeaders(base::Background(), "BAD METHOD", "https://backend.test/"));
  EXPECT_FALSE(NewRequestWithContextAndHeaders(base::Background(), "GET", "::not a url"));
}

TEST(NewRequest, BodilessRequestsCarryTheFixedHeadersOnTheWire) {
  fb::Backend server;
  auto client = ClientFor(server);
  // Neither request has a body to describe, and Content-Type must still reach the backend.
  for (const char* method : {"GET", "DELETE"}) {
    auto req = NewRequestWithContextAndHeaders(base::Background(), method, server.URL() + "/v1/x");
    ASSERT_TRUE(client.Do(*req));
  }
  for (const auto& r : server.Requests()) {
    SCOPED_TRACE(r.method);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), UserAgent());
    EXPECT_TRUE(r.body.empty());
  }
}

TEST(Escape, TokensCannotChangeTheRequest) {
  // An unescaped "/" would open a new path segment, and an unescaped "&" a new query parameter.
  // The blank differs: "%20" in a path, "+" in a query.
  EXPECT_EQ(PathEscape("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(QueryEscape("acme & co/x"), "acme+%26+co%2Fx");
}

TEST(Retry, AttemptsAndWaits) {
  {
    fakeclock::FakeClock clock;
    clock.SleepReturnsAtOnce();
    int calls = 0;
    // The comma counts the call and then returns false, so this attempt never succeeds. With no
    // intervals it is made once and no wait follows.
    Retry{}.Try(
        base::Background(), [&](const base::Context&) { return ++calls, false; }, clock);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(clock.Waits().empty());
  }
  {
    fakeclock::FakeClock clock;
    clock.SleepReturnsAtOnce();
    int calls = 0;
    DefaultRetry.Try(
        base::Background(), [&](const base::Context&) { return ++calls, false; }, clock);
    EXPECT_EQ(calls, 4);
    ASSERT_EQ(clock.Waits().size(), 3u);
    base::Duration bounds[3][2] = {{1s, 15s}, {15s, 30s}, {30s, 60s}};
    base::Duration total{0};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_GE(clock.Waits()[i], bounds[i][0]);
      EXPECT_LT(clock.Waits()[i], bounds[i][1]);
      total += clock.Waits()[i];
    }
    EXPECT_GE(total, 46s);
  }
  {
    fakeclock::FakeClock clock;
    clock.SleepReturnsAtOnce();
    int calls = 0;
    DefaultRetry.Try(
        base::Background(), [&](const base::Context&) { return ++calls == 2; }, clock);
    EXPECT_EQ(calls, 2);
  }
  {
    fakeclock::FakeClock clock;
    clock.SleepReturnsAtOnce();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The clock is handed cancel, so ctx ends during the first wait and no second call is made.
    clock.SleepReturnsAtOnce(cancel);
    int calls = 0;
    DefaultRetry.Try(
        ctx, [&](const base::Context&) { return ++calls, false; }, clock);
    EXPECT_EQ(calls, 1);
  }
}

TEST(ParseExpires, LifetimeFromTheServersClocks) {
  // This moment matches none of the server dates below, so the check holds only if their
  // difference alone is added to it.
  const base::Time now = base::Time::FromUnix(1700000000);
  struct Case {
    const char* name;
    const char* date;
    const char* expires;
    base::Duration want;
  };
  // The lifetimes cross midnight, mix the two layouts and run backwards. CEST and PST lie hours
  // apart, but the zone is read and ignored, so only 5 s remain.
  Case cases[] = {
      {"one hour, RFC 1123", "Mon, 01 Jan 2024 10:00:00 GMT", "Mon, 01 Jan 2024 11:00:00 GMT", 1h},
      {"one hour, plain layout", "2030-05-01 23:00:00", "2030-05-02 00:00:00", 1h},
      {"mixed layouts", "Mon, 01 Jan 2024 10:00:00 UTC", "2024-01-01 10:30:00", 30min},
      {"zone adds no offset", "Mon, 01 Jan 2024 10:00:00 CEST", "Mon, 01 Jan 2024 10:00:05 PST", 5s},
      {"expires before date", "2024-01-01 10:00:00", "2024-01-01 09:00:00", -1h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::logcapture::Capture logs;
    base::Time got = ParseExpires(*logs.Logger(), now, c.date, c.expires);
    EXPECT_EQ(got.Sub(now), c.want);
    EXPECT_EQ(got.Offset(), 0);
    EXPECT_TRUE(logs.Lines().empty());
  }
}

TEST(ParseExpires, FallbackWithOneErrorLine) {
  const base::Time now = base::Time::FromUnix(1700000000);
  struct Case {
    const char* date;
    const char* expires;
    const char* line;
  };
  // In the last two cases the plain layout already fails, on 30 February and on hour 24, but the
  // text names the RFC 1123 layout: it was tried second and its error is the one reported.
  Case cases[] = {
      {"", "2024-01-01 10:00:00",
       R"(couldn't parse Date header: parsing time "" as "Mon, 02 Jan 2006 15:04:05 MST": cannot parse "" as "Mon")"},
      {"2024-01-01 10:00:00", "2024-02-30 10:00:00",
       R"(couldn't parse Expires header: parsing time "2024-02-30 10:00:00" as "Mon, 02 Jan 2006 15:04:05 MST": cannot parse "2024-02-30 10:00:00" as "Mon")"},
      {"2024-01-01 10:00:00", "2024-01-01 24:00:00",
       R"(couldn't parse Expires header: parsing time "2024-01-01 24:00:00" as "Mon, 02 Jan 2006 15:04:05 MST": cannot parse "2024-01-01 24:00:00" as "Mon")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testing::logcapture::Capture logs;
    base::Time got = ParseExpires(*logs.Logger(), now, c.date, c.expires);
    EXPECT_GE(got.Sub(now), 60min);
    EXPECT_LE(got.Sub(now), 119min);
    ASSERT_EQ(logs.Records().size(), 1u);
    EXPECT_EQ(logs.Records()[0].message, c.line);
  }
}

TEST(ParseDate, Layouts) {
  EXPECT_EQ(base::FormatTime(*ParseDate("2024-02-29 23:59:58")), "2024-02-29 23:59:58 +0000 UTC");
  EXPECT_EQ(base::FormatTime(*ParseDate("Thu, 29 Feb 2024 07:08:09 GMT")), "2024-02-29 07:08:09 +0000 UTC");
  // In turn: a month of one digit, 29 February in a year without one, a missing zone, and text
  // that is no date.
  for (const char* bad : {"2024-2-29 23:59:58", "2023-02-29 10:00:00", "Thu, 29 Feb 2024 07:08:09", "yesterday"}) {
    EXPECT_FALSE(ParseDate(bad)) << bad;
  }
}

TEST(Redact, BodyRules) {
  testing::logcapture::Capture logs;
  struct Case {
    const char* in;
    const char* out;
  };
  // Names match without regard to case, also inside nested objects and arrays. A token or password
  // text is replaced whole, while an email, city, ip or phone_no keeps two characters when it is
  // long enough. Empty texts, true and null stay as they are, a masked number becomes 0, and a
  // masked object or array is emptied. Members come out sorted by name.
  Case cases[] = {
      {R"({"email":"abcdef"})", R"({"email":"ab…"})"},
      {R"({"email":"abc"})", R"({"email":"…"})"},
      {R"({"email":""})", R"({"email":""})"},
      {R"({"token":"secret"})", R"({"token":"****************"})"},
      {R"({"data":{"ip":"192.168.1.1","id":7}})", R"({"data":{"id":7,"ip":"19…"}})"},
      {R"({"code":1040})", R"({"code":0})"},
      {R"({"country":{"name":"Latvia"}})", R"({"country":{}})"},
      {R"({"password":true,"key":null})", R"({"key":null,"password":true})"},
      {R"({"Token":"x","PASSWORD":"y","Email":"someone@x"})",
       R"({"Email":"so…","PASSWORD":"****************","Token":"****************"})"},
      {R"({"z":1,"a":[{"city":"Riga!"},2],"m":"x"})", R"({"a":[{"city":"Ri…"},2],"m":"x","z":1})"},
      {R"({"key":[1,2]})", R"({"key":[]})"},
      {R"([{"phone_no":"+37120000000"}])", R"([{"phone_no":"+3…"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveBodySecrets(*logs.Logger(), c.in), c.out) << c.in;
  EXPECT_TRUE(logs.Lines().empty());

  // A body that is not JSON may be a secret cut short: only its size is kept, and the parse
  // error quotes nothing of it.
  EXPECT_EQ(RemoveBodySecrets(*logs.Logger(), "<html>"), "[6 bytes, not JSON]");
  // The text was cut inside the token's string, and its 20 bytes are counted as they stand, quotes
  // and brace included.
  EXPECT_EQ(RemoveBodySecrets(*logs.Logger(), R"({"token":"canary-tok)"), "[20 bytes, not JSON]");
  ASSERT_EQ(logs.Records().size(), 2u);
  EXPECT_EQ(logs.Records()[0].severity, logging::Severity::kError);
  EXPECT_EQ(logs.Text().find("canary"), std::string::npos) << logs.Text();
}

TEST(Redact, DeepValuesNeedNoDeepStack) {
  // Far deeper than the reader lets through: the walk keeps its own stack.
  constexpr size_t kDepth = 200000;
  // The secret lies innermost, under 200000 arrays, so the walk must reach the very bottom to mask
  // it.
  Json v = Json::object({{"token", "t"}});
  for (size_t i = 0; i < kDepth; ++i) v = Json::array({std::move(v)});
  Json out = Redact(v, RedactAction::kNone);
  const Json* at = &out;
  for (size_t i = 0; i < kDepth; ++i) {
    ASSERT_TRUE(at->is_array() && at->size() == 1);
    at = &(*at)[0];
  }
  EXPECT_EQ((*at)["token"], kMask);
}

TEST(Redact, EveryValueOfASecretHeader) {
  httputil::Header h;
  // The empty first value must not hide the real one behind it: both give way to a single mask.
  // X-2fa-Token has nothing but an empty value and stays unmasked.
  h.Add("Authorization", "");
  h.Add("Authorization", "Basic c2VjcmV0");
  h.Add("X-2fa-Token", "");
  h.Add("X-Device-Name", "box");
  EXPECT_EQ(RemoveHeaderSecrets(h).String(),
            "map[Authorization:[****************] X-2fa-Token:[] X-Device-Name:[box]]");
}

TEST(Redact, Urls) {
  struct Case {
    const char* method;
    const char* url;
    const char* out;
  };
  // What is masked depends on method and path together: the tokens path under DELETE, the 2fa
  // configuration path under GET. The mask runs to the end of the address, taking the query along.
  // An empty token, or a path without "/v1", leaves the address unchanged.
  Case cases[] = {
      {"DELETE", "https://a.test/v1/tokens/abc?x=1", "https://a.test/v1/tokens/****************"},
      {"GET", "https://a.test/v1/tokens/abc?x=1", "https://a.test/v1/tokens/abc?x=1"},
      {"DELETE", "https://a.test/v1/tokens/", "https://a.test/v1/tokens/"},
      {"GET", "https://a.test/v1/2fa/configuration/tok%2Fen", "https://a.test/v1/2fa/configuration/****************"},
      {"DELETE", "/tokens/abc", "/tokens/abc"},
      {"delete", "https://a.test/v1/tokens/abc", "https://a.test/v1/tokens/****************"},
      {"Delete", "https://a.test/v1/tokens/abc", "https://a.test/v1/tokens/****************"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveUrlSecrets(c.method, c.url), c.out) << c.method << " " << c.url;
}

TEST(Redact, UrlsInsideTexts) {
  struct Case {
    const char* method;
    const char* text;
    const char* out;
  };
  // Inside a text the address ends at its closing quote, so the words after it survive; an
  // unquoted one runs to the end of the text here.
  Case cases[] = {
      {"DELETE", R"(Delete "https://a.test/v1/tokens/abc": connection refused)",
       R"(Delete "https://a.test/v1/tokens/****************": connection refused)"},
      {"delete", "parse https://a.test/v1/tokens/abc", "parse https://a.test/v1/tokens/****************"},
      {"GET", R"(Get "https://a.test/v1/tokens/abc": x)", R"(Get "https://a.test/v1/tokens/abc": x)"},
      {"GET", R"(Get "https://a.test/v1/2fa/configuration/t0k": x)",
       R"(Get "https://a.test/v1/2fa/configuration/****************": x)"},
      {"DELETE", R"(Delete "https://a.test/v1/tokens/": x)", R"(Delete "https://a.test/v1/tokens/": x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveTextUrlSecrets(c.method, c.text), c.out) << c.text;
}

TEST(TrafficLog, MaskedTraceLine) {
  fb::Backend server;
  // The backend is given the path in its escaped form, matching what PathEscape makes of "tok/en"
  // below.
  server.Reply("DELETE", "/v1/tokens/tok%2Fen",
               fb::Json(200, R"({"user":{"email":"person@example.com","renew_token":"r","ip":"10.1.2.3","id":5}})",
                        {{"X-2Fa-Token", "header-secret"}}));
  testing::logcapture::Capture logs;
  SetUserAgent("Distro", *core::ParseVersion("1.0.0"));
  Headers extra = {
      {"authorization", "Basic dG9rZW46eA=="}, {"X-Device-Identifier", "device"}, {"X-Device-Name", "box"}};
  auto req = NewRequestWithContextAndHeaders(
      base::Background(), "DELETE", server.URL() + "/v1/tokens/" + PathEscape("tok/en"), std::string(), &extra);
  ResponseBody err_body;
  auto o = DoRequest(ClientFor(server), *logs.Logger()->WithField("component", "api"), *req, err_body);
  ASSERT_TRUE(o.ok()) << o.err.Text();
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Fields follow in name order. The logger's component "api" shows as "api.http". Content-Length
  // stays 80, the size of the body as sent, though the masked body printed beside it has another
  // length.
  EXPECT_EQ(lines[0],
            "TRAC[0000] api call                                 component=api.http method=DELETE "
            "req_body= req_headers=map[Accept:[application/json] Authorization:[****************] "
            "Content-Type:[application/json] User-Agent:[SkyFarrow/1.0.0 (com.skyfarrow.linux; build: 0; Linux "
            "Distro)] X-Device-Identifier:[****************] X-Device-Name:[box]] "
            "resp_body={\"user\":{\"email\":\"pe…\",\"id\":5,\"ip\":\"10…\",\"renew_token\":\"****************\"}} "
            "resp_headers=map[Connection:[close] Content-Length:[80] Content-Type:[application/json] "
            "X-2fa-Token:[****************]] status=200 url=" +
                server.URL() + "/v1/tokens/****************\n");
  // The real exchange kept its values.
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Basic dG9rZW46eA==");
  // Masking is for the log alone: the caller still gets the header's real value.
  EXPECT_EQ(o.header->Get("X-2Fa-Token"), "header-secret");
}

}  // namespace
}  // namespace api::httpext
