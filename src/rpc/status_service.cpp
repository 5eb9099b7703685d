/*
 * Gathers the daemon's state, kill switch, posture and smart access into one State message and
 * serves it by a single call or a stream. Both paths build the message from scratch through
 * PopulateState, which caches nothing. The stream subscribes first, sends a state, then waits for
 * an event, the call's end or the server's end before going round again. Failed lookups are logged
 * and leave their fields unset, so one broken source does not withhold the rest.
 */
#include "rpc/status_service.h"

#include "base/channel.h"
#include "base/scope_guard.h"
#include "killswitch/interface.h"
#include "rpc/vocab.h"

namespace rpc {

namespace {
// How long the status waits for the kill switch's answer on the open portal visit.
constexpr auto kPortalVisitQueryLimit = std::chrono::seconds(5);
}  // namespace

const std::vector<std::string>& StatusService::ListenEvents() {
  static const std::vector<std::string> names = {
      event::kUserLoggedIn,    event::kUserLoggedOut,   event::kVpnConnecting,
      event::kVpnFailed,       event::kVpnConnected,    event::kVpnDisconnecting,
      event::kVpnDisconnected, event::kWifiSSIDChanged, event::kNetworkInterfaceChanged,
  };
  return names;
}

::State StatusService::PopulateState(const base::Context& ctx) const {
  ::State out;
  // DataState, Logger and Clock must be set; KillSwitch, DSP and SmartAccess may be null, and then
  // their fields keep their defaults.
  core::Status status = d_.DataState->GetStatus();
  core::PeerInfo peer = d_.DataState->PeerInfo();
  bool activated = d_.KillSwitch && d_.KillSwitch->Activated(ctx);
  bool enforced = d_.KillSwitch && d_.KillSwitch->Enforced(ctx);
  bool dsp_enabled = d_.DSP && d_.DSP->Enabled();
  std::optional<bool> compliant = d_.DSP ? d_.DSP->Compliant() : std::nullopt;

  // The number is carried over unchanged, so both enums must number the same states alike.
  out.set_vpn_status(static_cast<::VPNStatus>(static_cast<int>(status.VPNStatus)));
  out.set_peer_address(peer.Address);
  out.set_peer_protocol(peer.Protocol.str());
  out.set_failure_reason(d_.DataState->FailureReason());
  out.set_connection_wanted(d_.DataState->ConnectionWanted());
  out.set_gateway_name(peer.GatewayName);
  out.set_smart_access_enabled(peer.SmartAccessEnabled);
  out.set_wifi_ssid(status.WifiSSID.str());
  out.set_always_on_enabled(activated);
  out.set_always_on_enforced(enforced);
  out.set_dsp_enabled(dsp_enabled);
  // Left unset without a verdict, so a client can tell "not known yet" from "not compliant".
  if (compliant) out.set_dsp_compliant(*compliant);
  out.set_login_status(static_cast<::LoginStatus>(LoginStatusOf(status.LoginStatus)));
  if (peer.LocalAddress.IsValid()) out.set_peer_local_address(peer.LocalAddress.String());
  if (peer.LocalAddress6.IsValid()) out.set_peer_local_address6(peer.LocalAddress6.String());

  if (d_.SmartAccess) {
    if (auto fqdn = d_.SmartAccess->GetSmartAccessFQDN(ctx)) {
      out.set_smart_access_fqdn(*fqdn);
    } else {
      d_.Logger->WithField("procedure", "get_smart_access_fqdn")->Error(fqdn.error());
    }
  }
  out.set_network_type(static_cast<::NetworkType>(NetworkTypeOf(status.NetworkType.str())));

  if (d_.KillSwitch) {
    auto [visit_ctx, release] = base::WithTimeout(ctx, kPortalVisitQueryLimit);
    auto visit = d_.KillSwitch->CurrentPortalVisit(visit_ctx);
    // The answer is already held, so the timeout can be dropped at once.
    release();
    if (!visit) {
      d_.Logger->Error(visit.error());
    } else if (visit->has_value()) {
      base::Duration left = killswitch::PortalVisitTimeout - d_.Clock->Since((*visit)->Start);
      // A negative remainder cast to uint32_t would become a huge number. With a 180 s limit, 30.5
      // s elapsed leaves 149.5 s, sent as 149; an expired visit sets nothing.
      if (left > base::Duration::zero()) {
        out.set_tmp_inet_access_left(
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count()));
      }
    }
  }
  return out;
}

base::Result<void> StatusService::Get(const Call& call, const ::StatusGetRequest&, ::StatusGetResponse& resp) {
  *resp.mutable_state() = PopulateState(call.ctx);
  return {};
}

base::Result<void> StatusService::Listen(const Call& call, const ::StatusListenRequest&,
                                         Writer<::StatusListenResponse>& w) {
  // Subscribing before the first state is built: no change between the two is missed.
  event::SubscriptionPtr sub = d_.Events->Subscribe(kListenBuffer, ListenEvents());
  base::ScopeGuard close([&] { sub->Close(); });
  for (;;) {
    ::StatusListenResponse resp;
    *resp.mutable_state() = PopulateState(d_.Ctx);
    if (auto sent = w.Send(resp); !sent) return sent;
    // Every message is a full, fresh state: the event itself is not looked at.
    bool got_event = false;
    base::Select sel;
    // An empty optional means the channel was closed, which ends the stream just as a finished
    // context does.
    sel.OnRecv(sub->Chan(), [&](std::optional<event::Event> e) { got_event = e.has_value(); });
    sel.OnDone(call.ctx);
    sel.OnDone(call.serving);
    sel.Wait();
    if (!got_event) return {};
  }
}

// The handlers hold copies of the shared pointer, which keeps the service alive as long as they
// exist.
void StatusService::Register(Registrar& r, std::shared_ptr<StatusService> s) {
  r.Unary<::StatusGetRequest, ::StatusGetResponse>(
      "/Status/Get", [s](const Call& c, const auto& req, auto& resp) { return s->Get(c, req, resp); });
  r.Stream<::StatusListenRequest, ::StatusListenResponse>(
      "/Status/Listen", [s](const Call& c, const auto& req, auto& w) { return s->Listen(c, req, w); });
}

}  // namespace rpc
