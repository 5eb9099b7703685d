// Login and two-factor enrolment as a user meets them: the built program in a tmux pane against
// the stub daemon, answers typed at each prompt, and the whole screen compared.
#include <gtest/gtest.h>

#include "cmd/cli/testing_replies.h"
#include "cmd/cli/tmux_harness.h"

namespace cmd::cli::testing {
namespace {

using ::testing::stubdaemon::Reply;
using ::testing::stubdaemon::StubDaemon;

// Plays logins and two-factor enrolments through the built program and compares the screen, the
// exit status and, where the screen can't tell, the requests that reached the daemon. Each case
// gives scripted replies, a command line, the keys for each prompt and the expected screen;
// RunCases carries them out. Replies to one method are listed in the order the login asks for
// them. Screens are put together from named pieces such as {login}, and the keys must match the
// answers these pieces contain.
const std::string kProgram = SF_CLI_PROGRAM;

// Pieces of screens that several runs show.
const std::string kLogin = R"screen({advice}Visit skyfarrow.com

Available login methods: 
1: Email and password

Select [number]: 1
)screen";
// Runs from the 2FA menu to the open prompt of the suggestion, answers included, so a case that
// uses it has to type 1 and then 123456. The case itself adds what is answered at the last prompt,
// 1 or ^C.
const std::string kSuggestion = R"screen(Available 2FA methods:
1: Authenticator app

Select [number]: 1
Press CTRL-c to go back to the last step.
Enter code from your authenticator: 123456
Logged in.
We suggest you set up an alternative 2FA method in case you lose access to the app or the recovery codes.
How would you like to set authentication for future logins?
1: Enable authentication with SMS
2: Skip for now

Select [number]: )screen";
const std::string kAuthenticator = R"screen(Press CTRL-c to go back to the last step.

Please download an authenticator app
You can choose Google Authenticator, Authy, or another authenticator type app. Go to the app store to download one on your phone.

Choose how would you like to enter your code:
1: Scan QR code
2: Enter key manually

Select [number]: )screen";
const std::string kForced = R"screen(Two-factor authentication must be set up in order to log in.
Please select an authentication method:
1: Authenticator app
2: SMS

Select [number]: )screen";
// With both methods still off, as in the settings run, both are offered and there is no Skip
// entry. The suggestion lists just SMS, as the authenticator is already on.
const std::string kMethods = R"screen(How would you like to set authentication for future logins?
1: Enable authentication with Authenticator app
2: Enable authentication with SMS

Select [number]: )screen";
// The layout of the codes from WithRecoveryCodes: upper case, groups of five, two codes to a line.
// The third code has a single group and stands alone on the second line.
const std::string kCodes =
    R"screen(These are your recovery codes. Make sure to save them somewhere safe. You will not receive them again:

        ·ABCDE FGHIJ    ·KLMNO PQRST
        ·UVWXY
Setup complete. Please log in again using two-factor authentication.
)screen";
const std::vector<std::pair<std::string, std::string>> kPieces = {
    {"login", kLogin},   {"suggestion", kSuggestion}, {"authenticator", kAuthenticator},
    {"forced", kForced}, {"methods", kMethods},       {"codes", kCodes}};

// Reads the login request with index i, counted from 0. One login makes several such calls, and
// at() throws if it stopped earlier.
AuthenticateRequest AuthAt(const StubDaemon& d, size_t i) {
  return d.CallsTo("/Authentication/Authenticate").at(i).As<AuthenticateRequest>();
}

// Answer to a login whose account has to enrol first. The later enrolment calls must carry the
// setup code back as their setup token.
AuthenticateResponse SetupRequired() {
  AuthenticateResponse r = Next({MakeStep(TWO_FACTOR, SETUP_2FA)});
  r.set_two_factor_setup_code("setup-token-1");
  return r;
}

AuthenticateResponse Suggesting() {
  AuthenticateResponse r;
  r.set_suggest_another_2fa_method(true);
  return r;
}

// The secret is in lower case here. The screen shows it as JBSW Y3DP EHPK 3PXP, in upper case and
// groups of four.
TwoFactorChallengeResponse TotpChallenge() {
  TwoFactorChallengeResponse r;
  r.set_totp_secret("jbakq3syrdoz7pza");
  r.set_organization("Acme");
  return r;
}

// The lengths matter to the layout: ten letters make two groups, the five of uvwxy make one. An
// enrolment answered without codes ends in "Setup complete." and no logout.
TwoFactorEnableMethodResponse WithRecoveryCodes() {
  TwoFactorEnableMethodResponse r;
  for (auto c : {"abcdefghij", "klmnopqrst", "uvwxy"}) r.add_recovery_codes(c);
  return r;
}

// Logins without an enrolment, some of which fail. Declined terms end the program with status 1,
// but a wrong 2FA code leads back to the menu of methods.
TEST(LoginScreens, Paths) {
  // The link is shown on the screen, and the next call to Authenticate has to carry the WAIT_OAUTH
  // step.
  AuthenticateResponse oauth = Next({MakeStep(GOOGLE, WAIT_OAUTH)});
  oauth.set_oauth_redirect_link("https://idp.example/authorize?x=1");
  // The number after the keys says which appearance of a prompt is meant. In the first case "ab"
  // is under the minimum of 3 characters, so "acme" goes in at the second Organization prompt;
  // without the 2, the first prompt, still on the screen, would match too.
  const std::vector<ScreenCase> cases = {
      {"typed organisation, e-mail and hidden password, then the terms",
       {{"/Authentication/Begin", {Reply::Ok(Begin(3, {EMAIL_PASSWORD, GOOGLE}))}},
        {"/Authentication/Authenticate",
         {Reply::Ok(Next({MakeStep(EMAIL_PASSWORD, AGREE_TO_TERMS_OF_SERVICE),
                          MakeStep(EMAIL_PASSWORD, DECLINE_TO_TERMS_OF_SERVICE)})),
          Reply::Ok(Next({}))}}},
       "login",
       {{"Organization:", "ab Enter"},
        {"Organization:", "acme Enter", 2},
        {"Select [number]:", "1 Enter"},
        {"Email:", "not-an-address Enter"},
        {"Email:", "user@example.com Enter", 2},
        {"Password:", "Tty-Secret-42 Enter"},
        {"Select [number]:", "1 Enter", 2}},
       0,
       R"screen({advice}Visit skyfarrow.com

Organization: ab
Organization ID must be minimum 3 characters in length and contain the following symbols: 
 a-z, A-Z, 0-9, -, _, .
Organization: acme
Available login methods: 
1: Email and password
2: Google

Select [number]: 1
Email: not-an-address
Please enter correct email address
Email: user@example.com

To use SkyFarrow's service, please review and agree to our Terms of Service:
https://skyfarrow.com/terms-of-service

1: Agree & continue
2: Decline

Select [number]: 1
Logged in.
)screen",
       [](const StubDaemon& d, const auto&) {
         // The screen shows no trace of the password, so the request is where it can be seen that
         // it was read in full.
         EXPECT_EQ(AuthAt(d, 0).email_password().password(), "Tty-Secret-42");
         EXPECT_EQ(AuthAt(d, 1).step().action(), AGREE_TO_TERMS_OF_SERVICE);
       }},
      {"identity provider",
       {{"/Authentication/Begin", {Reply::Ok(Begin(3, {EMAIL_PASSWORD, GOOGLE}))}},
        {"/Authentication/Authenticate", {Reply::Ok(oauth), Reply::Ok(Next({}))}}},
       "login -o acme",
       {{"Select [number]:", "2 Enter"}},
       0,
       R"screen({advice}Visit skyfarrow.com

Available login methods: 
1: Email and password
2: Google

Select [number]: 2

Follow link to login:
https://idp.example/authorize?x=1
Logged in.
)screen",
       [](const StubDaemon& d, const auto&) { EXPECT_EQ(AuthAt(d, 1).step().action(), WAIT_OAUTH); }},
      {"temporary access",
       {{"/Authentication/Begin", {Reply::Ok(Begin(3, {CAPTIVE_PORTAL}))}},
        {"/Authentication/Authenticate", {Reply::Ok(Next({}))}}},
       "login -o acme",
       {{"Select [number]:", "1 Enter"}},
       0,
       R"screen({advice}Visit skyfarrow.com

Available login methods: 
1: Get temporary access if you need it.

Select [number]: 1
Temporary internet access activated.
)screen"},
      {"terms declined",
       {{"/Authentication/Begin", {Reply::Ok(Begin(3, {EMAIL_PASSWORD}))}},
        {"/Authentication/Authenticate",
         {Reply::Ok(Next({MakeStep(EMAIL_PASSWORD, AGREE_TO_TERMS_OF_SERVICE)})),
          Reply::Status(10, "Terms of Service must be accepted to use SkyFarrow")}}},
       "--silent login -o acme -e user@example.com -p pw",
       {{"Select [number]:", "1 Enter"}, {"Select [number]:", "2 Enter", 2}},
       1,
       R"screen({login}
To use SkyFarrow's service, please review and agree to our Terms of Service:
https://skyfarrow.com/terms-of-service

1: Agree & continue
2: Decline

Select [number]: 2
Could not log in: Terms of Service must be accepted to use SkyFarrow
)screen"},
      {"already logged in",
       {{"/Authentication/Begin", {Reply::Status(9, "already logged in")}}},
       "login -o acme",
       {},
       1,
       R"screen({advice}Visit skyfarrow.com

You are already logged in. If you wish to switch users - logout first
)screen"},
      {"SMS code rejected, then a recovery code",
       {{"/Authentication/Begin", {Reply::Ok(Begin(3, {EMAIL_PASSWORD}))}},
        {"/Authentication/Authenticate",
         {Reply::Ok(Next({MakeStep(TWO_FACTOR, TRIGGER_2FA_SMS), MakeStep(TWO_FACTOR, SUBMIT_2FA_RECOVERY_CODE)})),
          Reply::Ok(Next({})), Reply::Status(3, "Wrong code"), Reply::Ok(Next({}))}}},
       "--silent login -o acme -e user@example.com -p pw",
       {{"Select [number]:", "1 Enter"},
        {"Select [number]:", "1 Enter", 2},
        {"sent to your phone number:", "4711 Enter"},
        {"Select [number]:", "2 Enter", 3},
        {"Enter your recovery code:", "rc-1 Enter"}},
       0,
       R"screen({login}Available 2FA methods:
1: SMS
2: Recovery code

Select [number]: 1
Press CTRL-c to go back to the last step.
Enter code that was sent to your phone number: 4711
Could not log in: Wrong code

Available 2FA methods:
1: SMS
2: Recovery code

Select [number]: 2
Press CTRL-c to go back to the last step.
Enter your recovery code: rc-1
Logged in.
)screen",
       [](const StubDaemon& d, const auto&) {
         // Four calls in all: 0 is the e-mail login, 1 asks for the SMS, 2 sends the rejected code
         // and 3 the recovery code, in the same field.
         EXPECT_EQ(AuthAt(d, 1).step().action(), TRIGGER_2FA_SMS);
         EXPECT_EQ(AuthAt(d, 2).two_factor_code(), "4711");
         EXPECT_EQ(AuthAt(d, 3).two_factor_code(), "rc-1");
       }},
  };
  RunCases(kProgram, cases, kPieces);
}

// Enrolment reached from a login. Forced by SetupRequired, its menu has no entry to skip it;
// offered by Suggesting, the login already stands, so leaving or skipping it must exit with 0 and
// without a logout.
TEST(LoginScreens, ForcedEnrolmentAndSuggestion) {
  // CTRL-c acts one level at a time. Inside an enrolment it leads back to the menu above; at the
  // menu of the suggestion it ends the program. The ^C in the screens is the terminal's echo of
  // the key.
  const std::vector<ScreenCase> cases = {
      {"forced SMS enrolment ends in the recovery codes and a logout",
       {{"/Authentication/Begin", {Reply::Ok(Begin(3, {EMAIL_PASSWORD}))}},
        {"/Authentication/Authenticate", {Reply::Ok(SetupRequired())}},
        {"/TwoFactor/Challenge", {Reply::Ok(TwoFactorChallengeResponse())}},
        {"/TwoFactor/EnableMethod", {Reply::Ok(WithRecoveryCodes())}},
        {"/Authentication/Logout", {Reply::Ok(LogoutResponse())}}},
       "--silent login -o acme -e user@example.com -p pw",
       {{"Select [number]:", "1 Enter"},
        {"Select [number]:", "2 Enter", 2},
        {"country code):", "+4915112345678 Enter"},
        {"finish your setup:", "123456 Enter"}},
       0,
       R"screen({login}{forced}2
Press CTRL-c to go back to the last step.
Please enter your full phone number (include your country code): +4915112345678
Please enter the verification code to finish your setup: 123456
{codes})screen",
       [](const StubDaemon& d, const auto&) {
         auto ch = d.CallsTo("/TwoFactor/Challenge").at(0).As<TwoFactorChallengeRequest>();
         EXPECT_EQ(ch.method(), SMS);
         EXPECT_EQ(ch.phone_no(), "+4915112345678");
         EXPECT_EQ(ch.setup_token(), "setup-token-1");
         auto en = d.CallsTo("/TwoFactor/EnableMethod").at(0).As<TwoFactorEnableMethodRequest>();
         EXPECT_EQ(en.code(), "123456");
         EXPECT_EQ(en.setup_token(), "setup-token-1");
         // One logout, because recovery codes were handed out and the user is told to log in
         // again.
         EXPECT_EQ(d.CallsTo("/Authentication/Logout").size(), 1u);
       }},
      {"CTRL-c inside the forced enrolment goes back to its menu",
       {{"/Authentication/Begin", {Reply::Ok(Begin(3, {EMAIL_PASSWORD}))}},
        {"/Authentication/Authenticate", {Reply::Ok(SetupRequired())}},
        {"/TwoFactor/Challenge", {Reply::Ok(TotpChallenge())}},
        {"/TwoFactor/EnableMethod", {Reply::Ok(TwoFactorEnableMethodResponse())}}},
       "--silent login -o acme -e user@example.com -p pw",
       {{"Select [number]:", "1 Enter"},
        {"Select [number]:", "2 Enter", 2},
        {"country code):", "C-c"},
        {"Select [number]:", "1 Enter", 3},
        {"Select [number]:", "2 Enter", 4},
        {"finish your setup:", "123456 Enter"}},
       0,
       R"screen({login}{forced}2
Press CTRL-c to go back to the last step.
Please enter your full phone number (include your country code): ^C

{forced}1
{authenticator}2
Please enter the following code into your Authenticator app:

        JBSW Y3DP EHPK 3PXP

Please enter the verification code to finish your setup: 123456
Setup complete.
)screen",
       [](const StubDaemon& d, const auto&) {
         auto ch = d.CallsTo("/TwoFactor/Challenge");
         // The phone prompt was left before a number was entered, so the SMS attempt made no call
         // and the one challenge is for TOTP. ASSERT guards the index below.
         ASSERT_EQ(ch.size(), 1u);
         EXPECT_EQ(ch[0].As<TwoFactorChallengeRequest>().method(), TOTP);
         EXPECT_TRUE(d.CallsTo("/Authentication/Logout").empty());
       }},
      {"CTRL-c at the suggestion keeps the login",
       {{"/Authentication/Begin", {Reply::Ok(Begin(3, {EMAIL_PASSWORD}))}},
        {"/Authentication/Authenticate",
         {Reply::Ok(Next({MakeStep(TWO_FACTOR, SUBMIT_2FA_TOTP_CODE)})), Reply::Ok(Suggesting())}},
        {"/TwoFactor/Status", {Reply::Ok(Methods({{TOTP, true}, {SMS, false}}))}}},
       "--silent login -o acme -e user@example.com -p pw",
       {{"Select [number]:", "1 Enter"},
        {"Select [number]:", "1 Enter", 2},
        {"authenticator:", "123456 Enter"},
        {"Select [number]:", "C-c", 3}},
       0,
       R"screen({login}{suggestion}^C)screen",
       [](const StubDaemon& d, const auto&) {
         EXPECT_TRUE(d.CallsTo("/Authentication/Logout").empty());
         EXPECT_TRUE(d.CallsTo("/TwoFactor/Challenge").empty());
       }},
      {"CTRL-c inside an enrolment of the suggestion goes back to its menu",
       {{"/Authentication/Begin", {Reply::Ok(Begin(3, {EMAIL_PASSWORD}))}},
        {"/Authentication/Authenticate",
         {Reply::Ok(Next({MakeStep(TWO_FACTOR, SUBMIT_2FA_TOTP_CODE)})), Reply::Ok(Suggesting())}},
        {"/TwoFactor/Status", {Reply::Ok(Methods({{TOTP, true}, {SMS, false}}))}}},
       "--silent login -o acme -e user@example.com -p pw",
       {{"Select [number]:", "1 Enter"},
        {"Select [number]:", "1 Enter", 2},
        {"authenticator:", "123456 Enter"},
        {"Select [number]:", "1 Enter", 3},
        {"country code):", "C-c"},
        {"Select [number]:", "2 Enter", 4}},
       0,
       R"screen({login}{suggestion}1
Press CTRL-c to go back to the last step.
Please enter your full phone number (include your country code): ^C

How would you like to set authentication for future logins?
1: Enable authentication with SMS
2: Skip for now

Select [number]: 2
)screen",
       [](const StubDaemon& d, const auto&) {
         EXPECT_TRUE(d.CallsTo("/Authentication/Logout").empty());
         // CTRL-c came at the phone number, before the challenge, and Skip makes none either.
         EXPECT_TRUE(d.CallsTo("/TwoFactor/Challenge").empty());
       }},
  };
  RunCases(kProgram, cases, kPieces);
}

// Here the methods on offer come from /TwoFactor/Status, and after a wrong code the code is asked
// for again without going back to the menu.
TEST(TwoFactorScreens, SettingsEnrolment) {
  // Prompts are counted over the whole run: the menu is 1, the entry choice left with CTRL-c 2,
  // the menu again 3 and the entry choice 4. The code prompt has its own count.
  const std::vector<ScreenCase> cases = {
      {"CTRL-c in the authenticator enrolment, then the typed key",
       {{"/TwoFactor/Status", {Reply::Ok(Methods({{TOTP, false}, {SMS, false}}))}},
        {"/TwoFactor/Challenge", {Reply::Ok(TotpChallenge())}},
        {"/TwoFactor/EnableMethod", {Reply::Status(3, "Wrong code"), Reply::Ok(WithRecoveryCodes())}},
        {"/Authentication/Logout", {Reply::Ok(LogoutResponse())}}},
       "settings 2fa",
       {{"Select [number]:", "1 Enter"},
        {"Select [number]:", "C-c", 2},
        {"Select [number]:", "1 Enter", 3},
        {"Select [number]:", "2 Enter", 4},
        {"finish your setup:", "000000 Enter"},
        {"finish your setup:", "123456 Enter", 2}},
       0,
       R"screen({methods}1
{authenticator}^C

{methods}1
{authenticator}2
Please enter the following code into your Authenticator app:

        JBSW Y3DP EHPK 3PXP

Please enter the verification code to finish your setup: 000000
Failed to enable 2FA method: Wrong code

Please enter the verification code to finish your setup: 123456
{codes})screen",
       [](const StubDaemon& d, const auto&) {
         // The challenge is made before the choice between QR code and typed key, so the attempt
         // left with CTRL-c counts too. The retry after 000000 adds none and goes on with the same
         // secret.
         EXPECT_EQ(d.CallsTo("/TwoFactor/Challenge").size(), 2u);
         auto en = d.CallsTo("/TwoFactor/EnableMethod").at(1).As<TwoFactorEnableMethodRequest>();
         EXPECT_EQ(en.method(), TOTP);
         // The secret goes back as the daemon sent it, in lower case and without the spaces shown
         // on the screen.
         EXPECT_EQ(en.totp_secret(), "jbakq3syrdoz7pza");
         EXPECT_EQ(en.code(), "123456");
         EXPECT_EQ(d.CallsTo("/Authentication/Logout").size(), 1u);
       }},
  };
  RunCases(kProgram, cases, kPieces);
}

}  // namespace
}  // namespace cmd::cli::testing
