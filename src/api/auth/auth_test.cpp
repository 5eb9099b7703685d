/*
 * Drives the login managers, the login-method list, the two-factor calls, the manager registry and
 * logout over real HTTP against a fake backend owned by the fixture. A test sets up the backend's
 * reply first, builds the object under test on the fixture's Endpoint, calls it, and then checks
 * both the result and the requests the backend recorded. Request bodies are compared as exact
 * text, so field order, escaping and the trailing newline are part of what is pinned. Expiry
 * checks measure distances from the shared fake clock rather than absolute times.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "api/auth/auth.h"
#include "api/client/client.h"
#include "api/httpext/json.h"
#include "api/logout/logout.h"
#include "core/errors.h"
#include "errmap/errmap.h"
#include "httputil/transport.h"
#include "testing/fakebackend/fakebackend.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/logcapture/capture.h"

namespace api::auth {
namespace {

using namespace std::chrono_literals;
namespace fb = testing::fakebackend;

// The Date header is the server's own "now": expires_at lies 1 hour after it and renew_expires_at
// 30 days after it. A manager has to carry those distances over to its local clock, which is why
// the tests expect 1h and 30 * 24h from clock_.Now().
const fb::Reply kTokens = fb::Json(
    200,
    R"({"token":"acc","renew_token":"ren","expires_at":"2024-01-01 11:00:00","renew_expires_at":"2024-01-31 10:00:00"})",
    {{"Date", "Mon, 01 Jan 2024 10:00:00 GMT"}});

// Holds one backend, client, log capture and fake clock per test. Endpoints borrow the clock by
// pointer, so nothing built from Ep() may outlive the fixture.
class AuthTest : public ::testing::Test {
 protected:
  // The transport is given the backend's CA file so that the client can verify the certificate the
  // backend presents.
  AuthTest() {
    auto t = std::make_shared<httputil::Transport>();
    t->CAFile = server_.CAFile();
    client_ = std::make_shared<const httputil::Client>(t);
  }

  // Fills the Endpoint directly instead of going through MakeEndpoint, so the null replacements
  // and their log records play no part in the other tests.
  Endpoint Ep() { return Endpoint{server_.URL(), client_, logs_.Logger(), &clock_}; }

  // Builds the context of a complete e-mail login. The default password holds a quote and angle
  // brackets on purpose, because these are the characters the JSON body has to escape. The value
  // types are the ones auth.h gives for the keys: the password goes in as a Password, the extra
  // headers as httpext::Headers.
  base::Context LoginContext(std::string password = "pa\"ss<word>") {
    base::Context ctx = base::Background();
    ctx = base::WithValue(ctx, BasicKeyEmail, std::string("user@example.com"));
    ctx = base::WithValue(ctx, BasicKeyPassword, Password(std::make_shared<const base::SecureString>(password)));
    ctx = base::WithValue(ctx, BasicKeyOrganization, std::string("acme"));
    ctx = base::WithValue(ctx, BasicKeyHeaders,
                          httpext::Headers{{"X-Device-Identifier", "dev-id"}, {"X-Device-Name", "box"}});
    return ctx;
  }

  fb::Backend server_;
  httputil::ClientPtr client_;
  testing::logcapture::Capture logs_;
  fakeclock::FakeClock clock_;
};

TEST_F(AuthTest, EmailLoginSendsTheExactBodyInChunksAndDatesTheTokens) {
  server_.Reply("POST", "/v1/tokens", kTokens);
  Basic basic(Ep(), errmap::ErrorCodes);
  auto r = basic.Login(LoginContext(), {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Token, "acc");
  EXPECT_EQ(r->RenewToken, "ren");
  // The reply's expiry minus its Date header is 11:00 - 10:00 = 1h, counted from the local clock.
  EXPECT_EQ(r->ExpiresAt.Sub(clock_.Now()), 1h);
  EXPECT_EQ(r->RenewExpiresAt.Sub(clock_.Now()), 30 * 24h);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            "{\"organization\":\"acme\",\"email\":\"user@example.com\",\"password\":\"pa\\\"ss\\u003cword\\u003e\"}\n");
  EXPECT_TRUE(reqs[0].chunked);
  EXPECT_EQ(reqs[0].Header("X-Device-Identifier"), "dev-id");
  EXPECT_EQ(reqs[0].Header("X-Device-Name"), "box");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  // The password never reaches the log, not even masked in a request body.
  EXPECT_EQ(logs_.Text().find("pa\""), std::string::npos);
}

// The first three cases each add one value to the context, so the expected messages also fix the
// order of the checks: e-mail, password, organization.
TEST_F(AuthTest, MissingContextValuesFailWithoutARequest) {
  Basic basic(Ep(), errmap::ErrorCodes);
  TwoFactor tf(Ep());
  Renew renew(Ep());
  TwoFactorOperations ops(Ep());
  // Holds the basic login values but no two-factor or renewal ones. BasicKeyEmail and
  // TwoFactorKeyToken are both 0, and BasicKeyPassword and KeyRenewToken both 1, so the cases
  // using this context also show that a key's type counts, not just its number.
  base::Context full = LoginContext();
  struct Case {
    const char* want;
    std::function<base::Error()> run;
  };
  Case cases[] = {
      {"email parameter is not set", [&] { return basic.Login(base::Background(), {}).error(); }},
      {"password parameter is not set",
       [&] {
         auto ctx = base::WithValue(base::Background(), BasicKeyEmail, std::string("e"));
         return basic.Login(ctx, {}).error();
       }},
      {"organization parameter is not set",
       [&] {
         auto ctx = base::WithValue(base::Background(), BasicKeyEmail, std::string("e"));
         ctx = base::WithValue(ctx, BasicKeyPassword, Password(std::make_shared<const base::SecureString>("p")));
         return basic.Login(ctx, {}).error();
       }},
      {"two factor token parameter is not set", [&] { return tf.Login(full, {}).error(); }},
      {"two factor code parameters is not set",
       [&] { return tf.Login(base::WithValue(full, TwoFactorKeyToken, std::string("t")), {}).error(); }},
      {"renew token parameter is not set", [&] { return renew.Login(full, {}).error(); }},
      {"two factor token missing", [&] { return ops.Configuration(full).error(); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run().Text(), c.want);
  // The inputs must be checked before anything is sent.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AuthTest, TwoFactorDetection) {
  Basic basic(Ep(), errmap::ErrorCodes);
  struct Case {
    const char* name;
    fb::Reply reply;
    std::string header_token, setup_token, err;
  };
  // The code in the body decides, not the HTTP status: 1042 arrives with a 200 and still means
  // set-up. The last reply has an access token but neither renew_token nor renew_expires_at, which
  // an e-mail login refuses.
  Case cases[] = {
      {"1040 asks for a code", fb::Json(401, R"({"code":1040,"message":"2fa"})", {{"X-2fa-token", "hdr"}}), "hdr", "",
       ""},
      {"1042 asks for set-up", fb::Json(200, R"({"code":1042,"message":"setup"})", {{"X-2Fa-Setup-Token", "setup"}}),
       "", "setup", ""},
      {"unmapped code stays untranslated", fb::Json(401, R"({"code":77,"message":"odd"})"), "", "",
       "error code 77: odd"},
      {"translated code other than 1040 fails as received", fb::Json(401, R"({"code":301001,"message":"creds"})"), "",
       "", "error code 301001: creds"},
      {"no tokens", fb::Json(200, R"({"token":"acc","expires_at":"2024-01-01 10:00:00"})"), "", "",
       "unknown remote error - missing fields"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An enqueued reply is used up by one request, so each case gets its own; one set with Reply
    // answers repeated requests.
    server_.Enqueue("POST", "/v1/tokens", c.reply);
    auto r = basic.Login(LoginContext(), {});
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->TwoFactorHeaderToken, c.header_token);
    EXPECT_EQ(r->TwoFactorSetupToken, c.setup_token);
    // A login that still needs a second step must carry no access token and a zero expiry, so a
    // caller cannot take it for a finished one.
    EXPECT_TRUE(r->Token.empty());
    EXPECT_TRUE(r->ExpiresAt.IsZero());
  }
}

// At the code step a 1040 is a plain failure that keeps its code. Detecting it again would hand
// the caller another two-factor token instead of the error.
TEST_F(AuthTest, TwoFactorLoginDoesNotDetectAgain) {
  server_.Enqueue("POST", "/v1/tokens", fb::Json(401, R"({"code":1040,"message":"again"})", {{"X-2Fa-Token", "h"}}));
  server_.Enqueue("POST", "/v1/tokens", kTokens);
  TwoFactor tf(Ep());
  base::Context ctx = base::WithValue(LoginContext(), TwoFactorKeyToken, std::string("tok"));
  ctx = base::WithValue(ctx, TwoFactorKeyCode, std::string("123456"));
  ctx = base::WithValue(ctx, TwoFactorKeyMethod, std::string("totp"));
  auto first = tf.Login(ctx, {});
  ASSERT_FALSE(first);
  EXPECT_EQ(base::As<errmap::RemoteError>(first.error())->Code, 1040);
  auto second = tf.Login(ctx, {});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Token, "acc");
  // The context also holds the e-mail login's values, yet only the three two-factor fields are
  // sent.
  EXPECT_EQ(server_.Requests()[1].body, "{\"2fa_token\":\"tok\",\"code\":\"123456\",\"method\":\"totp\"}\n");
}

TEST_F(AuthTest, OAuthStartSendsAFreshChallenge) {
  server_.Reply("POST", "/v2/oauth", fb::Json(200, R"({"redirect_url":"https://idp.test/start"})"));
  OAuth oauth(Ep(), errmap::ErrorCodes);
  LoginRequest req{.Organization = "acme", .OAuthMethod = "okta"};
  auto a = oauth.Login(LoginContext(), req);
  // Same request, same reply: only the random bytes drawn per call can make the two verifiers
  // differ.
  auto b = oauth.Login(LoginContext(), req);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->OAuthRedirectURL, "https://idp.test/start");
  // 69 bytes are 23 groups of three, and each group becomes four characters: 23 * 4 = 92, with no
  // padding.
  EXPECT_EQ(a->OAuthVerifier.size(), 92u);
  EXPECT_NE(a->OAuthVerifier, b->OAuthVerifier);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto body = httpext::Json::parse(reqs[0].body);
  // The challenge is random, so it is read back from the body and spliced into the expected text
  // below.
  std::string challenge = body["challenge"];
  EXPECT_EQ(challenge.size(), 44u);
  EXPECT_EQ(reqs[0].body,
            "{\"organization_identifier\":\"acme\",\"method\":\"okta\",\"platform\":\"linux\","
            "\"target\":\"platform\",\"challenge\":\"" +
                challenge + "\"}\n");
  // The challenge is the digest of the bytes behind the verifier.
  unsigned char raw[69], digest[32], b64[45];
  // The 92 characters decode to exactly 69 bytes, filling raw. As there is no padding, the length
  // EVP_DecodeBlock returns needs no correction.
  ASSERT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(a->OAuthVerifier.data()), 92), 69);
  unsigned int len = 0;
  EVP_Digest(raw, 69, digest, &len, EVP_sha256(), nullptr);
  // 32 digest bytes give 44 characters including one "=", and EVP_EncodeBlock adds a terminating
  // zero, hence the 45 bytes of b64.
  EVP_EncodeBlock(b64, digest, 32);
  EXPECT_EQ(challenge, reinterpret_cast<const char*>(b64));

  // A success status without redirect_url leaves nowhere to send the user, so it has to fail.
  server_.Reply("POST", "/v2/oauth", fb::Json(200, "{}"));
  EXPECT_EQ(oauth.Login(LoginContext(), req).error(), errmap::ErrUnknown);

  // A failing random source must stop the login with its cause in the message, never lead to a
  // weak or empty challenge.
  OAuth broken(Ep(), errmap::ErrorCodes,
               [](std::span<uint8_t>) -> base::Result<void> { return base::Fail(base::NewError("short read")); });
  EXPECT_EQ(broken.Login(LoginContext(), req).error().Text(), "failed to generate challenge: short read");
}

// The exchange takes its inputs from the LoginRequest, so an empty background context is enough.
TEST_F(AuthTest, TokenExchange) {
  OAuthTokenFetch fetch(Ep(), errmap::ErrorCodes);
  LoginRequest req{.OAuthToken = "xchg", .OAuthVerifier = "ver"};

  // Unlike the e-mail login, the exchange accepts a reply without renewal fields: RenewToken stays
  // empty and RenewExpiresAt gets a default.
  server_.Enqueue("POST", "/v2/oauth/exchange",
                  fb::Json(200, R"({"token":"acc","expires_at":"2024-01-01 12:00:00"})",
                           {{"Date", "Mon, 01 Jan 2024 10:00:00 GMT"}}));
  auto r = fetch.Login(base::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Token, "acc");
  EXPECT_TRUE(r->RenewToken.empty());
  EXPECT_EQ(r->ExpiresAt.Sub(clock_.Now()), 2h);
  // Only a lower bound of 60 minutes from the clock is required of the default.
  EXPECT_GE(r->RenewExpiresAt.Sub(clock_.Now()), 60min);  // fallback
  EXPECT_EQ(server_.Requests()[0].body, "{\"exchange_token\":\"xchg\",\"verifier\":\"ver\"}\n");

  server_.Enqueue("POST", "/v2/oauth/exchange", fb::Json(200, "{}"));
  auto none = fetch.Login(base::Background(), req);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "unknown remote error - missing fields");

  // Two-factor detection also applies to the exchange, here with status 400 instead of 401.
  server_.Enqueue("POST", "/v2/oauth/exchange",
                  fb::Json(400, R"({"code":1040,"message":"2fa"})", {{"X-2Fa-Token", "h"}}));
  auto tf = fetch.Login(base::Background(), req);
  ASSERT_TRUE(tf);
  EXPECT_EQ(tf->TwoFactorHeaderToken, "h");
}

TEST_F(AuthTest, RenewalAndItsTransform) {
  auto renew = std::make_shared<Renew>(Ep());
  base::Context ctx = base::WithValue(base::Background(), KeyRenewToken, std::string("ren"));
  struct Case {
    const char* name;
    fb::Reply reply;
    std::string err;
    bool no_auth_token;
  };
  // Only the 401 without a code becomes ErrNoAuthToken. With a code in the body the failure is a
  // remote error rather than a bare HTTP one and passes through unchanged, as does the 500, which
  // is outside the 4xx range.
  Case cases[] = {
      {"success", kTokens, "", false},
      {"401 without a code", fb::Reply{401, {}, ""}, "authentication token is not present or expired", true},
      {"401 with a code", fb::Json(401, R"({"code":1005,"message":"gone"})"), "error code 1005: gone", false},
      {"500", fb::Reply{500, {}, "down"}, "500: down", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue("POST", "/v1/tokens/renew", c.reply);
    // GetSession logs in with the context given to NewTransform, which is where the renewal token
    // comes from.
    auto s = NewTransform(ctx, renew)->GetSession();
    if (c.err.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(s->Token, "acc");
      EXPECT_EQ(s->RenewToken, "ren");
      EXPECT_EQ(s->ExpiresAt.Sub(clock_.Now()), 1h);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.err);
    EXPECT_EQ(s.error() == core::ErrNoAuthToken, c.no_auth_token);
  }
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, "{\"renew_token\":\"ren\"}\n");
  // The renewal token travels in the body alone.
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

// The backend names okta before email_password, but the result follows the supported list, where
// email_password comes first. The unsupported carrier_pigeon is dropped.
TEST_F(AuthTest, LoginMethodsFollowTheSupportedOrder) {
  server_.Reply("GET", "/v1/authentication-methods",
                fb::Json(200, R"([{"method":"okta"},{"method":"email_password"},{"method":"carrier_pigeon"}])"));
  std::vector<Method> supported = {"email_password", "2fa",  "oauth_token_fetch", "google", "azure_ad",
                                   "one_login",      "okta", "jumpcloud"};
  DefaultLoginMethods methods(Ep(), supported);
  auto got = methods.Get(base::Background(), "acme & co");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<Method>{"email_password", "okta"}));
  // Form encoding: the spaces become "+", and the "&" becomes %26 so that it does not start a new
  // parameter.
  EXPECT_EQ(server_.Requests()[0].query, "organization=acme+%26+co");

  DefaultLoginMethods none(Ep(), {});
  EXPECT_TRUE(none.Get(base::Background(), "acme")->empty());
}

// The token is a single path segment, so its "/", "?", "#" and "%" have to be escaped; left raw
// they would split the path or begin a query or fragment.
TEST_F(AuthTest, TwoFactorConfigurationAndSMS) {
  server_.Reply(
      "GET", "/v1/2fa/configuration/a%2Fb%3Fc%23d%25",
      fb::Json(200, R"([{"method":"sms","enabled":true,"configuration":{"phone_no":"+371"}},{"method":"totp"}])"));
  server_.Reply("POST", "/v1/2fa/sms", fb::Reply{204, {}, ""});
  TwoFactorOperations ops(Ep());
  auto cfg = ops.Configuration(base::WithValue(base::Background(), KeyTwoFactorToken, std::string("a/b?c#d%")));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // The totp entry has neither "enabled" nor "configuration"; it is read as disabled with an empty
  // map, not as an error.
  EXPECT_EQ(*cfg, (std::vector<TwoFactorMethodConfig>{{"sms", true, {{"phone_no", "+371"}}}, {"totp", false, {}}}));
  EXPECT_EQ(server_.Requests()[0].path, "/v1/2fa/configuration/a%2Fb%3Fc%23d%25");
  // The logged URL shows asterisks where the token stood.
  EXPECT_NE(logs_.Text().find("url=" + server_.URL() + "/v1/2fa/configuration/****************"), std::string::npos);

  // The token is passed as an argument here, not through the context, and a 204 with no body
  // counts as success.
  ASSERT_TRUE(ops.TriggerSMS(base::Background(), "tok"));
  EXPECT_EQ(server_.Requests()[1].body, "{\"2fa_token\":\"tok\"}\n");
}

TEST_F(AuthTest, ConstructorsReplaceAMissingClientAndLogger) {
  testing::logcapture::Capture logs;
  // The address is never contacted. The single record that follows comes from the null client
  // being replaced.
  auto ep = MakeEndpoint("https://x.test", nullptr, logs.Logger());
  EXPECT_TRUE(ep.client);
  ASSERT_EQ(logs.Records().size(), 1u);
  EXPECT_EQ(logs.Records()[0].message, "fallback to default client");
}

TEST_F(AuthTest, RegistryHandsOutANewManagerPerCall) {
  auto facade = client::New(client::Configuration{.BaseAuthURL = server_.URL()},
                            client::DefaultExtensions(client_, logs_.Logger()), client_, logs_.Logger());
  auto missing = facade->GetAuthenticationManager("carrier_pigeon");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "carrier_pigeon authentication method not loaded");

  for (const char* m :
       {"email_password", "2fa", "oauth_token_fetch", "google", "azure_ad", "okta", "one_login", "jumpcloud"}) {
    EXPECT_TRUE(facade->GetAuthenticationManager(m)) << m;
  }
  // Both managers are held at once, so different addresses really mean different objects.
  auto g1 = facade->GetAuthenticationManager("google");
  auto g2 = facade->GetAuthenticationManager("google");
  EXPECT_NE(g1->get(), g2->get());
  // The identity-provider name resolves to the OAuth start manager.
  EXPECT_NE(dynamic_cast<OAuth*>(g1->get()), nullptr);

  server_.Reply("POST", "/v1/tokens", kTokens);
  auto basic = facade->GetAuthenticationManager("email_password");
  EXPECT_EQ((*basic)->Login(LoginContext(), {})->Token, "acc");
}

// The token contains "/", "..", "?" and "#", which must reach the server as one escaped segment;
// otherwise the DELETE would address another path. The dots need no escaping.
TEST_F(AuthTest, LogoutRevokesTheEscapedToken) {
  auto remote = logout::NewRemote(server_.URL(), client_, logs_.Logger());
  struct Case {
    const char* name;
    fb::Reply reply;
    std::string err;
  };
  // A code in the body makes the logout fail even with status 200, while a failure without JSON is
  // reported as status and text.
  Case cases[] = {
      {"204", fb::Reply{204, {}, ""}, ""},
      {"404 without JSON", fb::Reply{404, {}, "nope"}, "404: nope"},
      {"200 with a code", fb::Json(200, R"({"code":1006,"message":"refused"})"), "error code 1006: refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue("DELETE", "/v1/tokens/t%2F..%2Fx%3Fy%23z", c.reply);
    auto r = remote->Logout(base::Background(), "t/../x?y#z");
    EXPECT_EQ(r ? "" : r.error().Text(), c.err);
  }
  for (const auto& r : server_.Requests()) {
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.target, "/v1/tokens/t%2F..%2Fx%3Fy%23z");
    // The token to revoke is named in the path, and the request carries no other credentials.
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(logs_.Text().find("x?y"), std::string::npos);
}

}  // namespace
}  // namespace api::auth
