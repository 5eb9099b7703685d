// The commands that make one call and print its answer: click, dsp, alwaysonvpn, version and
// logout.
#include "cli/call.h"
#include "cli/cli.h"
#include "cli/deep_link.h"
#include "cli/errors.h"
#include "cli/frame.h"
#include "cli/spinner.h"
#include "ipc/alwayson.grpc.pb.h"
#include "ipc/authentication.grpc.pb.h"
#include "ipc/dsp.grpc.pb.h"
#include "rpc/client.h"
#include "rpc/errors.h"

namespace cli {

// The client is obtained before the link is parsed, so when both would fail the connection error
// is the one reported. Errors go back as they come, without ParseGrpcErr, and a successful call
// prints nothing: the reply counts only as a sign of success.
base::Result<> CLI::Click(const base::Context& ctx, const std::string& socket, const std::string& link) const {
  auto client = GetRpcClient(socket);
  if (!client) return base::Fail(client.error());
  auto token = ParseDeepLink(link);
  if (!token) return base::Fail(token.error());
  auto auth = Authentication::NewStub(client->conn());
  DeepLinkCallbackRequest req;
  req.set_exchange_token(*token);
  auto reply = Unary<DeepLinkCallbackResponse>(
      ctx, [&](grpc::ClientContext* c, DeepLinkCallbackResponse* r) { return auth->DeepLinkCallback(c, req, r); });
  if (!reply) return base::Fail(reply.error());
  return {};
}

// Three outcomes are printed: not enabled, allowed, blocked. Only a failed dial or a failed call
// is an error; a blocked device still returns success.
base::Result<> CLI::DSP(const base::Context& ctx, const std::string& socket, bool silent) const {
  auto client = DialWithPreamble(ctx, socket);
  if (!client) return base::Fail(client.error());
  // Created after the dial, so a failed dial returns without starting the spinner's thread.
  Spinner spinner(Term, silent);
  spinner.Message("Checking if your device is allowed. It’ll take seconds.");
  auto stub = ::DSP::NewStub(client->conn());
  auto reply = Unary<CheckComplianceResponse>(
      ctx, [&](grpc::ClientContext* c, CheckComplianceResponse* r) { return stub->CheckCompliance(c, {}, r); });
  // Stopped ahead of the error check, so that neither the error nor the verdict lands on the
  // spinner's line.
  spinner.Stop();
  if (!reply) return base::Fail(ParseGrpcErr(reply.error()));
  // A verdict that is absent counts as blocked: enabled with no compliant field set falls through
  // to the last branch, just as compliant = false does.
  if (!reply->enabled()) {
    Term.Write("Device Security Posture is not enabled for your organization.\n");
  } else if (reply->has_compliant() && reply->compliant()) {
    Term.Write("Your device is allowed.\n");
  } else {
    Term.Write("Your device is blocked. Check again or contact your Organization Admin for further details.\n");
    if (reply->cooldown_left() > 0) {
      Term.Printf("Let’s take a break. For security reasons, please wait and try again in {}s.\n",
                  reply->cooldown_left());
    }
  }
  return {};
}

// The menu comes before the spinner, whose redraws would otherwise overwrite the prompt while the
// user is choosing.
base::Result<> CLI::AlwaysOn(const base::Context& ctx, const std::string& socket, bool silent) const {
  auto client = DialWithPreamble(ctx, socket);
  if (!client) return base::Fail(client.error());
  Term.Write("Available commands: \n");
  auto choice = Term.PickChoice(ctx, {"Enable Temporary Internet Access"});
  if (!choice) return base::Fail(choice.error());
  // Choices count from 1, so the single entry is 1; any other value ends the command successfully
  // without calling the daemon.
  if (*choice != 1) return {};
  Spinner spinner(Term, silent);
  spinner.Message("Enabling Temporary Internet Access...");
  auto stub = ::AlwaysOn::NewStub(client->conn());
  auto reply = Unary<TmpInetAccessResponse>(
      ctx, [&](grpc::ClientContext* c, TmpInetAccessResponse* r) { return stub->TmpInetAccess(c, {}, r); });
  spinner.Stop();
  if (!reply) {
    // Tested on the raw error, before ParseGrpcErr turns it into what the user sees.
    if (IsDaemonError(reply.error(), rpc::ErrAlwaysOnInactive)) {
      return base::Fail(UserError("Always On is inactive."));
    }
    return base::Fail(ParseGrpcErr(reply.error()));
  }
  return {};
}

// The version printed is the constant BuildVersion, yet a client and a passed CheckAppVersion are
// required first: if either fails, that error is returned and no version appears.
base::Result<> CLI::Version(const base::Context& ctx, const std::string& socket) const {
  auto client = GetRpcClient(socket);
  if (!client) return base::Fail(client.error());
  if (auto ok = CheckAppVersion(ctx, *client); !ok) return ok;
  CheckSudo(ctx);
  Term.Printf("SkyFarrow console client version {}\n", BuildVersion);
  return {};
}

// The work is done by LogoutFrame; its result values are dropped, and the confirmation is printed
// only once Enter has succeeded.
base::Result<> CLI::Logout(const base::Context& ctx, const std::string& socket) const {
  auto client = DialWithPreamble(ctx, socket);
  if (!client) return base::Fail(client.error());
  LogoutFrame screen(*client);
  if (auto done = screen.Enter(ctx); !done) return base::Fail(done.error());
  Term.Write("Logged out\n");
  return {};
}

}  // namespace cli
