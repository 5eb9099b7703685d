/*
 * Checks login and logout at two levels. Tests with a LoginBed prepare the replies of a fake
 * backend, call the daemon through its IPC client and compare the login status, the stored data,
 * the requests the backend saw and the events. Tests with Direct call an AuthService in the same
 * process, on a fake clock, to reach the session table and the request's own bytes. Queued replies
 * are used in order, so the Enqueue calls follow the order of the logins. Take empties the event
 * list, which lets a test leave out earlier events.
 */
#include "rpc/auth_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ipc/settings.pb.h"
#include "rpc/errors.h"
#include "rpc/login_bed_test.h"
#include "store/sqlite.h"

namespace rpc {
namespace {

namespace fb = testing::fakebackend;
namespace ss = testing::servicestack;
using namespace testfakes;

// Walks one login from Begin to Logout and looks at each side after each step: the client's
// answer, the state, the store, the backend's requests and finally the events.
TEST(Login, EmailPasswordWrongThenRightThenLogout) {
  LoginBed b;
  ASSERT_TRUE(b.d->client);
  // A wrong password, then the right one on the same session.
  b.stack.server.Enqueue("POST", kTokensPath, fb::Json(401, R"({"code":301001,"message":"bad credentials"})"));
  b.stack.server.Enqueue("POST", kTokensPath, ss::RenewReply("acc-1", std::chrono::hours(1), std::chrono::hours(720)));

  // What an earlier account left behind must never serve this one.
  const core::Credentials earlier{.Username = "earlier", .Password = "earlier-pw"};
  // Saved under another user and set in the state as well, because the login has to clear both
  // copies.
  ASSERT_TRUE(b.stack.store->StoreUserCredentials(base::Background(), "earlier-user", earlier));
  b.stack.state.SetCredentials(earlier);

  ::BeginRequest begin;
  begin.set_organization("acme");
  auto [bst, bresp] = b.d->Unary<::BeginResponse>("/Authentication/Begin", begin);
  ASSERT_TRUE(bst.ok()) << bst.error_message();
  // The captive portal is not offered, as the kill switch is not in force here. The steps come
  // sorted by method name, e-mail before google.
  EXPECT_EQ(Steps(bresp.next()), (std::vector<std::pair<int, int>>{{::EMAIL_PASSWORD, ::SUBMIT_EMAIL_PASSWORD},
                                                                   {::GOOGLE, ::INITIATE_OAUTH}}));
  const uint32_t id = bresp.session();

  auto [wst, wresp] =
      b.Auth(id, ::EMAIL_PASSWORD, ::SUBMIT_EMAIL_PASSWORD, [](auto& r) { LoginBed::Password(r, "wrong-pass"); });
  // Compared as a number because 301001 is the backend's own code, passed on as the status code
  // and outside the gRPC enumeration.
  EXPECT_EQ(static_cast<int>(wst.error_code()), 301001);
  EXPECT_EQ(wst.error_message(), "bad credentials");

  // The same id works again: a refused password does not end the login session.
  auto [ost, oresp] =
      b.Auth(id, ::EMAIL_PASSWORD, ::SUBMIT_EMAIL_PASSWORD, [](auto& r) { LoginBed::Password(r, "right-pass"); });
  ASSERT_TRUE(ost.ok()) << ost.error_message();
  // No further steps and no details is how the client learns that the login is complete.
  EXPECT_EQ(oresp.next_size(), 0);
  EXPECT_EQ(oresp.details_case(), ::AuthenticateResponse::DETAILS_NOT_SET);
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kLoggedIn);
  auto stored = b.stack.store->GetSession(base::Background());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Token, "acc-1");
  EXPECT_EQ(stored->Organization, "acme");
  // The password is gone although it was saved for a different user than the one who logged in:
  // the clean-up is not limited to the new account.
  EXPECT_EQ(b.stack.store->GetCredentialsByUser(base::Background(), "earlier-user")->Password, "");
  // Only the old password is ruled out, which leaves room for credentials the new login may bring.
  EXPECT_NE(b.stack.state.Credentials().Password, "earlier-pw");

  auto logins = b.stack.Bodies("POST", kTokensPath);
  // One request for each attempt. Index 1 is the second, which has to carry the new password and
  // the organization given to Begin.
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_NE(logins[1].find("\"right-pass\""), std::string::npos);
  EXPECT_NE(logins[1].find("\"acme\""), std::string::npos);
  for (const auto& r : b.stack.server.Requests()) {
    // Requests to other paths are left out: the device headers are set for the login request.
    if (r.path != kTokensPath) continue;
    EXPECT_EQ(r.Header("X-Device-Identifier"), "dev-1");
    EXPECT_EQ(r.Header("X-Device-Name"), "laptop");
  }

  // The completed login removed its session; a logged-in daemon refuses a new login.
  auto [again, _] = b.Auth(id, ::EMAIL_PASSWORD, ::SUBMIT_EMAIL_PASSWORD);
  // The session is looked up before the login status is, so the answer is "invalid session" and
  // not "already logged in".
  EXPECT_EQ(again.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  auto [b2, b2resp] = b.d->Unary<::BeginResponse>("/Authentication/Begin", begin);
  EXPECT_EQ(b2.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(b2.error_message(), "already logged in");

  auto [lst, lresp] = b.d->Unary<::LogoutResponse>("/Authentication/Logout", ::LogoutRequest{});
  ASSERT_TRUE(lst.ok()) << lst.error_message();
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kNotLoggedIn);
  EXPECT_FALSE(b.stack.store->GetSession(base::Background()).has_value());
  // The revocation goes to a path that ends in the token itself; one request shows it was sent
  // exactly once.
  EXPECT_EQ(b.stack.Count("/v1/tokens/acc-1"), 1u);

  // The two refused calls in between leave no trace: Begin stops at the login status before its
  // event, and Authenticate stops at the unknown session. The last two events are those of Logout.
  EXPECT_EQ(Describe(b.events.Take()), (std::vector<std::string>{
                                           "organization_id_submitted true",
                                           "user_login false email_password",
                                           "user_login true email_password",
                                           "session_updated",
                                           "user_logged_out by_user=true",
                                       }));
}

// Takes a login through the second factor: the password brings a token and a list of steps, bad
// submissions leave the session open, and the right code completes the login.
TEST(Login, TwoFactorStepsFollowTheBackendsMethods) {
  LoginBed b;
  ASSERT_TRUE(b.d->client);
  // The password is accepted but not enough: the X-2Fa-Token header makes DetectTwoFactor answer
  // with steps. The next two replies are for the wrong and the right code.
  b.stack.server.Enqueue("POST", kTokensPath,
                         fb::Json(401, R"({"code":1040,"message":"2fa"})", {{"X-2Fa-Token", "tf-tok"}}));
  b.stack.server.Enqueue("POST", kTokensPath, fb::Json(401, R"({"code":301002,"message":"wrong code"})"));
  b.stack.server.Enqueue("POST", kTokensPath, ss::RenewReply("acc-1", std::chrono::hours(1), std::chrono::hours(720)));
  b.stack.server.Reply("GET", "/v1/2fa/configuration/tf-tok",
                       fb::Json(200, R"([{"method":"totp","enabled":true},{"method":"sms","enabled":true},
                                        {"method":"recovery","enabled":true},{"method":"email","enabled":false}])"));
  // One method enabled for the account: a second one is suggested once.
  b.stack.server.Reply("GET", kUser2FAPath, fb::Json(200, R"([{"method":"totp","enabled":true}])"));

  const uint32_t id = b.Begin();
  auto [st, resp] = b.Auth(id, ::EMAIL_PASSWORD, ::SUBMIT_EMAIL_PASSWORD, [](auto& r) { LoginBed::Password(r, "pw"); });
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Four steps from four configured methods: totp, sms and recovery are enabled and give three,
  // email is disabled and gives none, and the recovery step that is added in every case is the
  // fourth.
  EXPECT_EQ(Steps(resp.next()), (std::vector<std::pair<int, int>>{{::TWO_FACTOR, ::SUBMIT_2FA_TOTP_CODE},
                                                                  {::TWO_FACTOR, ::TRIGGER_2FA_SMS},
                                                                  {::TWO_FACTOR, ::SUBMIT_2FA_RECOVERY_CODE},
                                                                  {::TWO_FACTOR, ::SUBMIT_2FA_RECOVERY_CODE}}));
  // The password alone changes nothing in the login status.
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kNotLoggedIn);

  // Without a kind or without a code the backend is not asked.
  const size_t before = b.stack.Count(kTokensPath);
  // NO_ACTION does not say which kind of code this is, so the code "1" is refused before it is
  // sent.
  auto [nk, _1] = b.Auth(id, ::TWO_FACTOR, ::NO_ACTION, [](auto& r) { r.set_two_factor_code("1"); });
  EXPECT_EQ(nk.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(nk.error_message(), "two factor method parameter is not set");
  auto [nc, _2] = b.Auth(id, ::TWO_FACTOR, ::SUBMIT_2FA_TOTP_CODE);
  EXPECT_EQ(nc.error_message(), "two factor code parameters is not set");
  // An unchanged count proves that both refusals were made in the daemon. The queued replies are
  // therefore still there for the next two calls.
  EXPECT_EQ(b.stack.Count(kTokensPath), before);

  // Uses up the queued 301002 reply. The session survives it, which the next call depends on.
  auto [wc, _3] = b.Auth(id, ::TWO_FACTOR, ::SUBMIT_2FA_TOTP_CODE, [](auto& r) { r.set_two_factor_code("000000"); });
  EXPECT_EQ(static_cast<int>(wc.error_code()), 301002);
  auto [ok, done] = b.Auth(id, ::TWO_FACTOR, ::SUBMIT_2FA_TOTP_CODE, [](auto& r) { r.set_two_factor_code("123456"); });
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kLoggedIn);
  auto bodies = b.stack.Bodies("POST", kTokensPath);
  ASSERT_FALSE(bodies.empty());
  // The final request has to carry the token saved from the password step, the kind of code and
  // the code itself.
  EXPECT_NE(bodies.back().find("\"tf-tok\""), std::string::npos);
  EXPECT_NE(bodies.back().find("\"totp\""), std::string::npos);
  EXPECT_NE(bodies.back().find("\"123456\""), std::string::npos);
  auto user = b.stack.store->GetUserByID(base::Background(), ss::kUser);
  // The suggestion needs a stored user record to note that it was shown. Where there is one, totp
  // alone counts as one enabled method, so the answer suggests another and the record is marked;
  // without a record no suggestion is made.
  if (user) {
    EXPECT_TRUE(done.suggest_another_2fa_method());
    EXPECT_TRUE(user->AltTFAMethodShown);
  } else {
    EXPECT_FALSE(done.suggest_another_2fa_method());
  }

  // The login event names the first factor's method.
  EXPECT_EQ(Describe(b.events.Take()), (std::vector<std::string>{
                                           "organization_id_submitted true",
                                           "user_login false 2fa",
                                           "user_login false 2fa",
                                           "user_login false 2fa",
                                           "user_login true email_password",
                                       }));
}

// A recovery code takes the same road as a totp code, and a refused one can be followed by
// another.
TEST(Login, RecoveryCodeCompletesTheSecondFactor) {
  LoginBed b;
  ASSERT_TRUE(b.d->client);
  b.stack.server.Enqueue("POST", kTokensPath,
                         fb::Json(401, R"({"code":1040,"message":"2fa"})", {{"X-2Fa-Token", "tf-rec"}}));
  b.stack.server.Enqueue("POST", kTokensPath, fb::Json(401, R"({"code":301003,"message":"recovery code used"})"));
  b.stack.server.Enqueue("POST", kTokensPath, ss::RenewReply("acc-1", std::chrono::hours(1), std::chrono::hours(720)));
  // Recovery is missing from this configuration on purpose: the step expected below comes from
  // DetectTwoFactor, which adds it in every case.
  b.stack.server.Reply("GET", "/v1/2fa/configuration/tf-rec", fb::Json(200, R"([{"method":"totp","enabled":true}])"));
  const uint32_t id = b.Begin();
  auto [st, resp] = b.Auth(id, ::EMAIL_PASSWORD, ::SUBMIT_EMAIL_PASSWORD, [](auto& r) { LoginBed::Password(r, "pw"); });
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(Steps(resp.next()), (std::vector<std::pair<int, int>>{{::TWO_FACTOR, ::SUBMIT_2FA_TOTP_CODE},
                                                                  {::TWO_FACTOR, ::SUBMIT_2FA_RECOVERY_CODE}}));
  // A spent code is the backend's refusal; the session stays for another code.
  auto [used, _] =
      b.Auth(id, ::TWO_FACTOR, ::SUBMIT_2FA_RECOVERY_CODE, [](auto& r) { r.set_two_factor_code("rc-spent"); });
  EXPECT_EQ(static_cast<int>(used.error_code()), 301003);
  EXPECT_EQ(used.error_message(), "recovery code used");
  auto [ok, done] =
      b.Auth(id, ::TWO_FACTOR, ::SUBMIT_2FA_RECOVERY_CODE, [](auto& r) { r.set_two_factor_code("rc-1111"); });
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kLoggedIn);
  auto bodies = b.stack.Bodies("POST", kTokensPath);
  // The password, the spent code and the good code make three requests. Only the last one is
  // searched below.
  ASSERT_EQ(bodies.size(), 3u);
  // The kind of code, the code and the token of the password step have to travel together.
  for (const char* want : {"\"recovery\"", "\"rc-1111\"", "\"tf-rec\""}) {
    EXPECT_NE(bodies.back().find(want), std::string::npos) << want << " in " << bodies.back();
  }
  EXPECT_EQ(Describe(b.events.Take()), (std::vector<std::string>{
                                           "organization_id_submitted true",
                                           "user_login false 2fa",
                                           "user_login true email_password",
                                       }));
}

// Triggering an SMS is a step that can be repeated: it keeps the session open and answers with the
// step that submits the code.
TEST(Login, SmsCanBeTriggeredAgainBeforeTheCode) {
  LoginBed b;
  ASSERT_TRUE(b.d->client);
  b.stack.server.Enqueue("POST", kTokensPath,
                         fb::Json(401, R"({"code":1040,"message":"2fa"})", {{"X-2Fa-Token", "tf-sms"}}));
  b.stack.server.Enqueue("POST", kTokensPath, ss::RenewReply("acc-1", std::chrono::hours(1), std::chrono::hours(720)));
  b.stack.server.Reply("GET", "/v1/2fa/configuration/tf-sms", fb::Json(200, R"([{"method":"sms","enabled":true}])"));
  // The trigger has a path of its own, so it does not use up the replies queued for the token
  // path.
  b.stack.server.Reply("POST", "/v1/2fa/sms", fb::Json(200, "{}"));
  const uint32_t id = b.Begin();
  auto [st, resp] = b.Auth(id, ::EMAIL_PASSWORD, ::SUBMIT_EMAIL_PASSWORD, [](auto& r) { LoginBed::Password(r, "pw"); });
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(Steps(resp.next()), (std::vector<std::pair<int, int>>{{::TWO_FACTOR, ::TRIGGER_2FA_SMS},
                                                                  {::TWO_FACTOR, ::SUBMIT_2FA_RECOVERY_CODE}}));
  // Both rounds have to give the same answer, the second included, as a user who got no message
  // asks again.
  for (int i = 0; i < 2; ++i) {
    auto [tst, tresp] = b.Auth(id, ::TWO_FACTOR, ::TRIGGER_2FA_SMS);
    ASSERT_TRUE(tst.ok()) << tst.error_message();
    EXPECT_EQ(Steps(tresp.next()), (std::vector<std::pair<int, int>>{{::TWO_FACTOR, ::SUBMIT_2FA_SMS_CODE}}));
  }
  // Each trigger reaches the backend; the second is not answered from the first.
  EXPECT_EQ(b.stack.Count("/v1/2fa/sms"), 2u);
  auto [cst, _] = b.Auth(id, ::TWO_FACTOR, ::SUBMIT_2FA_SMS_CODE, [](auto& r) { r.set_two_factor_code("4242"); });
  ASSERT_TRUE(cst.ok()) << cst.error_message();
  // The last token request is the code submission, which has to name sms as its kind.
  auto bodies = b.stack.Bodies("POST", kTokensPath);
  EXPECT_NE(bodies.back().find("\"sms\""), std::string::npos);
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kLoggedIn);
}

// Covers what Begin does when the method lookup fails or gives nothing usable. What decides is
// whether the backend answered with an error of its own and whether the kill switch is in force.
TEST(Login, BeginBehindTheKillSwitchOffersTheCaptivePortal) {
  const struct {
    std::string name;
    bool enforced;
    // The answer to the method lookup. A bare 502 has no backend error code and counts as
    // unreachable, while the 404 with code 1010 is a refusal by the backend.
    fb::Reply methods;
    // The expected status code: 0 for success, 13 for gRPC's INTERNAL, or the backend's own
    // number.
    int code;
    std::vector<std::pair<int, int>> steps;
    // In the first case both events are expected, in this order: the lookup fails and is reported,
    // then Begin goes on with the captive portal and reports success.
    std::vector<std::string> events;
  } cases[] = {
      {"backend unreachable, kill switch in force",
       true,
       fb::Reply{.status = 502},
       0,
       {{::CAPTIVE_PORTAL, ::CAPTIVE_PORTAL_LOGIN}},
       {"organization_id_submitted false", "organization_id_submitted true"}},
      {"backend unreachable, no kill switch",
       false,
       fb::Reply{.status = 502},
       13,
       {},
       {"organization_id_submitted false"}},
      {"backend refuses, kill switch in force",
       true,
       fb::Json(404, R"({"code":1010,"message":"no such org"})"),
       1010,
       {},
       {"organization_id_submitted false"}},
      {"no supported method",
       false,
       fb::Json(200, R"([{"method":"saml"}])"),
       0,
       {},
       {"organization_id_submitted true"}},
  };
  for (const auto& c : cases) {
    // A new daemon for each case, so that events and sessions of one cannot show up in the next.
    LoginBed b;
    ASSERT_TRUE(b.d->client);
    b.stack.server.Reply("GET", kMethodsPath, c.methods);
    b.d->killswitch->activated = c.enforced;
    ::BeginRequest req;
    req.set_organization("acme");
    auto [st, resp] = b.d->Unary<::BeginResponse>("/Authentication/Begin", req);
    EXPECT_EQ(static_cast<int>(st.error_code()), c.code) << c.name << ": " << st.error_message();
    // For saml the call succeeds with an empty list, because the method is not in the daemon's
    // table.
    EXPECT_EQ(Steps(resp.next()), c.steps) << c.name;
    EXPECT_EQ(Describe(b.events.Take()), c.events) << c.name;
  }
}

// An account that has yet to set up its second factor gets a setup token, and the login session is
// closed with that answer.
TEST(Login, SetupTokenEndsTheSession) {
  LoginBed b;
  ASSERT_TRUE(b.d->client);
  // The header decides here: X-2Fa-Setup-Token leads to set-up, where X-2Fa-Token would lead to a
  // code.
  b.stack.server.Enqueue("POST", kTokensPath,
                         fb::Json(401, R"({"code":1042,"message":"setup"})", {{"X-2Fa-Setup-Token", "setup-1"}}));
  const uint32_t id = b.Begin();
  auto [st, resp] = b.Auth(id, ::EMAIL_PASSWORD, ::SUBMIT_EMAIL_PASSWORD, [](auto& r) { LoginBed::Password(r, "pw"); });
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(Steps(resp.next()), (std::vector<std::pair<int, int>>{{::TWO_FACTOR, ::SETUP_2FA}}));
  EXPECT_EQ(resp.two_factor_setup_code(), "setup-1");
  auto [again, _] = b.Auth(id, ::EMAIL_PASSWORD, ::SUBMIT_EMAIL_PASSWORD);
  // A second attempt needs a new Begin, even with the right password.
  EXPECT_EQ(again.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(again.error_message(), "invalid session");
}

// Lists requests that are refused in the daemon itself, each with its status code, its message and
// whether a failed login is reported.
TEST(Login, RefusalsBeforeAnyBackendCall) {
  LoginBed b;
  ASSERT_TRUE(b.d->client);
  const uint32_t id = b.Begin();
  // Drops the event of Begin, so that the first case starts with an empty list.
  b.events.Take();
  const struct {
    std::string name;
    // Begin has been called once, so id + 1 belongs to no session.
    uint32_t session;
    ::Method method;
    ::Action action;
    // gRPC numbers: 16 is UNAUTHENTICATED, 13 INTERNAL and 9 FAILED_PRECONDITION.
    int code;
    std::string message;
    // Empty for the first three cases, which fail before a handler is chosen. The others name a
    // known method, reach Dispatch and are reported as failed logins.
    std::vector<std::string> events;
  } cases[] = {
      {"no Begin", id + 1, ::EMAIL_PASSWORD, ::SUBMIT_EMAIL_PASSWORD, 16, "invalid session", {}},
      {"unset step", id, ::NO_METHOD, ::NO_ACTION, 13, "unknown or unsupported method", {}},
      {"unknown method number", id, static_cast<::Method>(42), ::NO_ACTION, 13, "unknown or unsupported method", {}},
      {"e-mail with another action",
       id,
       ::EMAIL_PASSWORD,
       ::WAIT_OAUTH,
       9,
       "bad action",
       {"user_login false email_password"}},
      {"second factor never asked for",
       id,
       ::TWO_FACTOR,
       ::SUBMIT_2FA_TOTP_CODE,
       13,
       "2FA token missing",
       {"user_login false 2fa"}},
      {"agree without a question",
       id,
       ::GOOGLE,
       ::AGREE_TO_TERMS_OF_SERVICE,
       9,
       "bad action",
       {"user_login false google"}},
      {"wait without a start", id, ::OKTA, ::WAIT_OAUTH, 13, "oauth verifier missing", {"user_login false okta"}},
  };
  for (const auto& c : cases) {
    auto [st, _] = b.Auth(c.session, c.method, c.action);
    EXPECT_EQ(static_cast<int>(st.error_code()), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.message) << c.name;
    EXPECT_EQ(Describe(b.events.Take()), c.events) << c.name;
  }
  // The count covers all the cases together: not one of them sent a login.
  EXPECT_EQ(b.stack.Count(kTokensPath), 0u);
}

// Runs Logout against different starting states and backend answers. The point of no return is the
// revocation: before it a failure leaves the login in place, after it the local side is cleared.
TEST(Logout, LocalStepsAndTheirFailures) {
  const struct {
    std::string name;
    bool logged_in;
    core::VPNStatus vpn;
    fb::Reply revoke;
    int code;
    // Whether the status afterwards is anything but logged in, so it is also true for the case
    // that never logged in.
    bool logged_out;
    // How often the connector was told to disconnect: once when the VPN was connected, otherwise
    // not at all.
    int severed;
  } cases[] = {
      {"not logged in", false, core::VPNStatus::kNotConnected, fb::Reply{.status = 204}, 0, true, 0},
      {"connected: disconnect first", true, core::VPNStatus::kConnected, fb::Reply{.status = 204}, 0, true, 1},
      {"token already gone", true, core::VPNStatus::kNotConnected,
       fb::Json(400, R"({"code":1006,"message":"no such token"})"), 0, true, 0},
      {"backend refuses", true, core::VPNStatus::kNotConnected, fb::Json(500, R"({"code":5,"message":"down"})"), 13,
       false, 0},
  };
  for (const auto& c : cases) {
    LoginBed b;
    ASSERT_TRUE(b.d->client);
    b.stack.server.Reply("DELETE", "/v1/tokens/acc-token", c.revoke);
    const core::Credentials creds{.Username = "u", .Password = "p"};
    if (c.logged_in) {
      // The session and the credentials are set up directly, without a login, so no backend reply
      // for one is needed.
      b.stack.LogIn(b.stack.SessionExpiringIn(std::chrono::hours(1)));
      ASSERT_TRUE(b.stack.store->StoreUserCredentials(base::Background(), ss::kUser, creds));
      b.stack.state.SetCredentials(creds);
    }
    b.stack.state.SetVPNStatus(c.vpn);
    // Leaves only the events of Logout itself for the comparison at the end.
    b.events.Take();
    auto [st, _] = b.d->Unary<::LogoutResponse>("/Authentication/Logout", ::LogoutRequest{});
    // The service credentials are the session's: they go with it, stored and in memory.
    const std::string kept = c.logged_in && !c.logged_out ? "p" : "";
    EXPECT_EQ(b.stack.store->GetCredentialsByUser(base::Background(), ss::kUser)->Password, kept) << c.name;
    EXPECT_EQ(b.stack.state.Credentials().Password, kept) << c.name;
    EXPECT_EQ(static_cast<int>(st.error_code()), c.code) << c.name << ": " << st.error_message();
    EXPECT_EQ(b.stack.state.LoginStatus() != core::LoginStatus::kLoggedIn, c.logged_out) << c.name;
    EXPECT_EQ(b.d->connector->severed.load(), c.severed) << c.name;
    // A session remains only where there was one and the logout failed.
    EXPECT_EQ(b.stack.store->GetSession(base::Background()).has_value(), !c.logged_out && c.logged_in) << c.name;
    // Stays empty for a failed logout and for one without a login, as neither ends a session.
    std::vector<std::string> want;
    if (c.logged_in && c.logged_out) want = {"session_updated", "user_logged_out by_user=true"};
    EXPECT_EQ(Describe(b.events.Take()), want) << c.name;
    if (!c.logged_in) {
      // Without a login there is no token to revoke, so the backend must not be called.
      EXPECT_EQ(b.stack.Count("/v1/tokens/acc-token"), 0u) << c.name;
    }
  }
}

// Makes the stack's store refuse to delete the stored session, as a full disk does.
void RefuseSessionDeletes(LoginBed& b) {
  // A second connection to the database file the daemon uses. The trigger is part of the
  // database's schema, so it applies to the daemon's connection too.
  auto conn = store::Connection::Open(b.stack.dir.File("stack.db"), std::string("k"));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  // RAISE(ABORT) makes the DELETE statement fail and undoes its changes. The trigger fires once
  // for each row to be deleted, so it takes effect only when a session is stored.
  ASSERT_TRUE((*conn)->Exec(
      "CREATE TRIGGER full BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
}

// Once the backend has revoked the token the logout is finished locally even when the store
// cannot delete the session: the client is told it is logged out, and the daemon says so too.
TEST(Logout, RevokedTokenEndsTheLoginAlthoughTheStoreFails) {
  // The backend and the login are in order here; the store is the only part that fails.
  LoginBed b;
  ASSERT_TRUE(b.d->client);
  b.stack.server.Reply("DELETE", "/v1/tokens/acc-token", fb::Reply{.status = 204});
  b.stack.LogIn(b.stack.SessionExpiringIn(std::chrono::hours(1)));
  // Set after the login, so that the trigger cannot disturb storing the session.
  RefuseSessionDeletes(b);
  b.events.Take();
  auto [st, _] = b.d->Unary<::LogoutResponse>("/Authentication/Logout", ::LogoutRequest{});
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kNotLoggedIn);
  EXPECT_EQ(b.stack.Count("/v1/tokens/acc-token"), 1u);
  // The same events as for a logout without trouble: listeners are not told about the store.
  EXPECT_EQ(Describe(b.events.Take()), (std::vector<std::string>{"session_updated", "user_logged_out by_user=true"}));
  // Admission agrees: a call for logged-in users is refused.
  auto [gst, gresp] = b.d->Unary<::SettingsGetResponse>("/Settings/Get", ::SettingsGetRequest{});
  EXPECT_EQ(gst.error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

// A login whose account read fails after its session was stored is taken back whole: the client
// is told "could not log in" and the daemon is not logged in, holds no session, and the issued
// token is revoked.
TEST(Login, FailureAfterTheSessionWasStoredIsUndone) {
  LoginBed b;
  ASSERT_TRUE(b.d->client);
  b.stack.server.Enqueue("POST", kTokensPath, ss::RenewReply("acc-1", std::chrono::hours(1), std::chrono::hours(720)));
  // The login itself is granted by the reply above. This failure comes from the account read that
  // follows once the session is stored.
  b.stack.server.Reply("GET", ss::kUserPath, fb::Json(500, R"({"code":5,"message":"user service down"})"));
  b.stack.server.Reply("DELETE", "/v1/tokens/acc-1", fb::Reply{.status = 204});
  ::BeginRequest begin;
  begin.set_organization("acme");
  auto [bst, bresp] = b.d->Unary<::BeginResponse>("/Authentication/Begin", begin);
  ASSERT_TRUE(bst.ok()) << bst.error_message();
  auto [st, resp] = b.Auth(bresp.session(), ::EMAIL_PASSWORD, ::SUBMIT_EMAIL_PASSWORD,
                           [](auto& r) { LoginBed::Password(r, "right-pass"); });
  EXPECT_FALSE(st.ok());
  // The three checks match what UndoLogin does: reset the status, delete the session and revoke
  // the token, once.
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kNotLoggedIn);
  EXPECT_FALSE(b.stack.store->GetSession(base::Background()).has_value());
  EXPECT_EQ(b.stack.Count("/v1/tokens/acc-1"), 1u);
  // A new login may begin: the daemon does not count itself logged in.
  auto [again, _] = b.d->Unary<::BeginResponse>("/Authentication/Begin", begin);
  EXPECT_TRUE(again.ok()) << again.error_message();
}

// In-process fakes for the checks that need no backend.
class StaticMethods final : public api::auth::LoginMethods {
 public:
  base::Result<std::vector<api::auth::Method>> Get(const base::Context&, const std::string&) override {
    return std::vector<api::auth::Method>{"email_password"};
  }
};

// A login manager that keeps what it read of the password and refuses the login.
class PasswordReader final : public api::auth::Manager {
 public:
  // Reads the password as a login manager does, from the context. The first test is for a context
  // without the key, the second for a null pointer in it. The text is copied because the locked
  // buffer does not outlive the call.
  base::Result<api::auth::LoginResponse> Login(const base::Context& ctx, const api::auth::LoginRequest&) override {
    auto pw = ctx.Value<api::auth::Password>(api::auth::BasicKeyPassword);
    if (pw && *pw) seen = std::string((*pw)->View());
    return base::Fail(base::NewError("refused"));
  }
  std::string seen;
};

// Hands out the same manager for each method name and keeps a reference to it, so that a test can
// look at what the manager saw.
class OneManagerClient final : public api::client::Client {
 public:
  base::Result<api::auth::ManagerPtr> GetAuthenticationManager(const api::auth::Method&) const override {
    return manager;
  }
  std::shared_ptr<api::client::server::Manager> GetServerManager() const override { return nullptr; }
  std::shared_ptr<PasswordReader> manager = std::make_shared<PasswordReader>();
};

// An AuthService without a server around it. Only the login methods, the client, the state and the
// clock are supplied; with no event bus its events are dropped.
struct Direct {
  Direct() {
    login.Methods = std::make_shared<StaticMethods>();
    login.Client = client;
    login.MaxLoginSessions = 64;
    login.LoginSessionTTL = std::chrono::minutes(10);
    // The service gets a copy of login, so a later change to the member has no effect until a test
    // builds the service again.
    service = std::make_unique<AuthService>(AuthService::Deps{.Login = login, .DataState = state, .Clock = &clock});
  }
  Call MakeCall() { return Call{.ctx = base::Background(), .serving = base::Background(), .logger = logging::Nop()}; }
  uint32_t Begin() {
    ::BeginRequest req;
    ::BeginResponse resp;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns the session number.
    EXPECT_TRUE(service->Begin(MakeCall(), req, resp).has_value());
    return resp.session();
  }

  fakeclock::FakeClock clock;
  std::shared_ptr<core::data::State> state = std::make_shared<core::data::State>();
  std::shared_ptr<OneManagerClient> client = std::make_shared<OneManagerClient>();
  LoginDeps login;
  // Declared last and therefore destroyed first, while the clock it points to still exists.
  std::unique_ptr<AuthService> service;
};

// Sessions that nobody finishes must not pile up: at the cap each new one pushes out the oldest.
TEST(LoginSessionTable, AbandonedBeginsStayAtTheCapOldestFirstOut) {
  Direct d;
  d.login.MaxLoginSessions = 1024;
  // Built again because the cap is read when the service is constructed.
  d.service =
      std::make_unique<AuthService>(AuthService::Deps{.Login = d.login, .DataState = d.state, .Clock = &d.clock});
  std::vector<uint32_t> ids;
  for (int i = 0; i < 10000; ++i) ids.push_back(d.Begin());
  EXPECT_EQ(d.service->Sessions().Size(), 1024u);
  // Numbers are drawn at random and only the live ones are kept apart, so an old number may come
  // again later; the live ones never clash.
  const std::vector<uint32_t> live(ids.end() - 1024, ids.end());
  EXPECT_EQ(std::set<uint32_t>(live.begin(), live.end()).size(), live.size());
  // Index 8975, the last session to be pushed out.
  const uint32_t evicted = ids[10000 - 1024 - 1];
  // Its number may have been drawn again for a live session. Exists would then rightly be true, so
  // the check is left out in that case.
  if (std::find(live.begin(), live.end(), evicted) == live.end()) {
    EXPECT_FALSE(d.service->Sessions().Exists(evicted));
  }
  // Index 8976, the oldest session still kept, pins the cap from the other side: one eviction too
  // many would fail here.
  EXPECT_TRUE(d.service->Sessions().Exists(ids[10000 - 1024]));
  EXPECT_TRUE(d.service->Sessions().Exists(ids.back()));
}

// The time to live is ten minutes and runs from each session's own Begin.
TEST(LoginSessionTable, SessionsExpireAfterTheirTimeToLive) {
  Direct d;
  const uint32_t old_one = d.Begin();
  d.clock.Advance(std::chrono::minutes(6));
  const uint32_t young = d.Begin();
  // Minute 10: the first session is exactly ten minutes old, which already counts as expired, and
  // the second is four.
  d.clock.Advance(std::chrono::minutes(4));
  EXPECT_FALSE(d.service->Sessions().Exists(old_one));
  EXPECT_TRUE(d.service->Sessions().Exists(young));
  ::AuthenticateRequest req;
  req.set_session(old_one);
  req.mutable_step()->set_method(::EMAIL_PASSWORD);
  req.mutable_step()->set_action(::SUBMIT_EMAIL_PASSWORD);
  ::AuthenticateResponse resp;
  // Authenticate has to agree with the table and refuse the expired session before it looks at the
  // step.
  auto r = d.service->Authenticate(d.MakeCall(), req, resp);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ToWire(r.error()).message, "invalid session");
  // Minute 16: the second session reaches ten minutes too, and Size no longer counts either of
  // them.
  d.clock.Advance(std::chrono::minutes(6));
  EXPECT_EQ(d.service->Sessions().Size(), 0u);
}

// Calls the service directly because the test has to read the request message again after the
// call, which a client of the daemon cannot do.
TEST(Login, PasswordBytesAreWipedInTheRequest) {
  Direct d;
  const uint32_t id = d.Begin();
  const std::string canary = "canary-Pa55word";
  // A refused login and a call refused before any login both leave zeros behind.
  for (uint32_t session : {id, id + 1}) {
    ::AuthenticateRequest req;
    req.set_session(session);
    req.mutable_step()->set_method(::EMAIL_PASSWORD);
    req.mutable_step()->set_action(::SUBMIT_EMAIL_PASSWORD);
    req.mutable_email_password()->set_email("ann@acme.test");
    req.mutable_email_password()->set_password(canary);
    ::AuthenticateResponse resp;
    EXPECT_FALSE(d.service->Authenticate(d.MakeCall(), req, resp).has_value());
    // The string keeps its length: the 15 bytes of the canary become 15 zero bytes and not an
    // empty string.
    EXPECT_EQ(req.email_password().password(), std::string(canary.size(), '\0')) << session;
  }
  // Shows that the wipe came after the copy: the manager read the real password. Only the first
  // round gets that far, as the second names a session that does not exist.
  EXPECT_EQ(d.client->manager->seen, canary);
}

}  // namespace
}  // namespace rpc
