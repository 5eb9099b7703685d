// Everything commands share before their own calls: the dial, the app-version notice and the
// sudo advice.
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "cli/call.h"
#include "cli/cli.h"
#include "cli/errors.h"
#include "ipc/appversioning.grpc.pb.h"
#include "ipc/status.grpc.pb.h"
#include "rpc/client.h"

namespace cli {

namespace {

// Prepares a command's connection to the daemon and prints notices that do not depend on the
// command itself. DialWithPreamble runs the steps in order: GetRpcClient turns the socket argument
// into an absolute path and dials it, CheckAppVersion asks the daemon how current the app is, and
// CheckSudo adds advice on running under sudo or as root. A failure to build the client ends the
// sequence, while the notices are advisory and leave the command free to go on.
constexpr std::string_view kWarning =
    "The app version you’re using will soon no longer be supported. Please update the app to use\n"
    "the latest security features and get the best SkyFarrow experience.\n\n"
    "Note: If your Organization manages your device, please contact your Organization Admin to\n"
    "update the app.";
constexpr std::string_view kCritical =
    "The app version you’re using is no longer supported. Please update the app to continue using\n"
    "SkyFarrow.\n\n"
    "Note: If your Organization manages your device, please contact your Organization Admin to\n"
    "update the app.";
constexpr std::string_view kAlwaysOnEnforced =
    "Your administrator has Always On VPN enabled. Get internet access if you need a temporary\n"
    "internet connection to download the latest app version by running:\n\n\t$ skyfarrow alwaysonvpn";
constexpr std::string_view kAlwaysOnChosen =
    "You have Always On VPN enabled. Get internet access if you need a temporary internet\n"
    "connection to download the latest app version by running:\n\n\t$ skyfarrow alwaysonvpn";

std::string Advice(std::string_view how) {
  return fmt::format(
      "Please add user to group skyfarrow. skyfarrow should never be run {}:\n\n"
      "sudo usermod -a -G skyfarrow $(whoami)\n\nFor more info: {}",
      how, kDownloadPage);
}

}  // namespace

base::Result<rpc::Client> CLI::GetRpcClient(const std::string& socket) const {
  std::string path = socket;
  if (path.empty() || path[0] != '/') {
    std::string cwd(4096, '\0');
    if (!::getcwd(cwd.data(), cwd.size())) return base::Fail(UserError("Invalid path to socket"));
    // The buffer is still padded with NULs here; without the cut they would end up inside the
    // joined path.
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    path = (std::filesystem::path(cwd) / path).lexically_normal().string();
    // Joining an empty path leaves a trailing slash. The size test keeps a bare "/" from becoming
    // empty.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
  }
  auto client = rpc::NewClient("unix://" + path);
  if (!client) return base::Fail(base::Wrap(client.error(), "No response from daemon"));
  // A connect that fails for a moment (another user's connect loop filling the daemon's queue) is
  // tried again here; one that never succeeds shows as the first call's failure.
  (void)client->Connect(rpc::kDialPatience);
  return client;
}

base::Result<> CLI::CheckAppVersion(const base::Context& ctx, const rpc::Client& client) const {
  auto stub = AppVersioning::NewStub(client.conn());
  auto reply = Unary<AppVersioningResponse>(
      ctx, [&](grpc::ClientContext* c, AppVersioningResponse* r) { return stub->Status(c, {}, r); });
  if (!reply) return base::Fail(ParseGrpcErr(reply.error()));
  switch (reply->status()) {
    case WARNING: Term.Printf("\033[1;33m{}\033[0m\n\n", kWarning); return {};
    case CRITICAL: {
      // Even this status returns success once the notice is out. The second call, for the Always
      // On state, is made just here because the extra hint matters when traffic may be blocked.
      Term.Printf("\033[31m{}\033[0m\n\n", kCritical);
      auto status_stub = ::Status::NewStub(client.conn());
      auto state = Unary<StatusGetResponse>(
          ctx, [&](grpc::ClientContext* c, StatusGetResponse* r) { return status_stub->Get(c, {}, r); });
      if (!state) return base::Fail(WrapGrpcErr(state.error(), "Could not receive status"));
      if (state->state().always_on_enabled()) {
        Term.Printf("{}\n\n", state->state().always_on_enforced() ? kAlwaysOnEnforced : kAlwaysOnChosen);
      }
      return {};
    }
    default: return {};
  }
}

void CLI::CheckSudo(const base::Context&) const {
  // Sudo normally makes the user root as well, so returning here keeps the advice from appearing
  // twice. A failed root look-up below prints nothing.
  if (RootCheck->IsSudo()) {
    Term.Printf("{}\n\n", Advice("with sudo"));
    return;
  }
  if (auto root = RootCheck->IsRoot(); root && *root) Term.Printf("{}\n\n", Advice("as root"));
}

base::Result<rpc::Client> CLI::DialWithPreamble(const base::Context& ctx, const std::string& socket) const {
  auto client = GetRpcClient(socket);
  if (!client) return client;
  base::IgnoreError(CheckAppVersion(ctx, *client), "an unreachable daemon shows up on the command's own call");
  CheckSudo(ctx);
  return client;
}

}  // namespace cli
