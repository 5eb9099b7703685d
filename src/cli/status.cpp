/*
 * Asks the daemon for its state in one call and prints it as labelled lines. The reply is read
 * only after the spinner has been stopped, so the two never share a line. Login, VPN and network
 * are printed for every reply; gateway and posture need a logged-in user, and the temporary access
 * countdown depends on its own timer alone. The helpers turn wire values into labels and have a
 * fallback for values they do not know.
 */
#include <string_view>

#include "cli/call.h"
#include "cli/cli.h"
#include "cli/errors.h"
#include "cli/spinner.h"
#include "ipc/status.grpc.pb.h"
#include "rpc/client.h"

namespace cli {

namespace {

std::string_view VpnLabel(int status) {
  switch (status) {
    case CONNECTING: return "Connecting";
    case CONNECTED: return "Connected";
    case DISCONNECTING: return "Disconnecting";
    case DISCONNECTED: return "Disconnected";
    case CONNECTION_FAILED: return "Failed";
    default: return "Not Connected";
  }
}

// Matches the exact, case-sensitive wire name: "openvpn_udp" gives "OpenVPN UDP", while
// "OpenVPN_UDP" gives "Unknown".
std::string_view ProtocolLabel(std::string_view protocol) {
  if (protocol == "tarnwisp") return "TarnWisp";
  if (protocol == "ikev2_ipsec") return "IKEv2/IPSec";
  if (protocol == "openvpn_tcp") return "OpenVPN TCP";
  if (protocol == "openvpn_udp") return "OpenVPN UDP";
  return "Unknown";
}

// A host name replaces the addresses. Without one, each address that is set gets its line, so the
// output may be two lines, one or none.
void PrintSmartAccess(const Terminal& term, const State& state) {
  if (!state.smart_access_fqdn().empty()) {
    term.Printf("Smart remote access: {}\n", state.smart_access_fqdn());
    return;
  }
  if (!state.peer_local_address().empty()) term.Printf("Local IPv4 address: {}\n", state.peer_local_address());
  if (!state.peer_local_address6().empty()) term.Printf("Local IPv6 address: {}\n", state.peer_local_address6());
}

}  // namespace

base::Result<> CLI::Status(const base::Context& ctx, const std::string& socket, bool silent) const {
  auto client = DialWithPreamble(ctx, socket);
  if (!client) return base::Fail(client.error());
  Spinner spinner(Term, silent);
  spinner.Message("Getting status...");
  auto stub = ::Status::NewStub(client->conn());
  auto reply =
      Unary<StatusGetResponse>(ctx, [&](grpc::ClientContext* c, StatusGetResponse* r) { return stub->Get(c, {}, r); });
  spinner.Stop();
  if (!reply) return base::Fail(WrapGrpcErr(reply.error(), "Could not receive status"));

  const State& s = reply->state();  // an absent state reads as all defaults
  std::string network;
  switch (s.network_type()) {
    case WIFI: network = s.wifi_ssid(); break;
    case MOBILE: network = "mobile connection"; break;
    case SATELLITE: network = "satellite connection"; break;
    case WIRED: network = "wired connection"; break;
    default: network = "unknown";
  }
  const bool logged_in = s.login_status() == LOGGED_IN;
  Term.Printf("Login: {}\nVPN: {}\nCurrent network: {}\n", logged_in ? "Logged in" : "Not logged in",
              VpnLabel(s.vpn_status()), network);
  if (logged_in) {
    // Address and protocol must both be present; if either is empty, the gateway and smart access
    // lines are left out too.
    if (!s.peer_address().empty() && !s.peer_protocol().empty()) {
      Term.Printf("Gateway: {}\n", s.gateway_name());
      if (s.smart_access_enabled()) PrintSmartAccess(Term, s);
      Term.Printf("Server address: {}\nProtocol: {}\n", s.peer_address(), ProtocolLabel(s.peer_protocol()));
    }
    if (s.dsp_enabled()) {
      // Posture that is enabled but has no verdict yet is shown as blocked.
      const bool allowed = s.has_dsp_compliant() && s.dsp_compliant();
      Term.Printf("Device Security Posture: {}\n", allowed ? "allowed" : "blocked");
    }
  }
  // Seconds become hh:mm:ss: 3725 gives 01:02:05. Hours do not roll over into days, so 90000 gives
  // 25:00:00.
  if (uint32_t left = s.tmp_inet_access_left(); left > 0) {
    Term.Printf("\nTemporary internet access active.\n\nInternet connection left: {:02d}:{:02d}:{:02d}\n", left / 3600,
                left % 3600 / 60, left % 60);
  }
  return {};
}

}  // namespace cli
