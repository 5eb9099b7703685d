/*
 * Drives the login, two-factor and small services through real RPC calls against a test daemon
 * whose backend, clock, kill switch and posture check are fakes. A test usually scripts the
 * backend's replies, makes the calls, then checks the response together with the requests sent,
 * the login state or the published events. Blocking calls run in std::async while the test body
 * releases, cancels or times them out. Time moves only when a test advances the clock, so a test
 * must wait for a deadline to be armed before it advances past it.
 */
#include "rpc/twofactor_service.h"

#include <gtest/gtest.h>

#include <future>

#include "appversioning/appversioning.h"
#include "testing/fakeappversioning/app_versioning.h"
#include "ipc/authentication.grpc.pb.h"
#include "killswitch/interface.h"
#include "rpc/auth_service.h"
#include "rpc/errors.h"
#include "rpc/login_bed_test.h"

namespace rpc {
namespace {

using namespace testfakes;

// INITIATE_OAUTH, then WAIT_OAUTH released by a deep link from another connection.
std::pair<grpc::Status, ::AuthenticateResponse> OAuthLogin(LoginBed& b, uint32_t id) {
  // The first step returns the redirect link and names WAIT_OAUTH as the only way on. The
  // expectations here are non-fatal because the function has to return a value.
  auto [ist, iresp] = b.Auth(id, ::GOOGLE, ::INITIATE_OAUTH);
  EXPECT_TRUE(ist.ok()) << ist.error_message();
  EXPECT_EQ(Steps(iresp.next()), (std::vector<std::pair<int, int>>{{::GOOGLE, ::WAIT_OAUTH}}));
  EXPECT_EQ(iresp.oauth_redirect_link(), "https://idp.test/authorize");
  // WAIT_OAUTH blocks until a token arrives, so it needs its own thread while this one sends the
  // deep link. The references it captures stay valid because the function returns only after
  // get().
  auto waiting = std::async(std::launch::async, [&] { return b.Auth(id, ::GOOGLE, ::WAIT_OAUTH); });
  // The deep link waits (on the stopped clock) until the login waits too.
  ::DeepLinkCallbackRequest link;
  link.set_exchange_token("xchg-1");
  auto [lst, _] = b.d->Unary<::DeepLinkCallbackResponse>("/Authentication/DeepLinkCallback", link);
  EXPECT_TRUE(lst.ok()) << lst.error_message();
  return waiting.get();
}

// Login and logout events only.
struct Bed : LoginBed {
  // Limiting the subscription to these two events lets tests compare the whole list of events
  // exactly.
  Bed() : LoginBed({event::kUserLogin, event::kUserLoggedOut}) {}
};

void IdentityProvider(Bed& b, bool provisioned) {
  // Scripts the three backend answers that an OAuth login uses: the redirect link, the token
  // exchange and the user.
  b.stack.server.Reply("POST", "/v2/oauth", fb::Json(200, R"({"redirect_url":"https://idp.test/authorize"})"));
  b.stack.server.Reply("POST", "/v2/oauth/exchange",
                       ss::RenewReply("acc-1", std::chrono::hours(1), std::chrono::hours(720)));
  // The two variants differ only in show_tos, which decides whether the login stops at the terms
  // or completes at once.
  b.stack.server.Reply("GET", ss::kUserPath,
                       ss::Hour(provisioned ? R"({"identifier": "user-1", "name": "Ann", "show_tos": true})"
                                            : R"({"identifier": "user-1", "name": "Ann"})"));
}

TEST(OAuthLogin, DeepLinkReleasesTheWaitThenTermsAreAgreed) {
  Bed b;
  ASSERT_TRUE(b.d->client);
  IdentityProvider(b, true);
  const uint32_t id = b.Begin();
  auto [wst, wresp] = OAuthLogin(b, id);
  ASSERT_TRUE(wst.ok()) << wst.error_message();
  // The exchange has succeeded, but the login isn't complete: the answer offers two steps and the
  // state stays logged out until the terms are accepted.
  EXPECT_EQ(Steps(wresp.next()), (std::vector<std::pair<int, int>>{{::GOOGLE, ::AGREE_TO_TERMS_OF_SERVICE},
                                                                   {::GOOGLE, ::DECLINE_TO_TERMS_OF_SERVICE}}));
  auto exchange = b.stack.Bodies("POST", "/v2/oauth/exchange");
  ASSERT_EQ(exchange.size(), 1u);
  // The exchange must carry both the token from the deep link and a verifier field. Quoting the
  // strings makes the search match whole JSON strings.
  EXPECT_NE(exchange[0].find("\"xchg-1\""), std::string::npos);
  EXPECT_NE(exchange[0].find("\"verifier\""), std::string::npos);
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kNotLoggedIn);

  auto [ast, aresp] = b.Auth(id, ::GOOGLE, ::AGREE_TO_TERMS_OF_SERVICE);
  ASSERT_TRUE(ast.ok()) << ast.error_message();
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kLoggedIn);
  auto user = b.stack.store->GetUserByID(base::Background(), "user-1");
  ASSERT_TRUE(user.has_value());
  EXPECT_TRUE(user->TermsOfServiceAccepted);
  // One event for the whole login: the wait that stopped at the terms published none.
  EXPECT_EQ(Describe(b.events.Take()), (std::vector<std::string>{"user_login true google"}));
}

TEST(OAuthLogin, DecliningTheTermsEndsTheSession) {
  Bed b;
  ASSERT_TRUE(b.d->client);
  IdentityProvider(b, true);
  const uint32_t id = b.Begin();
  auto [wst, _] = OAuthLogin(b, id);
  ASSERT_TRUE(wst.ok()) << wst.error_message();
  // Declining fails the step itself with ABORTED and ends the session. Agreeing afterwards with
  // the same id is therefore UNAUTHENTICATED and can't revive the login.
  auto [dst, _2] = b.Auth(id, ::GOOGLE, ::DECLINE_TO_TERMS_OF_SERVICE);
  EXPECT_EQ(dst.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(dst.error_message(), "Terms of Service must be accepted to use SkyFarrow");
  auto [again, _3] = b.Auth(id, ::GOOGLE, ::AGREE_TO_TERMS_OF_SERVICE);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kNotLoggedIn);
  // The refusal on the deleted session comes before the step's method is read: no event.
  EXPECT_EQ(Describe(b.events.Take()), (std::vector<std::string>{"user_login false google"}));
}

TEST(OAuthLogin, UnprovisionedUserIsNeverAskedTheTerms) {
  Bed b;
  ASSERT_TRUE(b.d->client);
  IdentityProvider(b, false);
  auto [wst, wresp] = OAuthLogin(b, b.Begin());
  ASSERT_TRUE(wst.ok()) << wst.error_message();
  // An empty list of next steps means that the login is finished, which the state then confirms.
  EXPECT_EQ(wresp.next_size(), 0);
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kLoggedIn);
}

TEST(DeepLink, NobodyWaitingFailsAfterFiveSeconds) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  // The callback blocks while no login waits for its token, so it runs on another thread and this
  // one is free to move the clock.
  auto call = std::async(std::launch::async, [&] {
    ::DeepLinkCallbackRequest link;
    link.set_exchange_token("lost");
    return d.Unary<::DeepLinkCallbackResponse>("/Authentication/DeepLinkCallback", link).first;
  });
  // Waits until the callback has a timer on the clock. Advancing earlier would move time before
  // the deadline was set, and the call would then never end.
  ASSERT_TRUE(d.clock.BlockUntil(1));
  d.clock.Advance(std::chrono::seconds(5));
  grpc::Status st = call.get();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(st.error_message(), "DeadlineExceeded");
}

TEST(CaptivePortal, OfferedBehindTheKillSwitchAndLeavesTheLoginOpen) {
  Bed b;
  ASSERT_TRUE(b.d->client);
  // Must be set before Begin, because the steps offered there depend on it.
  b.d->killswitch->activated = true;
  const uint32_t id = b.Begin();
  EXPECT_EQ(Steps(b.last_begin.next()), (std::vector<std::pair<int, int>>{{::EMAIL_PASSWORD, ::SUBMIT_EMAIL_PASSWORD},
                                                                          {::GOOGLE, ::INITIATE_OAUTH},
                                                                          {::CAPTIVE_PORTAL, ::CAPTIVE_PORTAL_LOGIN}}));
  auto [st, resp] = b.Auth(id, ::CAPTIVE_PORTAL, ::CAPTIVE_PORTAL_LOGIN);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // Success with no next step and no login: the portal step opens the window and leaves the
  // session usable, which the second attempt on the same id relies on.
  EXPECT_EQ(resp.next_size(), 0);
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kNotLoggedIn);

  // The window is open now: the kill switch refuses a second visit and the step fails with its text.
  b.d->killswitch->Fail("PortalVisitStart", killswitch::ErrPortalVisitInProgress);
  auto [again, _] = b.Auth(id, ::CAPTIVE_PORTAL, ::CAPTIVE_PORTAL_LOGIN);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(again.error_message(), "portal visit already in progress");
  // The refused visit counts too, which shows that the second step reached the kill switch and
  // wasn't stopped earlier.
  EXPECT_EQ(b.d->killswitch->Calls("PortalVisitStart"), 2);
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kNotLoggedIn);
}

// Starts an identity-provider login and leaves its WAIT_OAUTH waiting on the stopped clock.
struct PendingWait {
  // The caller supplies the context so that it can cancel the call later. The bed and the context
  // are captured by reference and must outlive this object.
  PendingWait(Bed& b, grpc::ClientContext& ctx) : b(b) {
    IdentityProvider(b, false);
    id = b.Begin();
    auto [ist, _] = b.Auth(id, ::GOOGLE, ::INITIATE_OAUTH);
    EXPECT_TRUE(ist.ok()) << ist.error_message();
    // Other timers may already be pending, so the count before the call is the baseline. One more
    // than that means that this wait has armed its deadline.
    pending = b.stack.clock.Pending();
    // The id is copied into the lambda, so the thread doesn't read this object's member.
    call = std::async(std::launch::async, [&b, &ctx, id = id] {
      ::AuthenticateRequest req;
      req.set_session(id);
      req.mutable_step()->set_method(::GOOGLE);
      req.mutable_step()->set_action(::WAIT_OAUTH);
      ::AuthenticateResponse resp;
      // Uses a stub directly so that the call runs on the given context, which is what makes
      // TryCancel possible.
      auto stub = ::Authentication::NewStub(b.d->client->conn());
      return stub->Authenticate(&ctx, req, &resp);
    });
    EXPECT_TRUE(b.stack.clock.BlockUntil(pending + 1)) << "the wait never armed its deadline";
  }
  Bed& b;
  uint32_t id = 0;
  size_t pending = 0;
  // A future from std::async blocks in its destructor until the call returns, so a test has to end
  // the wait by timeout, cancellation or token.
  std::future<grpc::Status> call;
};

TEST(OAuthLogin, WaitEndsAfterThreeHundredSeconds) {
  Bed b;
  ASSERT_TRUE(b.d->client);
  grpc::ClientContext ctx;
  PendingWait w(b, ctx);
  // Checks both sides of the limit: at 299 seconds the call is still running, and one more second
  // ends it. A zero wait_for only looks at the state without waiting.
  b.stack.clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(w.call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  b.stack.clock.Advance(std::chrono::seconds(1));
  grpc::Status st = w.call.get();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(st.error_message(), "DeadlineExceeded");
  // No token arrived, so nothing may have been exchanged at the backend.
  EXPECT_EQ(b.stack.Count("/v2/oauth/exchange"), 0u);
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kNotLoggedIn);
}

TEST(OAuthLogin, CancelledWaitLeavesTheTokenToTheNextWait) {
  Bed b;
  ASSERT_TRUE(b.d->client);
  grpc::ClientContext ctx;
  PendingWait w(b, ctx);
  // The client sees CANCELLED without waiting for the handler to finish, so the handler's own end
  // has to be observed separately through the clock.
  ctx.TryCancel();
  EXPECT_EQ(w.call.get().error_code(), grpc::StatusCode::CANCELLED);
  // The handler stops waiting: its deadline is disarmed.
  ASSERT_TRUE(b.stack.clock.BlockUntilAtMost(w.pending)) << "the cancelled wait still waits";
  EXPECT_EQ(b.stack.Count("/v2/oauth/exchange"), 0u);
  // A new wait on the same session gets the deep link's token and completes the login.
  auto waiting = std::async(std::launch::async, [&] { return b.Auth(w.id, ::GOOGLE, ::WAIT_OAUTH); });
  ::DeepLinkCallbackRequest link;
  link.set_exchange_token("xchg-2");
  auto [lst, _] = b.d->Unary<::DeepLinkCallbackResponse>("/Authentication/DeepLinkCallback", link);
  EXPECT_TRUE(lst.ok()) << lst.error_message();
  auto [wst, wresp] = waiting.get();
  ASSERT_TRUE(wst.ok()) << wst.error_message();
  EXPECT_EQ(b.stack.state.LoginStatus(), core::LoginStatus::kLoggedIn);
  auto exchange = b.stack.Bodies("POST", "/v2/oauth/exchange");
  // Exactly one exchange with the second token shows that the cancelled wait neither took the
  // token nor spoke to the backend.
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_NE(exchange[0].find("\"xchg-2\""), std::string::npos);
}

TEST(TwoFactorDisable, LastMethodUnderForcedTwoFactorLogsOut) {
  // Each row pairs the backend's answer to the removal with the forced setting. Only the last row
  // has both a setup token and forced two-factor, and only it logs out.
  const struct {
    std::string name;
    std::string answer;  // of the removal
    std::string forced;
    std::string setup_token;
    bool logged_out;
  } cases[] = {
      {"one of two", "{}", "true", "", false},
      {"last, not forced", R"({"2fa_setup_token":"setup-9"})", "false", "setup-9", false},
      {"last, forced", R"({"2fa_setup_token":"setup-9"})", "true", "setup-9", true},
  };
  for (const auto& c : cases) {
    // A new bed for each row keeps scripted replies, login state and events from leaking into the
    // next one.
    Bed b;
    ASSERT_TRUE(b.d->client);
    b.stack.server.Reply("DELETE", "/v1/users/current/2fa/totp", fb::Json(200, c.answer));
    b.stack.server.Reply(
        "GET", ss::kSettingsPath,
        ss::Hour(fmt::format(R"([{{"identifier": "force_two_factor_auth", "type": "bool", "value": {}}}])", c.forced)));
    b.stack.LogIn(b.stack.SessionExpiringIn(std::chrono::hours(1)));
    ::TwoFactorDisableMethodRequest req;
    req.set_method(::TOTP);
    auto [st, resp] = b.d->Unary<::TwoFactorDisableMethodResponse>("/TwoFactor/DisableMethod", req);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error_message();
    EXPECT_EQ(resp.setup_token(), c.setup_token) << c.name;
    EXPECT_EQ(resp.logged_out(), c.logged_out) << c.name;
    // The response's flag must agree with the real state: logged out exactly when logged_out says
    // so.
    EXPECT_EQ(b.stack.state.LoginStatus() != core::LoginStatus::kLoggedIn, c.logged_out) << c.name;
    std::vector<std::string> want;
    // The logout is published as not made by the user. The other rows expect no event at all.
    if (c.logged_out) want = {"user_logged_out by_user=false"};
    EXPECT_EQ(Describe(b.events.Take()), want) << c.name;
  }
}

TEST(TwoFactorStatus, ListsOnlyTotpAndSmsOfThePendingLogin) {
  Bed b;
  ASSERT_TRUE(b.d->client);
  // The token is part of the path, so this reply is found only if the request's token reaches the
  // backend client. Nobody is logged in here.
  b.stack.server.Reply("GET", "/v1/2fa/configuration/tf-tok",
                       fb::Json(200, R"([{"method":"recovery","enabled":true},{"method":"sms","enabled":false,
                                        "configuration":{"phone":"+1"}},{"method":"totp","enabled":true}])"));
  ::TwoFactorStatusRequest req;
  req.set_token("tf-tok");
  auto [st, resp] = b.d->Unary<::TwoFactorStatusResponse>("/TwoFactor/Status", req);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Three methods go in and two come out: recovery is dropped, while the disabled SMS method is
  // still listed with its configuration.
  ASSERT_EQ(resp.methods_size(), 2);
  EXPECT_EQ(resp.methods(0).id(), ::SMS);
  EXPECT_FALSE(resp.methods(0).enabled());
  EXPECT_EQ(resp.methods(0).config().at("phone"), "+1");
  EXPECT_EQ(resp.methods(1).id(), ::TOTP);
  EXPECT_TRUE(resp.methods(1).enabled());
}

TEST(TwoFactorEnrol, SetupTokenBeforeAnyLoginAndUnknownMethods) {
  Bed b;
  ASSERT_TRUE(b.d->client);
  // There is no LogIn in this test, so the setup token is the only credential it provides for the
  // two scripted calls.
  b.stack.server.Reply("GET", "/v1/users/current/2fa/totp/token", fb::Json(200, R"({"token":"SECRET32"})"));
  b.stack.server.Reply("POST", "/v1/users/current/2fa/totp",
                       fb::Json(200, R"({"recovery_codes":[{"code":"r1"},{"code":"r2"}]})"));
  ::TwoFactorChallengeRequest ch;
  ch.set_method(::TOTP);
  ch.set_setup_token("setup-1");
  auto [cst, cresp] = b.d->Unary<::TwoFactorChallengeResponse>("/TwoFactor/Challenge", ch);
  ASSERT_TRUE(cst.ok()) << cst.error_message();
  EXPECT_EQ(cresp.totp_secret(), "SECRET32");
  // There is no session yet, so the organization is empty while the secret is still returned.
  EXPECT_EQ(cresp.organization(), "");
  ::TwoFactorEnableMethodRequest en;
  en.set_method(::TOTP);
  en.set_totp_secret("SECRET32");
  en.set_setup_token("setup-1");
  en.set_code("123456");
  auto [est, eresp] = b.d->Unary<::TwoFactorEnableMethodResponse>("/TwoFactor/EnableMethod", en);
  ASSERT_TRUE(est.ok()) << est.error_message();
  EXPECT_EQ(std::vector<std::string>(eresp.recovery_codes().begin(), eresp.recovery_codes().end()),
            (std::vector<std::string>{"r1", "r2"}));
  // The setup token must reach the backend as a header, both when the secret is fetched and when
  // the code is confirmed.
  for (const auto& r : b.stack.server.Requests()) {
    if (r.path.starts_with("/v1/users/current/2fa/")) {
      EXPECT_EQ(r.Header("X-2Fa-Setup-Token"), "setup-1") << r.path;
    }
  }

  // The messages are reused with only the method changed, so the refusal can't come from a missing
  // token or code.
  ch.set_method(::UNKNOWN_TF_METHOD);
  auto [ust, _] = b.d->Unary<::TwoFactorChallengeResponse>("/TwoFactor/Challenge", ch);
  EXPECT_EQ(ust.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(ust.error_message(), "unsupported 2FA method requested");
  en.set_method(::UNKNOWN_TF_METHOD);
  auto [uen, _2] = b.d->Unary<::TwoFactorEnableMethodResponse>("/TwoFactor/EnableMethod", en);
  EXPECT_EQ(uen.error_message(), "unsupported 2FA method requested");
}

// SMS enrolment sends the number as typed, an empty one too: the backend judges it.
TEST(TwoFactorEnrol, SmsChallengeSendsThePhoneNumberEvenWhenEmpty) {
  Bed b;
  ASSERT_TRUE(b.d->client);
  const char* kPath = "/v1/users/current/2fa/sms/verification";
  // Queued replies are used in order: the first call gets the 422 and the second the success.
  b.stack.server.Enqueue("POST", kPath, fb::Json(422, R"({"code":1320,"message":"invalid phone number"})"));
  b.stack.server.Enqueue("POST", kPath, fb::Json(200, "{}"));
  ::TwoFactorChallengeRequest ch;
  ch.set_method(::SMS);
  ch.set_setup_token("setup-1");
  auto [est, _] = b.d->Unary<::TwoFactorChallengeResponse>("/TwoFactor/Challenge", ch);
  // The backend's own code becomes the status code unchanged. 1320 lies outside gRPC's named
  // codes, hence the comparison as an int.
  EXPECT_EQ(static_cast<int>(est.error_code()), 1320);
  EXPECT_EQ(est.error_message(), "invalid phone number");
  ch.set_phone_no("+4915112345678");
  auto [ost, oresp] = b.d->Unary<::TwoFactorChallengeResponse>("/TwoFactor/Challenge", ch);
  ASSERT_TRUE(ost.ok()) << ost.error_message();
  // SMS has no secret to show, and the empty answer leaves the field empty.
  EXPECT_EQ(oresp.totp_secret(), "");
  auto bodies = b.stack.Bodies("POST", kPath);
  ASSERT_EQ(bodies.size(), 2u);
  // The field must be present with an empty value, not left out. Finding the quoted key and value
  // together proves that.
  EXPECT_NE(bodies[0].find(R"("phone_no":"")"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[1].find(R"("phone_no":"+4915112345678")"), std::string::npos) << bodies[1];
}

TEST(SmallServices, AlwaysOnNeedsTheKillSwitchInForce) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  // The fake kill switch starts inactive, so the first call is refused. The same call succeeds
  // once the switch is active.
  auto [off, _] = d.Unary<::TmpInetAccessResponse>("/AlwaysOn/TmpInetAccess", ::TmpInetAccessRequest{});
  EXPECT_EQ(off.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(off.error_message(), "always on inactive");
  d.killswitch->activated = true;
  auto [on, _2] = d.Unary<::TmpInetAccessResponse>("/AlwaysOn/TmpInetAccess", ::TmpInetAccessRequest{});
  EXPECT_TRUE(on.ok()) << on.error_message();
}

TEST(SmallServices, AppVersioningMapsEachStatusAndPassesAFailureOn) {
  auto av = std::make_shared<testing::fakeappversioning::AppVersioning>();
  // Replaces the dependency while the daemon is being built. The test keeps its own pointer and
  // changes the answer between calls.
  TestDaemon d([&](Dependencies& deps) { deps.AppVersioning = av; });
  ASSERT_TRUE(d.client);
  using S = core::AppVersionStatus;
  const struct {
    S in;
    ::AppVersionStatus out;
  } cases[] = {
      {S::kSupported, ::SUPPORTED},
      {S::kWarning, ::WARNING},
      {S::kCritical, ::CRITICAL},
      // No verdict reads as supported.
      {S::kInvalid, ::SUPPORTED},
      {static_cast<S>(7), ::SUPPORTED},
  };
  for (const auto& c : cases) {
    av->status = c.in;
    auto [st, resp] = d.Unary<::AppVersioningResponse>("/AppVersioning/Status", ::AppVersioningRequest{});
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status(), c.out) << static_cast<int>(c.in);
  }
  // A plain error with no RPC code of its own arrives as UNKNOWN with its text unchanged.
  av->error = base::NewError("app version store closed");
  auto [st, _] = d.Unary<::AppVersioningResponse>("/AppVersioning/Status", ::AppVersioningRequest{});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "app version store closed");
}

TEST(SmallServices, CheckComplianceEvaluatesThenReportsTheVerdict) {
  using namespace std::chrono;
  // The rows cover the verdicts true, false and absent. The 49600 ms wait shows the rounding
  // through the whole call: it is reported as 50 seconds.
  const struct {
    std::string name;
    bool enabled;
    std::optional<bool> compliant;
    base::Duration left;
    uint32_t cooldown;
  } cases[] = {
      {"checking off", false, std::nullopt, base::Duration::zero(), 0},
      {"allowed right after an evaluation", true, true, seconds(60), 60},
      {"blocked within the cool-down", true, false, milliseconds(49600), 50},
      {"no verdict yet", true, std::nullopt, seconds(12), 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new daemon for each row, so that the evaluations recorded below belong to this row's
    // single call.
    TestDaemon d;
    ASSERT_TRUE(d.client);
    d.LogIn();
    d.posture->enabled = c.enabled;
    d.posture->compliant = c.compliant;
    d.posture->cooldown_left = c.left;
    auto [st, resp] = d.Unary<::CheckComplianceResponse>("/DSP/CheckCompliance", ::CheckComplianceRequest{});
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.enabled(), c.enabled);
    // Whether the verdict is present is checked apart from its value, because an unset field also
    // reads as false.
    EXPECT_EQ(resp.has_compliant(), c.compliant.has_value());
    if (c.compliant) {
      EXPECT_EQ(resp.compliant(), *c.compliant);
    }
    EXPECT_EQ(resp.cooldown_left(), c.cooldown);
    // Comparing the whole list checks both the number of evaluations and the flag passed to each.
    EXPECT_EQ(d.posture->evaluations, std::vector<bool>{true}) << "one manual evaluation per call";
  }
}

TEST(SmallServices, CooldownRoundsToTheNearestSecond) {
  using namespace std::chrono;
  // The values sit on both sides of each half second: 59499 ms gives 59 and 59500 ms gives 60. A
  // negative wait gives 0 instead of wrapping to a huge unsigned number.
  const struct {
    base::Duration in;
    uint32_t out;
  } cases[] = {
      {base::Duration::zero(), 0}, {-seconds(3), 0},          {milliseconds(499), 0}, {milliseconds(500), 1},
      {milliseconds(59499), 59},   {milliseconds(59500), 60}, {seconds(60), 60},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundSeconds(c.in), c.out) << c.in.count();
}

}  // namespace
}  // namespace rpc
