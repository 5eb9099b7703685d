/*
 * Connects and disconnects the VPN through the daemon and reports the outcome. Connecting first
 * checks the gateway id and the local address, then dials, sends the request and polls the status
 * until it settles. Disconnecting is one call with no polling. Once a spinner runs, it is stopped
 * before the final line is written or an error is returned.
 */
#include <chrono>

#include <fmt/format.h>

#include "cli/call.h"
#include "cli/cli.h"
#include "cli/errors.h"
#include "cli/spinner.h"
#include "ipc/status.grpc.pb.h"
#include "ipc/vpn.grpc.pb.h"
#include "rpc/client.h"
#include "rpc/errors.h"

namespace cli {

namespace {

constexpr auto kPollInterval = std::chrono::seconds(1);

// Used when the daemon gives no failure reason of its own. The advice depends on the protocol of
// the peer; an empty or other protocol gets the general text.
base::Error ConnectionFailed(const std::string& protocol) {
  if (protocol == "tarnwisp") {
    return UserError(
        "Unable to connect to TarnWisp. Check if you can reach http://<localip>:4444/ip or try another protocol. "
        "If this doesn’t work, try rebooting your computer.");
  }
  if (protocol == "ikev2_ipsec") {
    return UserError(
        "Unable to connect to IKEv2. Check if there are no issues with glibc, permissions, or existing "
        "configurations, and try again.");
  }
  if (protocol == "openvpn_tcp" || protocol == "openvpn_udp") {
    return UserError("Unable to connect to OpenVPN. Check your permissions and try again.");
  }
  return UserError("Failed to connect");
}

}  // namespace

base::Result<> CLI::Connect(const base::Context& ctx, const std::string& socket, bool silent,
                            const std::string& gateway_id) const {
  if (gateway_id.empty()) return base::Fail(UserError("You must specify a single gateway ID to connect to"));
  // This check and its question come before the dial, so a refusal ends the command before the
  // daemon is contacted.
  auto is_private = Net->LocalNetworkIP4Private();
  if (!is_private) return base::Fail(is_private.error());
  bool allow_public = false;
  if (!*is_private) {
    auto yes = Term.AskYesNo(ctx,
                             "Your local network seems to use a Public Local IP and connections might bypass the "
                             "VPN. Do you want to continue? [yes|no]");
    if (!yes) return base::Fail(yes.error());
    if (!*yes) return base::Fail(base::NewError("expected private local ip"));
    // Goes into the request below; it stays false when the local address is private and nothing
    // was asked.
    allow_public = true;
  }

  auto client = DialWithPreamble(ctx, socket);
  if (!client) return base::Fail(client.error());
  Spinner spinner(Term, silent);
  spinner.Message("Connecting...");
  // The lambda turns each way out of the request and the poll into one value, so the single Stop
  // after it covers them all. A return straight from Connect inside this part would skip that
  // call.
  auto outcome = [&]() -> base::Result<> {
    auto vpn = Vpn::NewStub(client->conn());
    VpnConnectRequest req;
    req.set_gateway_id(gateway_id);
    req.set_allow_public_local_ip(allow_public);
    auto reply = Unary<VpnConnectResponse>(
        ctx, [&](grpc::ClientContext* c, VpnConnectResponse* r) { return vpn->Connect(c, req, r); });
    if (!reply) {
      if (IsDaemonError(reply.error(), rpc::ErrAccountInactive)) {
        return base::Fail(UserError("Your account is inactive. To enable connection, contact your administrator."));
      }
      return base::Fail(WrapGrpcErr(reply.error(), "Failed to connect"));
    }
    // The leading colons select the gRPC service, because the plain name Status is a command of
    // CLI in this scope.
    auto status = ::Status::NewStub(client->conn());
    // No limit: while the daemon reports connecting the command waits, until CTRL-c ends it.
    for (;;) {
      // The wait comes before the first look, so even a connection that is up at once takes one
      // interval. A false result is handled as the end of ctx.
      if (!Clock->Sleep(ctx, kPollInterval)) return base::Fail(ctx.Err());
      auto got = Unary<StatusGetResponse>(
          ctx, [&](grpc::ClientContext* c, StatusGetResponse* r) { return status->Get(c, {}, r); });
      // One failed status call ends the command; it is not tried again on the next round.
      if (!got) return base::Fail(WrapGrpcErr(got.error(), "Failed to check login status"));
      const auto& state = got->state();
      if (state.vpn_status() == CONNECTED) return {};
      if (state.vpn_status() == CONNECTION_FAILED) {
        // The daemon's own reason wins over the advice by protocol. The full stop is added here,
        // so a reason "timeout" reads "Unable to connect: timeout."
        if (!state.failure_reason().empty()) {
          return base::Fail(UserError(fmt::format("Unable to connect: {}.", state.failure_reason())));
        }
        return base::Fail(ConnectionFailed(state.peer_protocol()));
      }
      // The daemon says it no longer works on a connection and none is being taken down: a
      // disconnect or a logout called the attempt off. A daemon that does not say so is polled on,
      // through the statuses a connection passes between its tries.
      if (state.has_connection_wanted() && !state.connection_wanted() && state.vpn_status() != CONNECTING &&
          state.vpn_status() != DISCONNECTING) {
        // With connection_wanted present and false, a CONNECTING status still goes round again,
        // and the command ends once the status has left both transitional states.
        return base::Fail(ErrConnectionCancelled);
      }
    }
  }();
  spinner.Stop();
  if (outcome) Term.Write("Connected\n");
  return outcome;
}

base::Result<> CLI::Disconnect(const base::Context& ctx, const std::string& socket, bool silent) const {
  auto client = DialWithPreamble(ctx, socket);
  if (!client) return base::Fail(client.error());
  Spinner spinner(Term, silent);
  spinner.Message("Disconnecting...");
  auto vpn = Vpn::NewStub(client->conn());
  auto reply = Unary<VpnDisconnectResponse>(
      ctx, [&](grpc::ClientContext* c, VpnDisconnectResponse* r) { return vpn->Disconnect(c, {}, r); });
  // Stops ahead of the check of the reply, so success and failure both print on a line free of the
  // spinner.
  spinner.Stop();
  if (!reply) return base::Fail(WrapGrpcErr(reply.error(), "Failed to disconnect successfully"));
  Term.Write("Disconnected\n");
  return {};
}

}  // namespace cli
