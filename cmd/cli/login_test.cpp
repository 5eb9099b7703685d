// The login command and `settings 2fa` against the stub daemon, with piped input: exact screens,
// the requests the daemon receives, and the exit status.
#include <gtest/gtest.h>

#include "cli/two_factor.h"
#include "cmd/cli/harness.h"
#include "ipc/2fa.pb.h"
#include "ipc/authentication.pb.h"
#include "rpc/redact.h"

namespace cmd::cli::testing {
namespace {

using ::testing::stubdaemon::Reply;

constexpr std::string_view kPassword = "hunter2-Secret";
const std::string kHead = "Visit skyfarrow.com\n\n";
const std::string kMenuTail = "\nSelect [number]: ";
const std::string kYellow = "\033[1;33m";
const std::string kPlain = "\033[0m";

::Step MakeStep(Method m, Action a) {
  ::Step s;
  s.set_method(m);
  s.set_action(a);
  return s;
}

BeginResponse Begin(uint32_t session, std::vector<Method> methods) {
  BeginResponse r;
  r.set_session(session);
  for (auto m : methods) *r.add_next() = MakeStep(m, NO_ACTION);
  return r;
}

AuthenticateResponse Next(std::vector<::Step> steps) {
  AuthenticateResponse r;
  for (auto& s : steps) *r.add_next() = s;
  return r;
}

const std::string kLoginMenu = "Available login methods: \n1: Email and password\n2: Google\n" + kMenuTail;
const std::string kPasswordPrompt = "Password: [! Fallback (not hidden) mode !]: ";

TEST(LoginCommand, EmailAndPasswordLogsIn) {
  Harness h;
  h.daemon->Script("/Authentication/Begin", Reply::Ok(Begin(7, {EMAIL_PASSWORD, GOOGLE})));
  h.daemon->Script("/Authentication/Authenticate", Reply::Ok(Next({})));
  auto o = h.Run({"login", "--silent"}, "ab\nacme\n1\nnot-an-address\nuser@example.com\n" + std::string(kPassword) + "\n");
  EXPECT_EQ(o, (Outcome{0,
                        kHead + "Organization: " +
                            "Organization ID must be minimum 3 characters in length and contain the following "
                            "symbols: \n a-z, A-Z, 0-9, -, _, .\nOrganization: " +
                            kLoginMenu + "Email: Please enter correct email address\nEmail: " + kPasswordPrompt +
                            "Logged in.\n",
                        ""}));

  auto begin = h.daemon->CallsTo("/Authentication/Begin");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0].As<BeginRequest>().organization(), "acme");
  auto auth = h.daemon->CallsTo("/Authentication/Authenticate");
  ASSERT_EQ(auth.size(), 1u);
  auto req = auth[0].As<AuthenticateRequest>();
  EXPECT_EQ(req.session(), 7u);
  EXPECT_EQ(req.step().method(), EMAIL_PASSWORD);
  EXPECT_EQ(req.step().action(), SUBMIT_EMAIL_PASSWORD);
  EXPECT_EQ(req.email_password().email(), "user@example.com");
  EXPECT_EQ(req.email_password().password(), kPassword);
  // The daemon's call log of this request shows the password masked.
  const std::string logged = rpc::Body(req);
  EXPECT_EQ(logged.find(kPassword), std::string::npos) << logged;
  EXPECT_NE(logged.find(rpc::kMasked), std::string::npos) << logged;
  EXPECT_TRUE(h.daemon->CallsTo("/Authentication/Logout").empty());
}

TEST(LoginCommand, PasswordOptionIsSentAndNeverShown) {
  Harness h;
  h.daemon->Script("/Authentication/Begin", Reply::Ok(Begin(9, {EMAIL_PASSWORD})));
  h.daemon->Script("/Authentication/Authenticate", Reply::Status(16, "invalid session"));
  auto o = h.Run({"login", "--silent", "-o", "ab", "-e", "u@example.com", "-p", std::string(kPassword)}, "1\n");
  EXPECT_EQ(o, (Outcome{1, kHead + "Available login methods: \n1: Email and password\n" + kMenuTail,
                        "Could not log in: You’re logged out. Log in and try again.\n"}));
  // The option is taken as given, without the pattern check.
  EXPECT_EQ(h.daemon->CallsTo("/Authentication/Begin").at(0).As<BeginRequest>().organization(), "ab");
  EXPECT_EQ(h.daemon->CallsTo("/Authentication/Authenticate").at(0).As<AuthenticateRequest>().email_password().password(),
            kPassword);
}

TEST(LoginCommand, AuthenticatorCodeRetriedAfterRejection) {
  Harness h;
  h.daemon->Script("/Authentication/Begin", Reply::Ok(Begin(3, {EMAIL_PASSWORD, GOOGLE})));
  h.daemon->Script("/Authentication/Authenticate",
                   std::vector{Reply::Ok(Next({MakeStep(TWO_FACTOR, SUBMIT_2FA_TOTP_CODE),
                                               MakeStep(TWO_FACTOR, SUBMIT_2FA_RECOVERY_CODE)})),
                               Reply::Status(3, "The code is invalid"), Reply::Ok(Next({}))});
  auto o = h.Run({"login", "--silent", "-o", "acme", "-e", "user@example.com", "-p", std::string(kPassword)},
                 "1\n1\n111111\n1\n\n222222\n");
  const std::string menu2fa = "Available 2FA methods:\n1: Authenticator app\n2: Recovery code\n" + kMenuTail;
  const std::string code = "Press CTRL-c to go back to the last step.\nEnter code from your authenticator: ";
  EXPECT_EQ(o, (Outcome{0,
                        kHead + kLoginMenu + menu2fa + code + "Could not log in: The code is invalid\n\n" + menu2fa +
                            code + "Enter code from your authenticator: " + "Logged in.\n",
                        ""}));
  auto auth = h.daemon->CallsTo("/Authentication/Authenticate");
  ASSERT_EQ(auth.size(), 3u);
  for (size_t i : {1u, 2u}) {
    auto req = auth[i].As<AuthenticateRequest>();
    EXPECT_EQ(req.session(), 3u);
    EXPECT_EQ(req.step().method(), TWO_FACTOR);
    EXPECT_EQ(req.step().action(), SUBMIT_2FA_TOTP_CODE);
  }
  EXPECT_EQ(auth[1].As<AuthenticateRequest>().two_factor_code(), "111111");
  EXPECT_EQ(auth[2].As<AuthenticateRequest>().two_factor_code(), "222222");
}

struct FailCase {
  std::string name;
  std::vector<std::pair<std::string, std::vector<Reply>>> script;
  std::vector<std::string> args;
  std::string input;
  Outcome want;
  // Checks of the requests, when the case has any.
  std::function<void(const ::testing::stubdaemon::StubDaemon&)> check;
};

TEST(LoginCommand, FailuresEndsOfInputAndOtherMethods) {
  const std::vector<std::string> base = {"login", "--silent", "-o", "acme"};
  auto begin = [](std::vector<Method> m) {
    return std::pair<std::string, std::vector<Reply>>{"/Authentication/Begin", {Reply::Ok(Begin(1, std::move(m)))}};
  };
  const std::vector<FailCase> cases = {
      {"input ends at the organisation", {}, {"login", "--silent"}, "",
       {1, kHead + "Organization: ", "Error getting your organization ID from command line: EOF\n"}},
      {"input ends at the method menu", {begin({EMAIL_PASSWORD, GOOGLE})}, base, "",
       {1, kHead + kLoginMenu, "EOF\n"}},
      {"input ends at the e-mail", {begin({EMAIL_PASSWORD, GOOGLE})}, base, "1\n",
       {1, kHead + kLoginMenu + "Email: ", "Error getting your email from command line: EOF\n"}},
      {"already logged in", {{"/Authentication/Begin", {Reply::Status(9, "already logged in")}}}, base, "",
       {1, kHead, "You are already logged in. If you wish to switch users - logout first\n"}},
      {"no steps", {begin({})}, base, "", {1, kHead, "Failed to get login info\n"}},
      {"begin fails", {{"/Authentication/Begin", {Reply::Status(13, "store locked")}}}, base, "",
       {1, kHead, "Failed to get login info: store locked\n"}},
      {"method without a label", {begin({TWO_FACTOR})}, base, "1\n",
       {1, kHead + "Available login methods: \n1: \n" + kMenuTail, "Unsupported login method\n"}},
      {"temporary access",
       {begin({CAPTIVE_PORTAL}), {"/Authentication/Authenticate", {Reply::Ok(Next({}))}}},
       base, "1\n",
       {0, kHead + "Available login methods: \n1: Get temporary access if you need it.\n" + kMenuTail +
               "Temporary internet access activated.\n",
        ""},
       [](const auto& d) {
         auto req = d.CallsTo("/Authentication/Authenticate").at(0).template As<AuthenticateRequest>();
         EXPECT_EQ(req.step().method(), CAPTIVE_PORTAL);
         EXPECT_EQ(req.step().action(), CAPTIVE_PORTAL_LOGIN);
       }},
      {"terms declined",
       {begin({EMAIL_PASSWORD}),
        {"/Authentication/Authenticate",
         {Reply::Ok(Next({MakeStep(EMAIL_PASSWORD, AGREE_TO_TERMS_OF_SERVICE),
                          MakeStep(EMAIL_PASSWORD, DECLINE_TO_TERMS_OF_SERVICE)})),
          Reply::Status(10, "Terms of Service must be accepted to use SkyFarrow")}}},
       {"login", "--silent", "-o", "acme", "-e", "u@example.com", "-p", "pw"}, "1\n2\n",
       {1,
        kHead + "Available login methods: \n1: Email and password\n" + kMenuTail +
            "\nTo use SkyFarrow's service, please review and agree to our Terms of Service:\n"
            "https://skyfarrow.com/terms-of-service\n\n1: Agree & continue\n2: Decline\n" + kMenuTail,
        "Could not log in: Terms of Service must be accepted to use SkyFarrow\n"},
       [](const auto& d) {
         auto auth = d.CallsTo("/Authentication/Authenticate");
         ASSERT_EQ(auth.size(), 2u);
         EXPECT_EQ(auth[1].template As<AuthenticateRequest>().step().action(), DECLINE_TO_TERMS_OF_SERVICE);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& [method, replies] : c.script) h.daemon->Script(method, replies);
    EXPECT_EQ(h.Run(c.args, c.input), c.want);
    if (c.check) c.check(*h.daemon);
  }
}

}  // namespace
}  // namespace cmd::cli::testing
