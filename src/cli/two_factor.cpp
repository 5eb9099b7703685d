/*
 * Runs the two-factor menu and its dialogs as a chain of frames, where a screen's Enter does its
 * step and then returns the result of entering the next one. Settings2FA queries the status,
 * offers the methods and starts either the removal or the enrolment of the one picked. Enrolment
 * first requests a challenge; TOTP then goes through the app hint and a QR or typed key to the
 * code check, while SMS goes there directly. The secret and the setup token are handed down the
 * chain by copy, each copy in a holder that wipes its own string.
 */
#include "cli/two_factor.h"

#include <signal.h>

#include <qrencode.h>

#include <algorithm>
#include <functional>

#include "base/scope_guard.h"
#include "cli/call.h"
#include "cli/errors.h"
#include "cli/spinner.h"
#include "ipc/2fa.grpc.pb.h"
#include "rpc/client.h"

namespace cli {

namespace {

constexpr int kQuietZone = 4;
// Two blanks form one module because a terminal cell is roughly twice as tall as it is wide; a
// single blank would squeeze the code sideways.
constexpr std::string_view kDark = "\033[40m  \033[0m";
constexpr std::string_view kLight = "\033[47m  \033[0m";

// Bytes from 0x80 up pass unchanged, which keeps the UTF-8 middle dot in the recovery text intact.
// Taking the byte as unsigned char keeps the argument of toupper in its valid range.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return c < 0x80 ? std::toupper(c) : c; });
  return s;
}

// The blank goes in front of each group but the first, so none trails: "abcdefg" with size 4 gives
// "abcd efg". size must be above zero, or the loop would not advance.
std::string Grouped(std::string_view s, size_t size) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += size) {
    if (i > 0) out += ' ';
    out += s.substr(i, size);
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned keeps c >> 4 within 0 to 15; a negative char would index before
  // kHex. A blank (0x20) becomes "%20", and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Wipes a secret held in an ordinary string when the frame holding it goes.
struct WipedString {
  explicit WipedString(std::string s) : value(std::move(s)) {}
  ~WipedString() { base::WipeMemory(value.data(), value.size()); }
  // Declaring these also suppresses the implicit moves, so a frame with such a member has to be
  // built in place, as make_unique does.
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  std::string value;
};

class Spin {
 public:
  Spin(const TwoFactorDeps& d, std::string text) : s_(d.term, d.silent) { s_.Message(std::move(text)); }
  void Stop() { s_.Stop(); }

 private:
  Spinner s_;
};

// The last enrolment step, shared by both methods. For SMS the secret is empty, since the user's
// code arrives by message and no key is shown.
class VerifyCode final : public Frame {
 public:
  VerifyCode(const TwoFactorDeps& d, int method, std::string setup_token, std::string secret)
      : d_(d), method_(method), setup_token_(std::move(setup_token)), secret_(std::move(secret)) {}

  base::Result<FrameResult> Enter(const base::Context& ctx) override {
    auto stub = TwoFactor::NewStub(d_.client.conn());
    for (;;) {
      auto code = d_.term.PromptAndReadString(ctx, "Please enter the verification code to finish your setup");
      if (!code) {
        // This error only repeats the prompt; any other prompt error, such as a cancelled context,
        // ends the frame.
        if (base::Is(code.error(), ErrUnexpectedNewline)) continue;
        return base::Fail(code.error());
      }
      WipedString typed(std::move(*code));
      TwoFactorEnableMethodRequest req;
      req.set_method(static_cast<TWO_FACTOR_METHOD>(method_));
      req.set_totp_secret(secret_.value);
      req.set_setup_token(setup_token_.value);
      req.set_code(typed.value);
      Spin spin(d_, "Verifying...");
      auto reply = Unary<TwoFactorEnableMethodResponse>(
          ctx, [&](grpc::ClientContext* c, auto* r) { return stub->EnableMethod(c, req, r); });
      spin.Stop();
      // Tested before the reply, because a cancelled call also comes back as a failure; it would
      // otherwise be printed as a failed verification and the user prompted again.
      if (ctx.Done()) return base::Fail(ctx.Err());
      if (!reply) {
        // A refused code is printed, not returned, so the user can retype it against the same
        // secret and setup token without a new challenge.
        d_.term.Printf("{}\n\n", WrapGrpcErr(reply.error(), "Failed to enable 2FA method").Text());
        continue;
      }
      // Without recovery codes the session stays as it is. With them, the codes are shown first
      // and the frame then continues into the logout, whose result becomes its own.
      if (reply->recovery_codes_size() == 0) {
        d_.term.Write("Setup complete.\n");
        return FrameResult{};
      }
      WriteNotice(d_.term,
                  "These are your recovery codes. Make sure to save them somewhere safe. You will not receive them "
                  "again:");
      std::vector<std::string> codes(reply->recovery_codes().begin(), reply->recovery_codes().end());
      std::string text = RecoveryCodesText(codes);
      d_.term.Write(text);
      base::WipeMemory(text.data(), text.size());
      for (auto& c : codes) base::WipeMemory(c.data(), c.size());
      WriteNotice(d_.term, "Setup complete. Please log in again using two-factor authentication.");
      LogoutFrame logout(d_.client);
      return logout.Enter(ctx);
    }
  }

 private:
  TwoFactorDeps d_;
  int method_;
  WipedString setup_token_;
  WipedString secret_;
};

class EnrollWithQR final : public Frame {
 public:
  EnrollWithQR(std::string secret, std::string org, const TwoFactorDeps& d, std::unique_ptr<Frame> verification)
      : secret_(std::move(secret)), org_(std::move(org)), d_(d), verification_(std::move(verification)) {}
  base::Result<FrameResult> Enter(const base::Context& ctx) override {
    // The URI embeds the secret, so it gets the same holder. It lives until the nested
    // verification returns, as this frame is still on the stack until then.
    WipedString uri(OtpauthURI(org_, secret_.value));
    auto qr = RenderQR(uri.value);
    if (!qr) return base::Fail(qr.error());
    d_.term.Write(*qr);
    return verification_->Enter(ctx);
  }

 private:
  WipedString secret_;
  std::string org_;
  TwoFactorDeps d_;
  std::unique_ptr<Frame> verification_;
};

class EnrollManually final : public Frame {
 public:
  EnrollManually(std::string secret, const TwoFactorDeps& d, std::unique_ptr<Frame> verification)
      : secret_(std::move(secret)), d_(d), verification_(std::move(verification)) {}
  base::Result<FrameResult> Enter(const base::Context& ctx) override {
    WipedString key(GroupedKey(secret_.value));
    d_.term.Write("Please enter the following code into your Authenticator app:\n\n\t");
    d_.term.Write(key.value);
    d_.term.Write("\n\n");
    return verification_->Enter(ctx);
  }

 private:
  WipedString secret_;
  TwoFactorDeps d_;
  std::unique_ptr<Frame> verification_;
};

class SelectTOTPEnrollType final : public Frame {
 public:
  SelectTOTPEnrollType(const TwoFactorDeps& d, std::unique_ptr<Frame> qr, std::unique_ptr<Frame> manual)
      : d_(d), qr_(std::move(qr)), manual_(std::move(manual)) {}
  base::Result<FrameResult> Enter(const base::Context& ctx) override {
    d_.term.Write("\nChoose how would you like to enter your code:\n");
    auto choice = d_.term.PickChoice(ctx, {"Scan QR code", "Enter key manually"});
    if (!choice) return base::Fail(choice.error());
    // PickChoice counts from 1 in the order of the labels, so 1 is the QR code and the other
    // answer the typed key. Reordering the labels means changing this test too.
    return *choice == 1 ? qr_->Enter(ctx) : manual_->Enter(ctx);
  }

 private:
  TwoFactorDeps d_;
  std::unique_ptr<Frame> qr_, manual_;
};

class DownloadApp final : public Frame {
 public:
  DownloadApp(const TwoFactorDeps& d, std::unique_ptr<Frame> next) : d_(d), next_(std::move(next)) {}
  base::Result<FrameResult> Enter(const base::Context& ctx) override {
    d_.term.Write("\n");
    WriteNotice(d_.term, "Please download an authenticator app");
    d_.term.Write(
        "You can choose Google Authenticator, Authy, or another authenticator type app. Go to the app store to "
        "download one on your phone.\n");
    return next_->Enter(ctx);
  }

 private:
  TwoFactorDeps d_;
  std::unique_ptr<Frame> next_;
};

// Builds the frames from the last to the first, since each owns its successor. verify runs twice
// because both enrolment screens need a VerifyCode of their own, although just one of them is
// entered.
std::unique_ptr<Frame> MakeTOTPChain(const TwoFactorDeps& d, const std::string& secret, const std::string& org,
                                     const std::string& setup_token) {
  auto verify = [&] { return std::make_unique<VerifyCode>(d, TOTP, setup_token, secret); };
  return std::make_unique<DownloadApp>(
      d, std::make_unique<SelectTOTPEnrollType>(d, std::make_unique<EnrollWithQR>(secret, org, d, verify()),
                                                std::make_unique<EnrollManually>(secret, d, verify())));
}

// Has to run before the rest of the chain can exist: the secret that the TOTP screens show comes
// from the Challenge reply.
class InitiateSetup final : public Frame {
 public:
  InitiateSetup(const TwoFactorDeps& d, int method, std::string org, std::string setup_token)
      : d_(d), method_(method), org_(std::move(org)), setup_token_(std::move(setup_token)) {}

  base::Result<FrameResult> Enter(const base::Context& ctx) override {
    TwoFactorChallengeRequest req;
    req.set_method(static_cast<TWO_FACTOR_METHOD>(method_));
    req.set_setup_token(setup_token_.value);
    if (method_ == SMS) {
      auto phone = d_.term.PromptAndReadString(ctx, "Please enter your full phone number (include your country code)");
      if (!phone) return FrameResult{};
      req.set_phone_no(*phone);
    }
    auto stub = TwoFactor::NewStub(d_.client.conn());
    Spin spin(d_, "Initiating 2FA setup...");
    auto reply = Unary<TwoFactorChallengeResponse>(
        ctx, [&](grpc::ClientContext* c, auto* r) { return stub->Challenge(c, req, r); });
    spin.Stop();
    if (!reply) return base::Fail(ParseGrpcErr(reply.error()));
    WipedString secret(std::move(*reply->mutable_totp_secret()));
    // The caller's organisation wins; the one in the reply fills in when none was given, as from
    // Settings2FA, which passes an empty one.
    const std::string org = org_.empty() ? reply->organization() : org_;
    // The frames made here are temporaries that live until the end of the return expression, so
    // they outlast the whole nested Enter. They hold copies of the strings and do not refer to the
    // local secret.
    switch (method_) {
      case TOTP: return MakeTOTPChain(d_, secret.value, org, setup_token_.value)->Enter(ctx);
      case SMS: return VerifyCode(d_, SMS, setup_token_.value, "").Enter(ctx);
      default: return base::Fail(base::NewError("unknown 2FA method"));
    }
  }

 private:
  TwoFactorDeps d_;
  int method_;
  std::string org_;
  WipedString setup_token_;
};

class DisableMethod final : public Frame {
 public:
  DisableMethod(const TwoFactorDeps& d, int method) : d_(d), method_(method) {}
  base::Result<FrameResult> Enter(const base::Context& ctx) override {
    const std::string name = TwoFactorMethodName(method_);
    auto yes = d_.term.AskYesNo(ctx, fmt::format("Are you sure you want to disable {}? [yes/no]", name));
    if (!yes) return base::Fail(yes.error());
    // Answering no counts as success, and no request is sent.
    if (!*yes) return FrameResult{};
    auto stub = TwoFactor::NewStub(d_.client.conn());
    TwoFactorDisableMethodRequest req;
    req.set_method(static_cast<TWO_FACTOR_METHOD>(method_));
    Spin spin(d_, fmt::format("Disabling {}...", name));
    auto reply = Unary<TwoFactorDisableMethodResponse>(
        ctx, [&](grpc::ClientContext* c, auto* r) { return stub->DisableMethod(c, req, r); });
    spin.Stop();
    if (!reply) return base::Fail(ParseGrpcErr(reply.error()));
    d_.term.Printf("{} method is disabled.\n", name);
    // A setup token in the reply is taken as the sign that no method is left; its value is not
    // used here.
    if (!reply->setup_token().empty()) WriteNotice(d_.term, "Last 2FA method disabled.");
    if (reply->logged_out()) WriteNotice(d_.term, "You have been logged out.");
    return FrameResult{};
  }

 private:
  TwoFactorDeps d_;
  int method_;
};

}  // namespace

std::string TwoFactorMethodName(int method) {
  switch (method) {
    case TOTP: return "Authenticator app";
    case SMS: return "SMS";
    default: return "UNKNOWN";
  }
}

void WriteNotice(const Terminal& term, std::string_view text) { term.Printf("\033[1;33m{}\033[0m\n", text); }

std::string OtpauthURI(std::string_view organization, std::string_view secret) {
  return "otpauth://totp/" + PercentEncode(organization) + "?secret=" + PercentEncode(secret) + "&issuer=SkyFarrow";
}

base::Result<std::string> RenderQR(std::string_view text) {
  // The library expects a terminated C string, which a string_view does not promise, hence the
  // copy. Version 0 below lets the library pick the smallest symbol that fits the text.
  const std::string s(text);
  QRcode* code = QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_L);
  if (!code) return base::Fail(base::ErrnoError(errno, "failed to make the QR code"));
  base::ScopeGuard free_code([&] { QRcode_free(code); });
  const int width = code->width;
  std::string out;
  // Both loops run from -4 to width + 3, so a symbol 21 modules wide is drawn as 29 by 29 with its
  // light margin.
  for (int y = -kQuietZone; y < width + kQuietZone; ++y) {
    for (int x = -kQuietZone; x < width + kQuietZone; ++x) {
      bool inside = x >= 0 && y >= 0 && x < width && y < width;
      // Bit 0 of a module's byte is its colour; the higher bits describe the module's role and
      // must be masked off. inside is tested first, so margin coordinates never index data.
      bool dark = inside && (code->data[y * width + x] & 1);
      out += dark ? kDark : kLight;
    }
    out += '\n';
  }
  return out;
}

// "jbswy3dpeh" becomes "JBSW Y3DP EH".
std::string GroupedKey(std::string_view secret) { return Upper(Grouped(secret, 4)); }

// The line break comes before each even-numbered code, so the text starts on a fresh line: three
// codes give one line of two and one of one. An empty list gives a single line break.
std::string RecoveryCodesText(const std::vector<std::string>& codes) {
  std::string out;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i % 2 == 0) out += '\n';
    out += "\t·";
    out += Grouped(codes[i], 5);
  }
  out += '\n';
  return Upper(std::move(out));
}

std::unique_ptr<Frame> MakeEnableChain(const TwoFactorDeps& deps, int method, std::string organization,
                                       std::string setup_token) {
  return std::make_unique<InitiateSetup>(deps, method, std::move(organization), std::move(setup_token));
}

base::Result<> Settings2FA(const base::Context& ctx, const TwoFactorDeps& d, bool manage) {
  auto stub = TwoFactor::NewStub(d.client.conn());
  Spin spin(d, "Querying 2FA status...");
  auto status = Unary<TwoFactorStatusResponse>(
      ctx, [&](grpc::ClientContext* c, auto* r) { return stub->Status(c, TwoFactorStatusRequest(), r); });
  spin.Stop();
  if (!status) return base::Fail(WrapGrpcErr(status.error(), "Failed to get 2FA status"));

  struct Entry {
    std::string label;
    int method = 0;
    bool enabled = false;
  };
  std::vector<Entry> entries;
  for (const auto& m : status->methods()) {
    const std::string name = TwoFactorMethodName(m.id());
    // The text "UNKNOWN" doubles as the marker for methods this client cannot handle, so changing
    // it in TwoFactorMethodName would put them in the menu.
    if (name == "UNKNOWN") continue;
    if (manage) {
      entries.push_back(
          {fmt::format("{} authentication with {}", m.enabled() ? "Disable" : "Enable", name), m.id(), m.enabled()});
    } else if (!m.enabled()) {
      entries.push_back({fmt::format("Enable authentication with {}", name), m.id(), false});
    }
  }
  // Method 0 marks the skip entry. It cannot clash with a listed method, because only TOTP and SMS
  // have a name and get past the filter above.
  if (!manage) entries.push_back({"Skip for now", 0, false});
  // Built in the order of entries, so that the 1-based choice minus one indexes the matching
  // entry.
  std::vector<std::string> labels;
  for (const auto& e : entries) labels.push_back(e.label);

  for (;;) {
    d.term.Write("How would you like to set authentication for future logins?\n");
    auto choice = d.term.PickChoice(ctx, labels);
    if (!choice) return base::Fail(choice.error());
    const Entry& e = entries[static_cast<size_t>(*choice - 1)];
    if (!manage && e.method == 0) return {};
    // The flow runs under a context of its own, so going back can end the flow while the outer
    // context carries on.
    auto back = ArmGoBack(d.term, ctx);
    std::unique_ptr<Frame> flow =
        e.enabled ? std::make_unique<DisableMethod>(d, e.method) : MakeEnableChain(d, e.method, "", "");
    auto done = flow->Enter(back->Ctx());
    // Only the inner context being done means the user went back; the flow's result is then
    // dropped and the menu shown again with the entries fetched at the start. If the outer one is
    // done too, the whole command was cancelled and the flow's error is returned.
    const bool went_back = !ctx.Done() && back->Ctx().Done();
    back->Stop();
    back->WaitDone();
    if (!went_back) {
      if (!done) return base::Fail(done.error());
      return {};
    }
    d.term.Write("\n\n");
  }
}

}  // namespace cli
