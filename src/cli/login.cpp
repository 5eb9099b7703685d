// The `login` command: one login session in the daemon, driven screen by screen through the
// steps the daemon names (initial method, terms, identity-provider wait, second factor or its
// forced set-up), with CTRL-c logging the half-finished session out.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <map>

#include "base/scope_guard.h"
#include "cli/auth_frame.h"
#include "cli/call.h"
#include "cli/cli.h"
#include "cli/errors.h"
#include "cli/spinner.h"
#include "cli/two_factor.h"
#include "ipc/2fa.pb.h"
#include "ipc/authentication.grpc.pb.h"
#include "rpc/client.h"
#include "rpc/errors.h"

namespace cli {

namespace {

constexpr std::string_view kWebSite = "skyfarrow.com";
constexpr std::string_view kTermsPage = "https://skyfarrow.com/terms-of-service";
constexpr std::string_view kOrganizationInvalid =
    "Organization ID must be minimum 3 characters in length and contain the following symbols: \n a-z, A-Z, 0-9, "
    "-, _, .";
constexpr std::string_view kAlreadyLoggedIn = "You are already logged in. If you wish to switch users - logout first";
constexpr std::string_view kCouldNotLogIn = "Could not log in";
constexpr auto kSMSInterval = std::chrono::seconds(60);

// These labels are both menu text and keys: Select2FAMethodFrame branches on them and
// TwoFactorAction turns the chosen one back into an action.
constexpr std::string_view kLabelSMS = "SMS";
constexpr std::string_view kLabelTOTP = "Authenticator app";
constexpr std::string_view kLabelRecovery = "Recovery code";
constexpr std::string_view kLabelUnknown = "UNKNOWN";

// One table, read both ways.
const std::vector<std::pair<Method, std::string>>& MethodLabels() {
  // Labels must stay distinct, because MethodOf returns the first row whose label matches.
  static const std::vector<std::pair<Method, std::string>> table = {
      {EMAIL_PASSWORD, "Email and password"},
      {GOOGLE, "Google"},
      {AZURE, "Azure"},
      {OKTA, "Okta"},
      {ONE_LOGIN, "OneLogin"},
      {JUMPCLOUD, "JumpCloud"},
      {CAPTIVE_PORTAL, "Get temporary access if you need it."},
  };
  return table;
}

std::string LabelOf(Method m) {
  for (const auto& [method, label] : MethodLabels()) {
    if (method == m) return label;
  }
  return "";
}

// The way back from a picked menu label. A method without a row becomes an empty label and then
// NO_METHOD, which InitialFrame rejects as unsupported.
Method MethodOf(const std::string& label) {
  if (label.empty()) return NO_METHOD;
  for (const auto& [method, l] : MethodLabels()) {
    if (l == label) return method;
  }
  return NO_METHOD;
}

std::string TwoFactorLabel(Action a) {
  switch (a) {
    case TRIGGER_2FA_SMS:
    case SUBMIT_2FA_SMS_CODE: return std::string(kLabelSMS);
    case SUBMIT_2FA_TOTP_CODE: return std::string(kLabelTOTP);
    case SUBMIT_2FA_RECOVERY_CODE: return std::string(kLabelRecovery);
    default: return std::string(kLabelUnknown);
  }
}

// Not the exact inverse of TwoFactorLabel: TRIGGER_2FA_SMS becomes "SMS" and comes back as
// SUBMIT_2FA_SMS_CODE, because SendSMSFrame has already sent the trigger by the time the code is
// submitted.
Action TwoFactorAction(const std::string& label) {
  if (label == kLabelSMS) return SUBMIT_2FA_SMS_CODE;
  if (label == kLabelTOTP) return SUBMIT_2FA_TOTP_CODE;
  if (label == kLabelRecovery) return SUBMIT_2FA_RECOVERY_CODE;
  return NO_ACTION;
}

Steps StepsOf(const google::protobuf::RepeatedPtrField<::Step>& next) { return Steps(next.begin(), next.end()); }

// What every login screen shares.
struct Session {
  // cli and client are borrowed, so a Session must not outlive either; the login frames in turn
  // borrow the Session.
  const CLI& cli;
  const rpc::Client& client;
  std::unique_ptr<Authentication::Stub> auth;
  bool silent = false;
  // Set by SelectAuthMethod from the Begin reply; Authenticate stamps it on every request.
  uint32_t id = 0;
  Method method = NO_METHOD;
  std::string organization;

  const Terminal& term() const { return cli.Term; }

  // One Authenticate call, under the spinner unless spin is empty.
  base::Result<AuthenticateResponse> Authenticate(const base::Context& ctx, AuthenticateRequest& req,
                                                  std::string_view spin) const {
    // The session id is filled in here, so callers build requests without it; that is why req is
    // not const.
    req.set_session(id);
    std::optional<Spinner> spinner;
    if (!spin.empty()) {
      spinner.emplace(term(), silent);
      spinner->Message(std::string(spin));
    }
    auto reply = Unary<AuthenticateResponse>(
        ctx, [&](grpc::ClientContext* c, AuthenticateResponse* r) { return auth->Authenticate(c, req, r); });
    if (spinner) spinner->Stop();
    return reply;
  }
};

// The details are a oneof, so the case is checked first; any other case gives an empty token.
std::string SetupTokenOf(const AuthenticateResponse& reply) {
  return reply.details_case() == AuthenticateResponse::kTwoFactorSetupCode ? reply.two_factor_setup_code() : "";
}

AuthenticateRequest StepRequest(Method m, Action a) {
  AuthenticateRequest req;
  req.mutable_step()->set_method(m);
  req.mutable_step()->set_action(a);
  return req;
}

base::Error LoginError(const base::Error& err) {
  if (IsDaemonError(err, rpc::ErrAlreadyLoggedIn)) return UserError(std::string(kAlreadyLoggedIn));
  return WrapGrpcErr(err, kCouldNotLogIn);
}

// Opens the login with the chosen method: for e-mail and password it checks the address and
// prompts for a password that was not given, the provider methods ask for a redirect link, and the
// captive portal needs no input. The reply's link and set-up token go into the result for RunChain
// to hand on.
class InitialFrame final : public AuthFrame {
 public:
  InitialFrame(const Session& s, std::string email, const base::SecureString& password)
      : s_(s), email_(std::move(email)), password_(password) {}

  base::Result<AuthFrameResult> Enter(const base::Context& ctx, const Steps&) override {
    AuthenticateRequest req;
    base::SecureString typed;
    switch (s_.method) {
      case EMAIL_PASSWORD: {
        auto email = s_.term().EnsureInputCorrect(ctx, "Email", email_, "Please enter correct email address",
                                                  [](const std::string& a) { return ContainsEmailAddress(a); });
        if (!email) return base::Fail(base::Wrap(email.error(), "Error getting your email from command line"));
        // Points at whichever password applies, the caller's or the typed one, without copying
        // either.
        const base::SecureString* password = &password_;
        if (password_.Empty()) {
          auto read = s_.term().PromptAndReadHiddenString(ctx, "Password");
          if (!read) return base::Fail(base::Wrap(read.error(), "Error getting your password from command line"));
          typed = std::move(*read);
          password = &typed;
        }
        req = StepRequest(EMAIL_PASSWORD, SUBMIT_EMAIL_PASSWORD);
        req.mutable_email_password()->set_email(*email);
        req.mutable_email_password()->set_password(std::string(password->View()));
        break;
      }
      case GOOGLE:
      case AZURE:
      case OKTA:
      case ONE_LOGIN:
      case JUMPCLOUD: req = StepRequest(s_.method, INITIATE_OAUTH); break;
      case CAPTIVE_PORTAL: req = StepRequest(CAPTIVE_PORTAL, CAPTIVE_PORTAL_LOGIN); break;
      default: return base::Fail(UserError("Unsupported login method"));
    }
    auto reply = s_.Authenticate(ctx, req, "Authenticating...");
    // The request's copy of the password goes with the typed one, on every path.
    if (req.has_email_password()) {
      // mutable_password gives the field's own buffer, so the bytes are overwritten in place
      // before the request is destroyed.
      std::string* p = req.mutable_email_password()->mutable_password();
      base::WipeMemory(p->data(), p->size());
    }
    typed.Clear();
    if (!reply) return base::Fail(LoginError(reply.error()));
    AuthFrameResult out;
    out.result[std::string(kAuthRedirectLink)] =
        reply->details_case() == AuthenticateResponse::kOauthRedirectLink ? reply->oauth_redirect_link() : "";
    out.result[std::string(k2FASetupToken)] = SetupTokenOf(*reply);
    out.steps = StepsOf(reply->next());
    return out;
  }

 private:
  const Session& s_;
  std::string email_;
  const base::SecureString& password_;
};

// The key itself is the signal and its value stays empty; CLI::Login tests for it with contains.
void NoteSuggestion(const AuthenticateResponse& reply, FrameResult& result) {
  if (reply.details_case() == AuthenticateResponse::kSuggestAnother2FaMethod && reply.suggest_another_2fa_method()) {
    result[std::string(kSuggestAnother2FAMethod)] = "";
  }
}

// Shows the terms only when the first step is about them. Otherwise it returns the steps
// untouched, which lets RunChain call it after each of the other screens whether or not terms are
// due.
class TermsFrame final : public AuthFrame {
 public:
  explicit TermsFrame(const Session& s) : s_(s) {}
  base::Result<AuthFrameResult> Enter(const base::Context& ctx, const Steps& steps) override {
    if (steps.empty() ||
        (steps[0].action() != AGREE_TO_TERMS_OF_SERVICE && steps[0].action() != DECLINE_TO_TERMS_OF_SERVICE)) {
      return AuthFrameResult{{}, steps};
    }
    s_.term().Printf("\n{}:\n{}\n\n", "To use SkyFarrow's service, please review and agree to our Terms of Service",
                     kTermsPage);
    auto choice = s_.term().PickChoice(ctx, {"Agree & continue", "Decline"});
    if (!choice) return base::Fail(choice.error());
    // The choice counts from 1: 1 agrees, 2 declines. Declining is sent to the daemon too, and its
    // reply decides what follows.
    auto req = StepRequest(steps[0].method(), *choice == 1 ? AGREE_TO_TERMS_OF_SERVICE : DECLINE_TO_TERMS_OF_SERVICE);
    auto reply = s_.Authenticate(ctx, req, "");
    if (!reply) return base::Fail(WrapGrpcErr(reply.error(), kCouldNotLogIn));
    AuthFrameResult out;
    NoteSuggestion(*reply, out.result);
    out.steps = StepsOf(reply->next());
    return out;
  }

 private:
  const Session& s_;
};

// Prints the provider's link and waits in a single call until the daemon answers. It acts only if
// the first step is WAIT_OAUTH for the session's own method; after an e-mail login that goes
// straight to a TWO_FACTOR step, the steps pass through unchanged.
class OAuthFrame final : public AuthFrame {
 public:
  OAuthFrame(const Session& s, std::string link) : s_(s), link_(std::move(link)) {}
  base::Result<AuthFrameResult> Enter(const base::Context& ctx, const Steps& steps) override {
    if (steps.empty() || steps[0].method() != s_.method || steps[0].action() != WAIT_OAUTH) {
      return AuthFrameResult{{}, steps};
    }
    s_.term().Printf("\nFollow link to login:\n{}\n", link_);
    auto req = StepRequest(s_.method, WAIT_OAUTH);
    auto reply = s_.Authenticate(ctx, req, "Waiting for login confirmation...");
    if (!reply) return base::Fail(WrapGrpcErr(reply.error(), kCouldNotLogIn));
    AuthFrameResult out;
    out.result[std::string(k2FASetupToken)] = SetupTokenOf(*reply);
    out.steps = StepsOf(reply->next());
    return out;
  }

 private:
  const Session& s_;
  std::string link_;
};

// Asks the daemon to text a code, at most once a minute per method menu.
class SendSMSFrame final : public Frame {
 public:
  explicit SendSMSFrame(const Session& s) : s_(s) {}
  base::Result<FrameResult> Enter(const base::Context& ctx) override {
    for (;;) {
      const base::Time now = s_.cli.Clock->Now();
      if (!last_try_ || now.Sub(*last_try_) >= kSMSInterval) {
        // Recorded before the call, so a failed attempt also starts the 60 seconds and the next
        // round normally lands in the countdown below.
        last_try_ = now;
        auto req = StepRequest(TWO_FACTOR, TRIGGER_2FA_SMS);
        auto reply = s_.Authenticate(ctx, req, "");
        if (reply) return FrameResult{};
        if (ctx.Done()) return base::Fail(ErrFrameWasCanceled);
        s_.term().Write("Failed to send 2FA code via SMS.\n");
        continue;
      }
      const auto left = kSMSInterval - now.Sub(*last_try_);
      // Rounded up: 12.3 seconds after a try 47.7 are left and 48 is shown, and the count never
      // reads 0 while the wait is on.
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
      s_.term().Printf("SMS can be sent every 60 seconds. {}s remaining.\n", seconds);
      for (;;) {
        auto answer = s_.term().PromptAndReadString(ctx, "Resend code via SMS? [yes/no]");
        if (!answer) {
          if (IsContextError(answer.error())) return base::Fail(ErrFrameWasCanceled);
          // An empty line falls through to ask again; other read errors end the screen.
          if (!base::Is(answer.error(), ErrUnexpectedNewline)) return base::Fail(answer.error());
        } else if (std::regex_match(*answer, YesNoPattern())) {
          if (*answer == "n" || *answer == "no") return base::Fail(ErrFrameWasCanceled);
          // Yes does not send by itself; it returns to the clock check. A yes at 20 seconds brings
          // a new countdown, one after 60 seconds sends.
          break;
        }
        s_.term().Write("\n");
      }
    }
  }

 private:
  const Session& s_;
  // Lives as long as the menu that holds this frame, so going back and picking SMS again does not
  // reset the wait.
  std::optional<base::Time> last_try_;
};

// Reads one code; CTRL-c goes back to the method menu.
class CodeFrame final : public Frame {
 public:
  CodeFrame(const Terminal& term, std::string prompt) : term_(term), prompt_(std::move(prompt)) {}
  base::Result<FrameResult> Enter(const base::Context& ctx) override {
    auto back = ArmGoBack(term_, ctx);
    base::ScopeGuard stop([&] {
      back->Stop();
      back->WaitDone();
    });
    for (;;) {
      term_.Printf("{}: ", prompt_);
      // Read under the handler's context, so CTRL-c ends this read; Select2FAMethodFrame then
      // looks at ctx to tell going back from the end of the login.
      auto word = term_.ScanfWithCtx(back->Ctx(), ReadShape::kWordEndsLine);
      if (word) return FrameResult{{std::string(k2FACode), *word}};
      if (IsContextError(word.error())) {
        term_.Write("\n");
        return base::Fail(ErrFrameWasCanceled);
      }
      if (base::Is(word.error(), ErrUnexpectedNewline)) continue;
      // Asking again after the end of input would meet the same end, so it leaves the screen;
      // other read errors print a message and prompt anew.
      if (base::Is(word.error(), ErrEndOfInput)) return base::Fail(word.error());
      term_.Printf("\n{}\n", "Failed to read or invalid input");
    }
  }

 private:
  const Terminal& term_;
  std::string prompt_;
};

// The second-factor menu. It runs the code screen for the picked label and returns the code
// together with the label; a cancelled sub-screen brings the menu back as long as ctx is alive.
class Select2FAMethodFrame final : public Frame {
 public:
  Select2FAMethodFrame(const Session& s, std::vector<std::string> labels)
      : s_(s),
        labels_(std::move(labels)),
        sms_(s),
        totp_code_(s.term(), "Enter code from your authenticator"),
        sms_code_(s.term(), "Enter code that was sent to your phone number"),
        recovery_code_(s.term(), "Enter your recovery code") {}

  base::Result<FrameResult> Enter(const base::Context& ctx) override {
    for (;;) {
      s_.term().Write("Available 2FA methods:\n");
      auto choice = s_.term().PickChoice(ctx, labels_);
      if (!choice) return base::Fail(choice.error());
      const std::string& label = labels_[static_cast<size_t>(*choice - 1)];
      base::Result<FrameResult> out = FrameResult{};
      if (label == kLabelSMS) {
        out = sms_.Enter(ctx);
        if (out) out = sms_code_.Enter(ctx);
      } else if (label == kLabelTOTP) {
        out = totp_code_.Enter(ctx);
      } else if (label == kLabelRecovery) {
        out = recovery_code_.Enter(ctx);
      }
      if (!ctx.Done() && !out && base::Is(out.error(), ErrFrameWasCanceled)) continue;
      // TwoFactorFrame::Login reads this label to choose the action that submits the code.
      if (!ctx.Done() && out) (*out)[std::string(k2FAMethod)] = label;
      return out;
    }
  }

 private:
  const Session& s_;
  std::vector<std::string> labels_;
  SendSMSFrame sms_;
  CodeFrame totp_code_, sms_code_, recovery_code_;
};

// Handles a TWO_FACTOR step: a code when a method is already set up, enrolment for SETUP_2FA.
// Without such a step the result is empty, so the terms screen after it has no steps to act on and
// the chain ends as logged in.
class TwoFactorFrame final : public AuthFrame {
 public:
  TwoFactorFrame(const Session& s, std::string setup_token) : s_(s), setup_token_(std::move(setup_token)) {}
  base::Result<AuthFrameResult> Enter(const base::Context& ctx, const Steps& steps) override {
    if (steps.empty() || steps[0].method() != TWO_FACTOR) return AuthFrameResult{};
    switch (steps[0].action()) {
      case TRIGGER_2FA_SMS:
      case SUBMIT_2FA_TOTP_CODE:
      case SUBMIT_2FA_RECOVERY_CODE: return Login(ctx, steps);
      case SETUP_2FA: return Setup(ctx);
      default: return AuthFrameResult{};
    }
  }

 private:
  // Repeats menu and code until the daemon accepts one. A rejected code is reported and a new menu
  // built; only a cancelled or failed menu, or the end of ctx, leaves with an error.
  base::Result<AuthFrameResult> Login(const base::Context& ctx, const Steps& steps) {
    for (;;) {
      std::vector<std::string> labels;
      for (const auto& st : steps) labels.push_back(TwoFactorLabel(st.action()));
      Select2FAMethodFrame select(s_, std::move(labels));
      auto chosen = select.Enter(ctx);
      if (!chosen) return base::Fail(chosen.error());
      auto req = StepRequest(TWO_FACTOR, TwoFactorAction((*chosen)[std::string(k2FAMethod)]));
      // A reference into the result map: the request takes a copy first, then the map's text is
      // overwritten in place.
      std::string& code = (*chosen)[std::string(k2FACode)];
      req.set_two_factor_code(code);
      base::WipeMemory(code.data(), code.size());
      auto reply = s_.Authenticate(ctx, req, "Authenticating...");
      // The request's copy is wiped before the reply is looked at, which covers success, retry and
      // return alike.
      base::WipeMemory(req.mutable_two_factor_code()->data(), req.two_factor_code().size());
      if (!reply && ctx.Done()) return base::Fail(WrapGrpcErr(reply.error(), kCouldNotLogIn));
      if (!reply) {
        s_.term().Printf("{}\n\n", WrapGrpcErr(reply.error(), kCouldNotLogIn).Text());
        continue;
      }
      AuthFrameResult out;
      NoteSuggestion(*reply, out.result);
      out.steps = StepsOf(reply->next());
      return out;
    }
  }

  // Runs the enrolment the daemon insists on and never returns a login result. After a finished
  // set-up it ends with ErrFrameWasCanceled, which closes the command quietly, so CLI::Login does
  // not report the user as logged in.
  base::Result<AuthFrameResult> Setup(const base::Context& ctx) {
    for (;;) {
      WriteNotice(s_.term(), "Two-factor authentication must be set up in order to log in.");
      s_.term().Write("Please select an authentication method:\n");
      auto choice = s_.term().PickChoice(ctx, {"Authenticator app", "SMS"});
      if (!choice) return base::Fail(choice.error());
      // Armed after the menu, so CTRL-c during the enrolment leads back to that menu.
      auto back = ArmGoBack(s_.term(), ctx);
      auto enroll =
          MakeEnableChain({s_.term(), s_.client, s_.silent}, *choice == 1 ? TOTP : SMS, s_.organization, setup_token_);
      auto done = enroll->Enter(back->Ctx());
      // Worked out before the handler is stopped: its context ended while the outer one lives
      // means CTRL-c during the enrolment, and the menu is shown again.
      const bool went_back = !ctx.Done() && back->Ctx().Done();
      back->Stop();
      back->WaitDone();
      if (went_back) {
        // The CTRL-c left the cursor on the line of the prompt it ended.
        s_.term().Write("\n\n");
        continue;
      }
      if (!done) return base::Fail(base::Wrap(done.error(), "Failed to setup 2FA"));
      return base::Fail(ErrFrameWasCanceled);
    }
  }

  const Session& s_;
  std::string setup_token_;
};

// On a shared key the value in from wins.
void Merge(FrameResult& into, const FrameResult& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

// The fixed chain: initial, terms, identity-provider wait, terms, second factor, terms.
base::Result<FrameResult> RunChain(const base::Context& ctx, const Session& s, const std::string& email,
                                   const base::SecureString& password) {
  // One instance serves all three places, as it keeps no state between calls.
  TermsFrame terms(s);
  auto r1 = InitialFrame(s, email, password).Enter(ctx, {});
  if (!r1) return base::Fail(r1.error());
  auto t1 = terms.Enter(ctx, r1->steps);
  if (!t1) return base::Fail(t1.error());
  Merge(r1->result, t1->result);
  auto r2 = OAuthFrame(s, r1->result[std::string(kAuthRedirectLink)]).Enter(ctx, t1->steps);
  if (!r2) return base::Fail(r2.error());
  auto t2 = terms.Enter(ctx, r2->steps);
  if (!t2) return base::Fail(t2.error());
  Merge(r2->result, t2->result);
  std::string token = r2->result[std::string(k2FASetupToken)];
  // After an e-mail login that skips the provider wait, r2 holds no token, so the one from the
  // initial reply is used.
  if (token.empty()) token = r1->result[std::string(k2FASetupToken)];
  auto r3 = TwoFactorFrame(s, token).Enter(ctx, t2->steps);
  if (!r3) return base::Fail(r3.error());
  auto t3 = terms.Enter(ctx, r3->steps);
  if (!t3) return base::Fail(t3.error());
  Merge(r3->result, t3->result);
  return r3->result;
}

// Begins the session with the organization, lets the user pick among the methods the daemon names,
// and stores the method and session id in s. InitialFrame and Authenticate depend on both, so this
// must run before RunChain.
base::Result<> SelectAuthMethod(const base::Context& ctx, Session& s) {
  Spinner spinner(s.term(), s.silent);
  spinner.Message("Getting login info...");
  BeginRequest req;
  req.set_organization(s.organization);
  auto reply =
      Unary<BeginResponse>(ctx, [&](grpc::ClientContext* c, BeginResponse* r) { return s.auth->Begin(c, req, r); });
  spinner.Stop();
  if (!reply) {
    if (IsDaemonError(reply.error(), rpc::ErrAlreadyLoggedIn))
      return base::Fail(UserError(std::string(kAlreadyLoggedIn)));
    return base::Fail(WrapGrpcErr(reply.error(), "Failed to get login info"));
  }
  std::vector<std::string> labels;
  for (const auto& st : reply->next()) labels.push_back(LabelOf(st.method()));
  if (labels.empty()) return base::Fail(UserError("Failed to get login info"));
  s.term().Write("Available login methods: \n");
  auto choice = s.term().PickChoice(ctx, labels);
  if (!choice) return base::Fail(choice.error());
  s.method = MethodOf(labels[static_cast<size_t>(*choice - 1)]);
  s.id = reply->session();
  return {};
}

}  // namespace

// Connects, checks the organization, opens a session and runs the screens under a handler that
// logs out on SIGINT or SIGTERM. If the daemon suggested another 2FA method, the 2FA settings
// follow in the same command.
base::Result<> CLI::Login(const base::Context& ctx, const std::string& socket, bool silent,
                          const std::string& organization, const std::string& email,
                          const base::SecureString& password) const {
  auto client = DialWithPreamble(ctx, socket);
  if (!client) return base::Fail(client.error());
  Term.Printf("Visit {}\n\n", kWebSite);
  // Asked for before the logout handler is armed, as this command has begun no session yet.
  auto org = Term.EnsureInputCorrect(ctx, "Organization", organization, kOrganizationInvalid, OrganizationPattern());
  if (!org) {
    // Input that ends before the login is a failure; a cancelled prompt is not.
    if (base::Is(org.error(), ErrEndOfInput)) {
      return base::Fail(base::Wrap(org.error(), "Error getting your organization ID from command line"));
    }
    return {};
  }

  auto logout = ArmLogout(ctx, *client);
  // Declared after client, so it runs first on the way out: the handler's callback uses the client
  // and must be finished before the client goes.
  base::ScopeGuard stop([&] {
    logout->Stop();
    logout->WaitDone();
  });
  // The screens run under this context, which a signal ends, while the logout call itself is made
  // under ctx.
  const base::Context& c = logout->Ctx();
  Session s{.cli = *this,
            .client = *client,
            .auth = Authentication::NewStub(client->conn()),
            .silent = silent,
            .organization = *org};
  if (auto ok = SelectAuthMethod(c, s); !ok) return ok;
  auto result = RunChain(c, s, email, password);
  if (!result) return base::Fail(result.error());
  Term.Write(s.method == CAPTIVE_PORTAL ? "Temporary internet access activated.\n" : "Logged in.\n");
  if (!result->contains(std::string(kSuggestAnother2FAMethod))) return {};

  // Arms a handler with nothing to call; its context ends the settings screens below on a signal.
  auto suggestion = signals::Handle(ctx, [] {}, {SIGTERM, SIGINT});
  base::ScopeGuard stop_suggestion([&] {
    suggestion->Stop();
    suggestion->WaitDone();
  });
  WriteNotice(Term,
              "We suggest you set up an alternative 2FA method in case you lose access to the app or the recovery "
              "codes.");
  return Settings2FA(suggestion->Ctx(), {Term, *client, silent}, false);
}

// The 2FA settings outside a login. It connects without DialWithPreamble and makes the version
// check itself; a failed check does not stop the command.
base::Result<> CLI::TwoFactorSettings(const base::Context& ctx, const std::string& socket, bool silent) const {
  auto client = GetRpcClient(socket);
  if (!client) return base::Fail(client.error());
  base::IgnoreError(CheckAppVersion(ctx, *client), "an unreachable daemon shows up on the command's own call");
  return Settings2FA(ctx, {Term, *client, silent}, true);
}

}  // namespace cli
