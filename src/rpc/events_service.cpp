/*
 * Lets clients emit events onto the daemon's event bus and stream events from it, each direction
 * limited by its own whitelist of names. Wire numbers are translated to names and checked before
 * the bus is touched; events coming back pass through ConvertIpc on their way to the client.
 */
#include "rpc/events_service.h"

#include <algorithm>

#include "base/channel.h"
#include "base/scope_guard.h"
#include "rpc/errors.h"
#include "rpc/vocab.h"

namespace rpc {
namespace {

// The match is exact, and an empty list allows nothing.
bool Allowed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

::Event EventsService::ConvertIpc(const event::Event& e) {
  ::Event out;
  // An event name without a wire number is sent as type 0.
  out.set_type(static_cast<::EventType>(EventTypeOf(e.Type()).value_or(0)));
  if ((e.Type() == event::kVpnConnecting || e.Type() == event::kVpnConnected) && !e.Payload().empty()) {
    // Only the first payload item is looked at; if it holds another type, the event goes out
    // without VPN details.
    if (const auto* p = std::get_if<core::VpnPayload>(&e.Payload().front())) {
      ::VpnPayload* vpn = out.mutable_vpn();
      vpn->set_protocol(p->Protocol.str());
      vpn->set_gateway_id(p->GatewayID);
      vpn->set_gateway_type(p->GatewayType);
      vpn->set_manual(p->Manual);
      vpn->set_smart_access_enabled(p->SmartAccessEnabled);
      if (p->LocalIP.IsValid()) vpn->set_local_ip(p->LocalIP.String());
      vpn->set_server_ip(p->ServerIP);
    }
  }
  return out;
}

base::Result<void> EventsService::Emit(const Call&, const ::EmitRequest& req, ::EmitResponse&) {
  int type = req.has_event() ? static_cast<int>(req.event().type()) : 0;
  auto name = EventName(type);
  if (!name || !Allowed(d_.EmitWhitelist, *name)) return base::Fail(ErrEventDisallowed);
  // Only the name is passed on; any payload the client sent is dropped.
  d_.EmitFn(*name, {});
  return {};
}

base::Result<void> EventsService::Subscribe(const Call& call, const ::SubscribeRequest& req,
                                            Writer<::SubscribeResponse>& w) {
  std::vector<std::string> names;
  for (int type : req.events()) {
    auto name = EventName(type);
    // One bad entry refuses the whole request before a subscription exists.
    if (!name || !Allowed(d_.SubscribeWhitelist, *name)) return base::Fail(ErrEventListDisallowed);
    names.push_back(*name);
  }
  event::SubscriptionPtr sub = d_.SubscribeFn(kSubscribeBuffer, names);
  // Closes the subscription on every way out, a failed send included.
  base::ScopeGuard close([&] { sub->Close(); });
  for (;;) {
    // A closed subscription ends the stream like the end of the call.
    std::optional<event::Event> got;
    base::Select sel;
    // Stays empty when the call or the server ends first, so those cases also finish the stream
    // with success.
    sel.OnRecv(sub->Chan(), [&](std::optional<event::Event> e) { got = std::move(e); });
    sel.OnDone(call.ctx);
    sel.OnDone(call.serving);
    sel.Wait();
    if (!got) return {};
    ::SubscribeResponse resp;
    *resp.mutable_event() = ConvertIpc(*got);
    if (auto sent = w.Send(resp); !sent) return sent;
  }
}

// Each handler holds a shared pointer, which keeps the service alive as long as the handler
// exists.
void EventsService::Register(Registrar& r, std::shared_ptr<EventsService> s) {
  r.Unary<::EmitRequest, ::EmitResponse>(
      "/Events/Emit", [s](const Call& c, const auto& req, auto& resp) { return s->Emit(c, req, resp); });
  r.Stream<::SubscribeRequest, ::SubscribeResponse>(
      "/Events/Subscribe", [s](const Call& c, const auto& req, auto& w) { return s->Subscribe(c, req, w); });
}

}  // namespace rpc
