/*
 * Logs the user out through the daemon's Logout call, either as a screen or from a signal handler.
 * It also arms the CTRL-c handler that takes a screen back a step. CallLogout makes the call for
 * both logout paths and returns the bare error, which each caller wraps in its own words.
 */
#include "cli/frame.h"

#include <signal.h>

#include "base/unique_fd.h"
#include "cli/call.h"
#include "cli/errors.h"
#include "ipc/authentication.grpc.pb.h"
#include "rpc/client.h"

namespace cli {

namespace {

base::Result<> CallLogout(const base::Context& ctx, const rpc::Client& client) {
  auto stub = Authentication::NewStub(client.conn());
  auto reply = Unary<LogoutResponse>(
      ctx, [&](grpc::ClientContext* c, LogoutResponse* r) { return stub->Logout(c, LogoutRequest(), r); });
  if (!reply) return base::Fail(reply.error());
  return {};
}

}  // namespace

std::shared_ptr<signals::Handler> ArmGoBack(const Terminal& term, const base::Context& ctx) {
  term.Write("Press CTRL-c to go back to the last step.\n");
  // The callback is empty because ending the handler's context is all a screen needs to go back.
  return signals::Handle(ctx, [] {}, {SIGINT});
}

std::shared_ptr<signals::Handler> ArmLogout(const base::Context& ctx, const rpc::Client& client, int err_fd) {
  return signals::Handle(
      ctx,
      [ctx, &client, err_fd] {
        if (auto ok = CallLogout(ctx, client); !ok) {
          base::IgnoreError(
              base::WriteAll(err_fd, WrapGrpcErr(ok.error(), "Internal error while logging out").Text() + "\n"),
              "nowhere left to report a failed write of an error");
        }
      },
      {SIGTERM, SIGINT});
}

base::Result<FrameResult> LogoutFrame::Enter(const base::Context& ctx) {
  if (auto ok = CallLogout(ctx, client_); !ok) return base::Fail(WrapGrpcErr(ok.error(), "Failed to logout"));
  return FrameResult{};
}

}  // namespace cli
