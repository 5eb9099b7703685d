/*
 * Tests the two-factor client with a fake backend and a real local store holding the session.
 * Fixture wires these together, and the tests vary login status, context values and replies, then
 * compare the result with the requests the server recorded. Logging in takes two steps, the status
 * in State and the session in the store, and the last test separates them on purpose. Fixtures are
 * built afresh for each case, so request counts start at zero.
 */
#include <gtest/gtest.h>

#include "api/client/user/two_factor.h"
#include "core/errors.h"
#include "store/store.h"
#include "testing/tempdir/temp_dir.h"
#include "testing/apiclient/apiclient.h"
#include "testing/fakebackend/fakebackend.h"

namespace api::client::user {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;

// The real store holds the session; the service reads it only while the State says logged in.
struct Fixture {
  // The service refers to state and *db, so svc is declared after them and is destroyed first. The
  // store must be open before the service is made, because *db is dereferenced here.
  Fixture() {
    auto opened = store::NewLocalStorage(dir.File("s.db") + std::string(store::kKeyParameter) + "k", logging::Nop());
    EXPECT_TRUE(opened);
    db = std::move(*opened);
    svc = NewTwoFactorSetupService(server.URL(), ac::ClientFor(server), state, *db, logging::Nop());
  }

  // Sets both halves of a login: the status makes the service choose the session, and the stored
  // session supplies the token.
  void LogIn() {
    state.SetLoginStatus(core::LoginStatus::kLoggedIn);
    core::Session s;
    s.Token = "session-token";
    EXPECT_TRUE(db->StoreSession(base::Background(), s));
  }

  ::testing::tempdir::TempDir dir{::testing::tempdir::TempDir::Backing::kMemory};
  std::unique_ptr<store::Local> db;
  fb::Backend server;
  core::data::State state;
  std::shared_ptr<TwoFactorSetupService> svc;
};

// Takes the key as auto so that one helper serves whatever key types the auth constants have.
base::Context With(base::Context ctx, auto key, std::string v) { return base::WithValue(ctx, key, std::move(v)); }

// Crosses the four combinations of login and set-up token with three operations, which must all
// apply the same rule for choosing credentials.
TEST(TwoFactorSetup, AuthorisationMatrix) {
  struct Case {
    const char* name;
    bool logged_in;
    bool setup_token;
    std::string err;  // empty: sent
    bool want_basic;
    bool want_setup_header;
  };
  // Each credential controls its own header, so having both sends both. Only the last row is
  // refused.
  const Case cases[] = {
      {"session only", true, false, "", true, false},
      {"session and set-up token", true, true, "", true, true},
      {"set-up token only", false, true, "", false, true},
      {"neither", false, false, "no adequate authentication method available", false, false},
  };
  for (const auto& c : cases) {
    for (const char* op : {"GenSecret sms", "GenSecret totp", "Verify totp"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + op);
      Fixture f;
      if (c.logged_in) f.LogIn();
      f.server.Reply("POST", "/v1/users/current/2fa/sms/verification", fb::Reply{204, {}, ""});
      f.server.Reply("GET", "/v1/users/current/2fa/totp/token", fb::Json(200, R"({"token":"SECRET"})"));
      f.server.Reply("POST", "/v1/users/current/2fa/totp",
                     fb::Json(200, R"({"recovery_codes":[{"code":"r1"},{"code":"r2"}]})"));
      // Phone and secret are set for every operation, though each needs at most one of them, so
      // the credentials are the only possible reason for a refusal.
      base::Context ctx = With(base::Background(), auth::TwoFactorKeyPhone, "+4712345678");
      ctx = With(ctx, auth::TwoFactorKeyToken, "SECRET");
      if (c.setup_token) ctx = With(ctx, auth::KeyTwoFactorSetupToken, "setup-tok");

      // Stays empty on success, which the comparison after the branches treats as the empty text.
      base::Error err;
      std::string op_name = op;
      if (op_name == "GenSecret sms") {
        auto r = f.svc->GenSecret(ctx, "sms");
        if (!r) {
          err = r.error();
        } else {
          EXPECT_EQ(*r, "");
        }
      } else if (op_name == "GenSecret totp") {
        auto r = f.svc->GenSecret(ctx, "totp");
        if (!r) {
          err = r.error();
        } else {
          EXPECT_EQ(*r, "SECRET");
        }
      } else {
        auto r = f.svc->Verify(ctx, "totp", "123456");
        if (!r) {
          err = r.error();
        } else {
          EXPECT_EQ(*r, (TwoFactorRecoveryCodes{"r1", "r2"}));
        }
      }
      EXPECT_EQ(err ? err.Text() : "", c.err);
      auto reqs = f.server.Requests();
      if (!c.err.empty()) {
        // Callers may test for the error value as well as its text, so both are checked. The empty
        // request list proves that the refusal came before sending.
        EXPECT_TRUE(base::Is(err, ErrNoAuthMethod));
        EXPECT_TRUE(reqs.empty());
        continue;
      }
      ASSERT_EQ(reqs.size(), 1u);
      // Without a login the expected header is the empty text, meaning that no session token was
      // sent.
      EXPECT_EQ(reqs[0].Header("Authorization"), c.want_basic ? ac::BasicFor("session-token") : "");
      EXPECT_EQ(reqs[0].HasHeader("X-2Fa-Setup-Token"), c.want_setup_header);
      if (c.want_setup_header) {
        EXPECT_EQ(reqs[0].Header("X-2Fa-Setup-Token"), "setup-tok");
      }
    }
  }
}

// Pins the exact JSON bodies for SMS and the refusals made before a request goes out.
TEST(TwoFactorSetup, BodiesAndLocalRefusals) {
  struct Case {
    const char* name;
    std::function<base::Error(TwoFactorSetupService&, const base::Context&)> call;
    std::vector<std::pair<auth::Key, std::string>> values;
    std::string err;
    // Also decides the expected request count: an empty body here means that no request may be
    // sent.
    std::string body;  // of the one request, when one is sent
  };
  // A missing secret is an error for "totp" but becomes "token":"" for "sms". An unknown method
  // gives the same error in all three operations that take one.
  const Case cases[] = {
      {"sms enrolment sends the phone",
       [](auto& s, const auto& c) {
         auto r = s.GenSecret(c, "sms");
         return r ? base::Error() : r.error();
       },
       {},
       "",
       "{\"phone_no\":\"+4799\"}\n"},
      {"sms confirmation without a secret sends an empty token",
       [](auto& s, const auto& c) {
         auto r = s.Verify(c, "sms", "4321");
         return r ? base::Error() : r.error();
       },
       {},
       "",
       "{\"token\":\"\",\"code\":\"4321\"}\n"},
      {"totp confirmation without the secret",
       [](auto& s, const auto& c) {
         auto r = s.Verify(c, "totp", "1");
         return r ? base::Error() : r.error();
       },
       {},
       "2FA token is missing",
       ""},
      {"unsupported confirmation",
       [](auto& s, const auto& c) {
         auto r = s.Verify(c, "recovery", "1");
         return r ? base::Error() : r.error();
       },
       {},
       "unsupported 2FA method requested",
       ""},
      {"unsupported enrolment",
       [](auto& s, const auto& c) {
         auto r = s.GenSecret(c, "email");
         return r ? base::Error() : r.error();
       },
       {},
       "unsupported 2FA method requested",
       ""},
      {"unsupported removal",
       [](auto& s, const auto& c) {
         auto r = s.Deactivate(c, "recovery");
         return r ? base::Error() : r.error();
       },
       {},
       "unsupported 2FA method requested",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Logged in for every case, so a refusal cannot be caused by missing credentials.
    f.LogIn();
    f.server.Reply("POST", "/v1/users/current/2fa/sms/verification", fb::Reply{204, {}, ""});
    f.server.Reply("POST", "/v1/users/current/2fa/sms", fb::Json(200, R"({"recovery_codes":[]})"));
    // The context holds a phone but no secret, which is what the two confirmation cases without a
    // secret rely on.
    auto ctx = With(base::Background(), auth::TwoFactorKeyPhone, "+4799");
    base::Error err = c.call(*f.svc, ctx);
    EXPECT_EQ(err ? err.Text() : "", c.err);
    auto reqs = f.server.Requests();
    ASSERT_EQ(reqs.size(), c.body.empty() ? 0u : 1u);
    if (!c.body.empty()) {
      EXPECT_EQ(reqs[0].body, c.body);
    }
  }
}

// The set-up token lets the credentials check pass without a login, so the call gets as far as the
// missing phone.
TEST(TwoFactorSetup, SmsEnrolmentWithoutPhone) {
  Fixture f;
  auto ctx = With(base::Background(), auth::KeyTwoFactorSetupToken, "setup");
  auto r = f.svc->GenSecret(ctx, "sms");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "phone number is not set");
  EXPECT_TRUE(f.server.Requests().empty());
}

// Removal accepts only a login, and it succeeds even if the backend answers with no body.
TEST(TwoFactorSetup, Deactivate) {
  struct Case {
    const char* name;
    bool logged_in;
    fb::Reply reply;
    std::string err;
    std::string token;
  };
  // The empty 200 yields an empty token instead of a syntax error. The refusal keeps the backend's
  // code 1029 as sent, since this client maps no codes. The last row has a usable reply
  // registered, yet must never fetch it.
  const Case cases[] = {
      {"answer with a set-up token", true, fb::Json(200, R"({"2fa_setup_token":"next"})"), "", "next"},
      {"empty success body", true, fb::Reply{200, {}, ""}, "", ""},
      {"refusal", true, fb::Json(403, R"({"code":1029,"message":"no"})"), "error code 1029: no", ""},
      {"not logged in, even with a set-up token", false, fb::Json(200, "{}"),
       "authentication token is not present or expired", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.logged_in) f.LogIn();
    f.server.Reply("DELETE", "/v1/users/current/2fa/totp", c.reply);
    // The set-up token is present in every case, so the row without a login shows that it does not
    // help.
    auto r = f.svc->Deactivate(With(base::Background(), auth::KeyTwoFactorSetupToken, "s"), "totp");
    EXPECT_EQ(r ? "" : r.error().Text(), c.err);
    if (r) {
      EXPECT_EQ(*r, c.token);
    }
    // One request even for the refused removal, so a failure is not retried.
    EXPECT_EQ(f.server.Requests().size(), c.logged_in ? 1u : 0u);
  }
}

// Listing the methods works with and without a login; only the Authorization header differs.
TEST(TwoFactorSetup, Configuration) {
  for (bool logged_in : {true, false}) {
    SCOPED_TRACE(logged_in);
    Fixture f;
    if (logged_in) f.LogIn();
    f.server.Reply(
        "GET", "/v1/users/current/2fa/configuration",
        fb::Json(200, R"([{"Method":"totp","Enabled":true,"Config":{"a":"b"}},{"method":"sms","enabled":false}])"));
    auto r = f.svc->Configuration(With(base::Background(), auth::KeyTwoFactorSetupToken, "s"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], (auth::TwoFactorMethodConfig{"totp", true, {{"a", "b"}}}));
    // This entry was sent with lower-case keys and no Config, so keys match regardless of case and
    // an absent Config leaves the map empty.
    EXPECT_EQ((*r)[1], (auth::TwoFactorMethodConfig{"sms", false, {}}));
    auto req = f.server.Requests().at(0);
    EXPECT_EQ(req.Header("Authorization"), logged_in ? ac::BasicFor("session-token") : "");
    // The context does carry a set-up token, but the listing must leave it out in both cases.
    EXPECT_FALSE(req.HasHeader("X-2Fa-Setup-Token"));
  }
}

// Covers a State that says logged in while the store has no session. The service trusts the
// status, fails on reading the session while authorising, and returns that error without sending
// anything.
TEST(TwoFactorSetup, SessionReadFailureIsReturned) {
  Fixture f;
  f.state.SetLoginStatus(core::LoginStatus::kLoggedIn);  // but nothing stored
  auto r = f.svc->GenSecret(base::Background(), "totp");
  ASSERT_FALSE(r);
  // The store's error has to come through recognisable, not replaced by ErrNoAuthMethod.
  EXPECT_TRUE(base::Is(r.error(), core::ErrNoAuthToken));
  EXPECT_TRUE(f.server.Requests().empty());
}

}  // namespace
}  // namespace api::client::user
