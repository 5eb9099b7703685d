// The login command and `settings 2fa` against the stub daemon, with piped input: exact screens,
// the requests the daemon receives, and the exit status.
#include <gtest/gtest.h>

#include "cli/errors.h"
#include "cli/two_factor.h"
#include "cmd/cli/testing_replies.h"
#include "cmd/cli/harness.h"
#include "ipc/2fa.pb.h"
#include "ipc/authentication.pb.h"
#include "rpc/redact.h"

namespace cmd::cli::testing {
namespace {

using ::testing::stubdaemon::Reply;

// The literal is distinctive, so a search for it in logged text can't match by chance. As a
// string_view it needs an explicit std::string wherever it is joined to other text or put in an
// argument list.
constexpr std::string_view kPassword = "hunter2-Secret";
const std::string kHead = "Visit skyfarrow.com\n\n";
// Ends each numbered menu in the expected screens. The strings below are built from it during
// start-up, in the order they are declared, so it has to stay above kLoginMenu.
const std::string kMenuTail = "\nSelect [number]: ";
const std::string kYellow = "\033[1;33m";
const std::string kPlain = "\033[0m";

const std::string kLoginMenu = "Available login methods: \n1: Email and password\n2: Google\n" + kMenuTail;
// Standard input is piped here, so the client reads the password in its fallback mode and says so
// in the prompt. The marker is part of the exact screen.
const std::string kPasswordPrompt = "Password: [! Fallback (not hidden) mode !]: ";

// The input has two wrong answers, and both are asked again on the spot. "ab" has two characters
// where three are needed, and "not-an-address" is no e-mail address. Six lines are therefore read
// for four accepted answers: acme, 1, the address and the password.
TEST(LoginCommand, EmailAndPasswordLogsIn) {
  Harness h;
  h.daemon->Script("/Authentication/Begin", Reply::Ok(Begin(7, {EMAIL_PASSWORD, GOOGLE})));
  // A reply without next steps is what ends the login, so the client prints "Logged in." and exits
  // with 0.
  h.daemon->Script("/Authentication/Authenticate", Reply::Ok(Next({})));
  auto o =
      h.Run({"login", "--silent"}, "ab\nacme\n1\nnot-an-address\nuser@example.com\n" + std::string(kPassword) + "\n");
  // An Outcome holds the exit status, the screen and the error text, in that order. The two texts
  // are compared whole, so a prompt that is added, dropped or moved fails the test.
  EXPECT_EQ(o, (Outcome{0,
                        kHead + "Organization: " +
                            "Organization ID must be minimum 3 characters in length and contain the following "
                            "symbols: \n a-z, A-Z, 0-9, -, _, .\nOrganization: " +
                            kLoginMenu + "Email: Please enter correct email address\nEmail: " + kPasswordPrompt +
                            "Logged in.\n",
                        ""}));

  auto begin = h.daemon->CallsTo("/Authentication/Begin");
  // One call shows that the rejected "ab" was stopped by the client and did not reach the daemon.
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0].As<BeginRequest>().organization(), "acme");
  auto auth = h.daemon->CallsTo("/Authentication/Authenticate");
  ASSERT_EQ(auth.size(), 1u);
  auto req = auth[0].As<AuthenticateRequest>();
  // The session number comes from the scripted Begin reply, 7 here, and has to be carried into the
  // request that follows.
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

// The options replace the prompts for organisation, e-mail and password, but the method menu still
// appears, even with a single entry, so "1" is the only input. Because both output texts are
// compared whole, a password echoed in either of them would fail the test.
TEST(LoginCommand, PasswordOptionIsSentAndNeverShown) {
  Harness h;
  h.daemon->Script("/Authentication/Begin", Reply::Ok(Begin(9, {EMAIL_PASSWORD})));
  h.daemon->Script("/Authentication/Authenticate", Reply::Status(16, "invalid session"));
  auto o = h.Run({"login", "--silent", "-o", "ab", "-e", "u@example.com", "-p", std::string(kPassword)}, "1\n");
  // For status 16 the client shows its own sentence, and the daemon's "invalid session" does not
  // appear. Other statuses in these tests, such as 3 and 10, have the daemon's text passed on.
  EXPECT_EQ(o, (Outcome{1, kHead + "Available login methods: \n1: Email and password\n" + kMenuTail,
                        "Could not log in: You’re logged out. Log in and try again.\n"}));
  // The option is taken as given, without the pattern check.
  EXPECT_EQ(h.daemon->CallsTo("/Authentication/Begin").at(0).As<BeginRequest>().organization(), "ab");
  EXPECT_EQ(
      h.daemon->CallsTo("/Authentication/Authenticate").at(0).As<AuthenticateRequest>().email_password().password(),
      kPassword);
}

// The input reads as follows: 1 picks e-mail, 1 picks the authenticator, 111111 is rejected, 1
// picks the authenticator again from the repeated menu, the blank line only brings the code prompt
// back, and 222222 is accepted.
TEST(LoginCommand, AuthenticatorCodeRetriedAfterRejection) {
  Harness h;
  h.daemon->Script("/Authentication/Begin", Reply::Ok(Begin(3, {EMAIL_PASSWORD, GOOGLE})));
  // The replies are used up in the order of the calls: the password is answered with two possible
  // second steps, the first code with a rejection, the second code with success.
  h.daemon->Script(
      "/Authentication/Authenticate",
      std::vector{
          Reply::Ok(Next({MakeStep(TWO_FACTOR, SUBMIT_2FA_TOTP_CODE), MakeStep(TWO_FACTOR, SUBMIT_2FA_RECOVERY_CODE)})),
          Reply::Status(3, "The code is invalid"), Reply::Ok(Next({}))});
  auto o = h.Run({"login", "--silent", "-o", "acme", "-e", "user@example.com", "-p", std::string(kPassword)},
                 "1\n1\n111111\n1\n\n222222\n");
  const std::string menu2fa = "Available 2FA methods:\n1: Authenticator app\n2: Recovery code\n" + kMenuTail;
  const std::string code = "Press CTRL-c to go back to the last step.\nEnter code from your authenticator: ";
  // The rejection is expected on the screen and not in the error text, since the login goes on and
  // ends with status 0. After it the whole menu is shown again, while the blank line repeats just
  // the prompt.
  EXPECT_EQ(o, (Outcome{0,
                        kHead + kLoginMenu + menu2fa + code + "Could not log in: The code is invalid\n\n" + menu2fa +
                            code + "Enter code from your authenticator: " + "Logged in.\n",
                        ""}));
  auto auth = h.daemon->CallsTo("/Authentication/Authenticate");
  // Three requests are the password and two codes. A fourth would mean that the blank line had
  // been sent as a code.
  ASSERT_EQ(auth.size(), 3u);
  // Request 0 is the e-mail and password, so the loop starts at 1. Both code requests must still
  // carry session 3, which shows that a rejected code does not start a new session.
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
  // Pairs of a method path and the replies it gives, one reply for each call in turn. A case with
  // an empty script expects to end before it needs the daemon's answer.
  std::vector<std::pair<std::string, std::vector<Reply>>> script;
  std::vector<std::string> args;
  std::string input;
  Outcome want;
  // Checks of the requests, when the case has any.
  std::function<void(const ::testing::stubdaemon::StubDaemon&)> check;
};

TEST(LoginCommand, FailuresEndsOfInputAndOtherMethods) {
  // The organisation is given as an option, so cases using this list begin at the Begin call. The
  // first case leaves it out in order to reach the organisation prompt.
  const std::vector<std::string> base = {"login", "--silent", "-o", "acme"};
  auto begin = [](std::vector<Method> m) {
    return std::pair<std::string, std::vector<Reply>>{"/Authentication/Begin", {Reply::Ok(Begin(1, std::move(m)))}};
  };
  // The input of each case stops exactly where the client is expected to stop reading. At the end
  // of input the prompt already printed stays on the screen, the reason goes to the error text and
  // the status is 1. TWO_FACTOR has no label as a login method, so its menu line is blank after
  // the number and choosing it is refused. Temporary access is the one case here that ends with 0.
  const std::vector<FailCase> cases = {
      {"input ends at the organisation",
       {},
       {"login", "--silent"},
       "",
       {1, kHead + "Organization: ", "Error getting your organization ID from command line: EOF\n"}},
      {"input ends at the method menu", {begin({EMAIL_PASSWORD, GOOGLE})}, base, "", {1, kHead + kLoginMenu, "EOF\n"}},
      {"input ends at the e-mail",
       {begin({EMAIL_PASSWORD, GOOGLE})},
       base,
       "1\n",
       {1, kHead + kLoginMenu + "Email: ", "Error getting your email from command line: EOF\n"}},
      {"already logged in",
       {{"/Authentication/Begin", {Reply::Status(9, "already logged in")}}},
       base,
       "",
       {1, kHead, "You are already logged in. If you wish to switch users - logout first\n"}},
      {"no steps", {begin({})}, base, "", {1, kHead, "Failed to get login info\n"}},
      {"begin fails",
       {{"/Authentication/Begin", {Reply::Status(13, "store locked")}}},
       base,
       "",
       {1, kHead, "Failed to get login info: store locked\n"}},
      {"method without a label",
       {begin({TWO_FACTOR})},
       base,
       "1\n",
       {1, kHead + "Available login methods: \n1: \n" + kMenuTail, "Unsupported login method\n"}},
      {"temporary access",
       {begin({CAPTIVE_PORTAL}), {"/Authentication/Authenticate", {Reply::Ok(Next({}))}}},
       base,
       "1\n",
       {0,
        kHead + "Available login methods: \n1: Get temporary access if you need it.\n" + kMenuTail +
            "Temporary internet access activated.\n",
        ""},
       [](const auto& d) {
         // The lambda takes d as auto, so the type of the call is not known until it is
         // instantiated, and the word template is needed before As.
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
       {"login", "--silent", "-o", "acme", "-e", "u@example.com", "-p", "pw"},
       "1\n2\n",
       {1,
        kHead + "Available login methods: \n1: Email and password\n" + kMenuTail +
            "\nTo use SkyFarrow's service, please review and agree to our Terms of Service:\n"
            "https://skyfarrow.com/terms-of-service\n\n1: Agree & continue\n2: Decline\n" +
            kMenuTail,
        "Could not log in: Terms of Service must be accepted to use SkyFarrow\n"},
       [](const auto& d) {
         auto auth = d.CallsTo("/Authentication/Authenticate");
         // ASSERT_EQ returns from this lambda only. It still guards the access to auth[1] below.
         ASSERT_EQ(auth.size(), 2u);
         // Declining is sent to the daemon as a step of its own, the second one offered, which
         // matches the input 2. The error the user sees is the text of the daemon's refusal.
         EXPECT_EQ(auth[1].template As<AuthenticateRequest>().step().action(), DECLINE_TO_TERMS_OF_SERVICE);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps scripted replies and recorded calls from leaking into the
    // next one.
    Harness h;
    for (const auto& [method, replies] : c.script) h.daemon->Script(method, replies);
    EXPECT_EQ(h.Run(c.args, c.input), c.want);
    // The checks read the recorded requests, so they have to come after Run. Cases that leave out
    // the last member have an empty function here, and calling it would throw.
    if (c.check) c.check(*h.daemon);
  }
}

// The newline stands after the colour reset, so the colour is already off when the next line
// begins.
std::string Notice(const std::string& text) { return kYellow + text + kPlain + "\n"; }

// When the daemon demands a set-up, the login does not end in a logged-in state: the user enrols,
// is logged out and is told to log in again, all with status 0. The input is 1 for e-mail, 1 for
// the authenticator, 2 for manual entry, a blank line that repeats the prompt, a wrong code and a
// right one.
TEST(LoginCommand, ForcedAuthenticatorSetUpEndsInLogout) {
  Harness h;
  h.daemon->Script("/Authentication/Begin", Reply::Ok(Begin(4, {EMAIL_PASSWORD})));
  AuthenticateResponse setup = Next({MakeStep(TWO_FACTOR, SETUP_2FA)});
  // This token ties the enrolment to the unfinished login. It has to come back in both the
  // Challenge and the EnableMethod request, as checked at the end.
  setup.set_two_factor_setup_code("setup-token-1");
  h.daemon->Script("/Authentication/Authenticate", Reply::Ok(setup));
  TwoFactorChallengeResponse challenge;
  // The secret is in lower case on purpose. The screen shows it in upper case in groups of four,
  // JBSW Y3DP EHPK 3PXP, while EnableMethod must return it exactly as received.
  challenge.set_totp_secret("jbakq3syrdoz7pza");
  challenge.set_organization("Other");
  h.daemon->Script("/TwoFactor/Challenge", Reply::Ok(challenge));
  TwoFactorEnableMethodResponse enabled;
  // Two codes of ten characters and one of five cover the layout: groups of five characters, two
  // codes to a line, and a last line with a single short code.
  for (auto c : {"abcdefghij", "klmnopqrst", "uvwxy"}) enabled.add_recovery_codes(c);
  h.daemon->Script("/TwoFactor/EnableMethod", std::vector{Reply::Status(3, "Wrong code"), Reply::Ok(enabled)});
  h.daemon->Script("/Authentication/Logout", Reply::Ok(LogoutResponse()));

  auto o =
      h.Run({"login", "--silent", "-o", "acme", "-e", "user@example.com", "-p", "pw"}, "1\n1\n2\n\n000000\n123456\n");
  const std::string verify = "Please enter the verification code to finish your setup: ";
  EXPECT_EQ(
      o, (Outcome{0,
                  kHead + "Available login methods: \n1: Email and password\n" + kMenuTail +
                      Notice("Two-factor authentication must be set up in order to log in.") +
                      "Please select an authentication method:\n1: Authenticator app\n2: SMS\n" + kMenuTail +
                      "Press CTRL-c to go back to the last step.\n\n" + Notice("Please download an authenticator app") +
                      "You can choose Google Authenticator, Authy, or another authenticator type app. Go to "
                      "the app store to download one on your phone.\n"
                      "\nChoose how would you like to enter your code:\n1: Scan QR code\n2: Enter key manually\n" +
                      kMenuTail +
                      "Please enter the following code into your Authenticator app:\n\n\tJBSW Y3DP EHPK 3PXP\n\n" +
                      verify + verify + "Failed to enable 2FA method: Wrong code\n\n" + verify +
                      Notice("These are your recovery codes. Make sure to save them somewhere safe. You will not "
                             "receive them again:") +
                      "\n\t·ABCDE FGHIJ\t·KLMNO PQRST\n\t·UVWXY\n" +
                      Notice("Setup complete. Please log in again using two-factor authentication."),
                  ""}));
  auto ch = h.daemon->CallsTo("/TwoFactor/Challenge");
  ASSERT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch[0].As<TwoFactorChallengeRequest>().method(), TOTP);
  EXPECT_EQ(ch[0].As<TwoFactorChallengeRequest>().setup_token(), "setup-token-1");
  auto en = h.daemon->CallsTo("/TwoFactor/EnableMethod");
  // One request for 000000 and one for 123456. The blank line makes none, and the wrong code does
  // not ask for a new challenge, so the same secret stays valid for the second try.
  ASSERT_EQ(en.size(), 2u);
  auto last = en[1].As<TwoFactorEnableMethodRequest>();
  EXPECT_EQ(last.code(), "123456");
  EXPECT_EQ(last.totp_secret(), "jbakq3syrdoz7pza");
  EXPECT_EQ(last.setup_token(), "setup-token-1");
  EXPECT_EQ(h.daemon->CallsTo("/Authentication/Logout").size(), 1u);
}

// The last reply has no next step but carries the suggestion flag, so the login is complete before
// the question is asked. The final 2 in the input picks "Skip for now", which leaves the exit
// status at 0.
TEST(LoginCommand, SuggestionOffersMissingMethodsAndSkip) {
  Harness h;
  h.daemon->Script("/Authentication/Begin", Reply::Ok(Begin(4, {EMAIL_PASSWORD})));
  AuthenticateResponse done;
  done.set_suggest_another_2fa_method(true);
  h.daemon->Script("/Authentication/Authenticate",
                   std::vector{Reply::Ok(Next({MakeStep(TWO_FACTOR, SUBMIT_2FA_TOTP_CODE)})), Reply::Ok(done)});
  // Status decides what is offered: the authenticator is on and is left out, SMS is off and
  // becomes entry 1, and the skip entry takes the next number, 2.
  h.daemon->Script("/TwoFactor/Status", Reply::Ok(Methods({{TOTP, true}, {SMS, false}})));
  auto o = h.Run({"login", "--silent", "-o", "acme", "-e", "user@example.com", "-p", "pw"}, "1\n1\n123456\n2\n");
  EXPECT_EQ(o, (Outcome{0,
                        kHead + "Available login methods: \n1: Email and password\n" + kMenuTail +
                            "Available 2FA methods:\n1: Authenticator app\n" + kMenuTail +
                            "Press CTRL-c to go back to the last step.\nEnter code from your authenticator: "
                            "Logged in.\n" +
                            Notice("We suggest you set up an alternative 2FA method in case you lose access to the "
                                   "app or the recovery codes.") +
                            "How would you like to set authentication for future logins?\n1: Enable authentication "
                            "with SMS\n2: Skip for now\n" +
                            kMenuTail,
                        ""}));
  EXPECT_EQ(h.daemon->CallsTo("/TwoFactor/Status").size(), 1u);
  // Skipping must neither start an enrolment nor undo the login that has just succeeded.
  EXPECT_TRUE(h.daemon->CallsTo("/TwoFactor/Challenge").empty());
  EXPECT_TRUE(h.daemon->CallsTo("/Authentication/Logout").empty());
}

TEST(TwoFactorSettings, MenuEnableAndDisable) {
  const std::string menu =
      "How would you like to set authentication for future logins?\n1: Disable authentication with Authenticator "
      "app\n2: Enable authentication with SMS\n" +
      kMenuTail;
  const std::string back = "Press CTRL-c to go back to the last step.\n";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<Reply>>> script;
    std::string input;
    Outcome want;
  };
  TwoFactorDisableMethodResponse last;
  last.set_setup_token("t");
  // The daemon reports that removing the last method ended the session. The client only prints the
  // two notices for it and sends no Logout of its own.
  last.set_logged_out(true);
  // Declining is a normal end with status 0. With no recovery codes in the EnableMethod reply, the
  // code notice is left out and a plain "Setup complete." follows, without the request to log in
  // again that the forced set-up prints.
  const std::vector<Case> cases = {
      {"not logged in",
       {{"/TwoFactor/Status", {Reply::Status(16, "invalid session")}}},
       "",
       {1, "", "Failed to get 2FA status: You’re logged out. Log in and try again.\n"}},
      {"disable declined",
       {},
       "1\nno\n",
       {0, menu + back + "Are you sure you want to disable Authenticator app? [yes/no]: ", ""}},
      {"disable the last method",
       {{"/TwoFactor/DisableMethod", {Reply::Ok(last)}}},
       "1\nyes\n",
       {0,
        menu + back + "Are you sure you want to disable Authenticator app? [yes/no]: " +
            "Authenticator app method is disabled.\n" + Notice("Last 2FA method disabled.") +
            Notice("You have been logged out."),
        ""}},
      {"SMS without recovery codes",
       {{"/TwoFactor/Challenge", {Reply::Ok(TwoFactorChallengeResponse())}},
        {"/TwoFactor/EnableMethod", {Reply::Ok(TwoFactorEnableMethodResponse())}}},
       "2\n+4915112345678\n4242\n",
       {0,
        menu + back + "Please enter your full phone number (include your country code): " +
            "Please enter the verification code to finish your setup: Setup complete.\n",
        ""}},
      {"input ends in the verification",
       {{"/TwoFactor/Challenge", {Reply::Ok(TwoFactorChallengeResponse())}}},
       "2\n+4915112345678\n",
       {1,
        menu + back + "Please enter your full phone number (include your country code): " +
            "Please enter the verification code to finish your setup: ",
        "EOF\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The unknown method gets no menu line and uses up no number, so SMS is entry 2 although it is
    // third in the reply.
    h.daemon->Script("/TwoFactor/Status", Reply::Ok(Methods({{TOTP, true}, {UNKNOWN_TF_METHOD, false}, {SMS, false}})));
    // The case's script goes in after the common Status reply, because the "not logged in" case
    // scripts Status again and its reply must be the one that counts.
    for (const auto& [method, replies] : c.script) h.daemon->Script(method, replies);
    EXPECT_EQ(h.Run({"settings", "2fa", "--silent"}, c.input), c.want);
    EXPECT_TRUE(h.daemon->CallsTo("/Authentication/Logout").empty());
    // The extra checks here and below find their case by its name, so a case that is renamed in
    // the table has to be renamed here too.
    if (c.name == "disable declined") {
      EXPECT_TRUE(h.daemon->CallsTo("/TwoFactor/DisableMethod").empty());
    }
    if (c.name == "SMS without recovery codes") {
      auto ch = h.daemon->CallsTo("/TwoFactor/Challenge").at(0).As<TwoFactorChallengeRequest>();
      EXPECT_EQ(ch.method(), SMS);
      // The phone number travels with the Challenge request, with its leading plus sign kept. The
      // code typed afterwards belongs to EnableMethod.
      EXPECT_EQ(ch.phone_no(), "+4915112345678");
    }
  }
}

TEST(TwoFactorText, KeyUriCodesAndEmailCheck) {
  // The organisation and the secret are both percent-encoded: a blank becomes %20, & becomes %26,
  // ? becomes %3F and # becomes %23. Left as they are, the last three would cut the label short or
  // change the query.
  EXPECT_EQ(::cli::OtpauthURI("Acme & Co?#x", "JBSW Y3DP"),
            "otpauth://totp/Acme%20%26%20Co%3F%23x?secret=JBSW%20Y3DP&issuer=SkyFarrow");
  // Letters, digits, hyphen, dot, underscore and tilde stay as they are.
  EXPECT_EQ(::cli::OtpauthURI("acme-1.org_x~", "ABC"), "otpauth://totp/acme-1.org_x~?secret=ABC&issuer=SkyFarrow");
  EXPECT_EQ(::cli::GroupedKey("abcdefgh"), "ABCD EFGH");
  // Ten characters give two groups of four and a rest of two, with no blank at the end.
  EXPECT_EQ(::cli::GroupedKey("abcdefghij"), "ABCD EFGH IJ");
  EXPECT_EQ(::cli::RecoveryCodesText({"abcdefghij", "klmnopqrst", "uvwxy"}),
            "\n\t·ABCDE FGHIJ\t·KLMNO PQRST\n\t·UVWXY\n");
  // An empty list still gives the leading newline.
  EXPECT_EQ(::cli::RecoveryCodesText({}), "\n");

  struct EmailCase {
    std::string text;
    bool ok;
  };
  // The check looks for an address anywhere in the text and does not demand that the whole text is
  // one. The limit on inner characters explains some pairs: in 例え both characters are at the ends
  // of the label, so it passes, and the capital in Example.com is the first character. A label
  // that begins with a hyphen is refused.
  const EmailCase emails[] = {
      {"user@example.com", true},
      {"  <user@example.com>  ", true},  // found inside other characters
      {"no-at-sign.example.com", false},
      {"", false},
      {"user@", false},
      {"first.last+tag@sub.example.co", true},
      {"first..last@example.com", true},  // "last@example.com" is inside
      {"\"quoted.user\"@example.com", true},
      {"\"quoted user\"@example.com", false},  // no blank inside quotes
      {"jürgen@example.de", true},
      {"user@münchen.de", false},  // inner characters of the dotted labels are a-z, 0-9 and -
      {"user@example.münchen", true},
      {"名前@例え.jp", true},
      {"user@[192.168.0.1]", true},
      {"user@-example.com", false},
      {"user@Example.com", true},
  };
  for (const auto& e : emails) EXPECT_EQ(::cli::ContainsEmailAddress(e.text), e.ok) << e.text;
}

// The login takes two Authenticate calls but only one line of input. The first call starts the
// exchange and brings the link, and the client then sends the waiting step by itself, without a
// menu.
TEST(LoginCommand, IdentityProviderWaitsForTheBrowser) {
  AuthenticateResponse started = Next({MakeStep(GOOGLE, WAIT_OAUTH)});
  started.set_oauth_redirect_link("https://idp.example/authorize?x=1");
  // Both cases share this screen, since the link is printed before the client waits for the second
  // reply.
  const std::string screen = kHead + "Available login methods: \n1: Email and password\n2: Google\n" + kMenuTail +
                             "\nFollow link to login:\nhttps://idp.example/authorize?x=1\n";
  struct Case {
    std::string name;
    // The reply to the second call, the one that waits for the browser.
    Reply wait;
    Outcome want;
  };
  const Case cases[] = {
      {"confirmed", Reply::Ok(Next({})), {0, screen + "Logged in.\n", ""}},
      {"no deep link in time",
       Reply::Status(4, "deadline"),
       {1, screen, "Could not log in: " + base::ErrDeadlineExceeded.Text() + "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.daemon->Script("/Authentication/Begin", Reply::Ok(Begin(2, {EMAIL_PASSWORD, GOOGLE})));
    h.daemon->Script("/Authentication/Authenticate", std::vector{Reply::Ok(started), c.wait});
    EXPECT_EQ(h.Run({"login", "--silent", "-o", "acme"}, "2\n"), c.want);
    auto auth = h.daemon->CallsTo("/Authentication/Authenticate");
    ASSERT_EQ(auth.size(), 2u);
    EXPECT_EQ(auth[0].As<AuthenticateRequest>().step().action(), INITIATE_OAUTH);
    EXPECT_EQ(auth[1].As<AuthenticateRequest>().step().method(), GOOGLE);
    EXPECT_EQ(auth[1].As<AuthenticateRequest>().step().action(), WAIT_OAUTH);
  }
}

// The clock stands still, so a second SMS request within the minute is always refused.
TEST(LoginCommand, SMSLimitAndGoingBack) {
  Harness h;
  h.daemon->Script("/Authentication/Begin", Reply::Ok(Begin(6, {EMAIL_PASSWORD})));
  // Five replies for five calls: password, failed SMS request, rejected recovery code, successful
  // SMS request, SMS code. The empty reply to the SMS request is not taken as a finished login;
  // the client goes on to ask for the code.
  h.daemon->Script(
      "/Authentication/Authenticate",
      std::vector{
          Reply::Ok(Next({MakeStep(TWO_FACTOR, TRIGGER_2FA_SMS), MakeStep(TWO_FACTOR, SUBMIT_2FA_RECOVERY_CODE)})),
          Reply::Status(13, "gateway down"), Reply::Status(3, "Wrong code"), Reply::Ok(Next({})), Reply::Ok(Next({}))});
  // SMS: the request fails, the limit holds, "maybe" asks again, "no" goes back; SMS again is
  // still within the minute, "yes" repeats the notice, "n" goes back; the recovery code is
  // rejected, and the new menu sends an SMS at once.
  auto o = h.Run({"login", "--silent", "-o", "acme", "-e", "user@example.com", "-p", "pw"},
                 "1\n1\nmaybe\nno\n1\nyes\nn\n2\nrc-1\n1\n4711\n");
  const std::string menu = "Available 2FA methods:\n1: SMS\n2: Recovery code\n" + kMenuTail;
  // The full 60 seconds remain each time because the clock does not move. The limit counts from
  // the request even though that request failed.
  const std::string wait = "SMS can be sent every 60 seconds. 60s remaining.\n";
  const std::string ask = "Resend code via SMS? [yes/no]: ";
  const std::string back = "Press CTRL-c to go back to the last step.\n";
  EXPECT_EQ(o, (Outcome{0,
                        kHead + "Available login methods: \n1: Email and password\n" + kMenuTail + menu +
                            "Failed to send 2FA code via SMS.\n" + wait + ask + "\n" + ask + menu + wait + ask + wait +
                            ask + menu + back + "Enter your recovery code: " + "Could not log in: Wrong code\n\n" +
                            menu + back + "Enter code that was sent to your phone number: Logged in.\n",
                        ""}));
  auto auth = h.daemon->CallsTo("/Authentication/Authenticate");
  // Each refused resend must stay within the client. A request for one would use up a scripted
  // reply and shift all the later ones.
  ASSERT_EQ(auth.size(), 5u);
  std::vector<std::pair<int, std::string>> sent;
  // Request 0 is the e-mail and password, which has no place in the second-factor sequence
  // compared below.
  for (size_t i = 1; i < auth.size(); ++i) {
    auto r = auth[i].As<AuthenticateRequest>();
    sent.emplace_back(r.step().action(), r.two_factor_code());
  }
  // The second SMS request goes out although the clock has not moved, so the limit lasts only
  // until a rejected code brings a new menu. SUBMIT_2FA_SMS_CODE was not among the offered steps;
  // the client moves on to it after the SMS request succeeds.
  EXPECT_EQ(sent, (std::vector<std::pair<int, std::string>>{{TRIGGER_2FA_SMS, ""},
                                                            {SUBMIT_2FA_RECOVERY_CODE, "rc-1"},
                                                            {TRIGGER_2FA_SMS, ""},
                                                            {SUBMIT_2FA_SMS_CODE, "4711"}}));
}

TEST(TwoFactorSettings, AuthenticatorEnrolmentWithQRCode) {
  Harness h;
  h.daemon->Script("/TwoFactor/Status", Reply::Ok(Methods({{TOTP, false}})));
  TwoFactorChallengeResponse challenge;
  challenge.set_totp_secret("JBFHX9CSUMMI2IFV");
  // The blank and the ampersand make the test depend on the encoding: the QR text must contain
  // Acme%20%26%20Co.
  challenge.set_organization("Acme & Co");
  h.daemon->Script("/TwoFactor/Challenge", Reply::Ok(challenge));
  h.daemon->Script("/TwoFactor/EnableMethod", Reply::Ok(TwoFactorEnableMethodResponse()));
  auto o = h.Run({"settings", "2fa", "--silent"}, "1\n1\n123456\n");
  // The expected picture is drawn by the same function the client's header provides, so this test
  // checks the text inside the code and its place on the screen, not the drawing itself.
  auto qr = ::cli::RenderQR("otpauth://totp/Acme%20%26%20Co?secret=JBFHX9CSUMMI2IFV&issuer=SkyFarrow");
  // The result may be empty, and it is dereferenced in the expected screen, so the test has to
  // stop here if nothing was drawn.
  ASSERT_TRUE(qr);
  EXPECT_EQ(
      o,
      (Outcome{0,
               "How would you like to set authentication for future logins?\n1: Enable authentication with "
               "Authenticator app\n" +
                   kMenuTail + "Press CTRL-c to go back to the last step.\n\n" +
                   Notice("Please download an authenticator app") +
                   "You can choose Google Authenticator, Authy, or another authenticator type app. Go to "
                   "the app store to download one on your phone.\n"
                   "\nChoose how would you like to enter your code:\n1: Scan QR code\n2: Enter key manually\n" +
                   kMenuTail + *qr + "Please enter the verification code to finish your setup: " + "Setup complete.\n",
               ""}));
  auto en = h.daemon->CallsTo("/TwoFactor/EnableMethod").at(0).As<TwoFactorEnableMethodRequest>();
  EXPECT_EQ(en.method(), TOTP);
  EXPECT_EQ(en.totp_secret(), "JBFHX9CSUMMI2IFV");
  // Enrolment from the settings runs in a session that is already logged in. The challenge carried
  // no setup token, so the field stays empty, and no logout follows as it does after the forced
  // set-up.
  EXPECT_EQ(en.setup_token(), "");
  EXPECT_TRUE(h.daemon->CallsTo("/Authentication/Logout").empty());
}

}  // namespace
}  // namespace cmd::cli::testing
