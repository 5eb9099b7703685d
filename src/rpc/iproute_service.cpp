/*
 * Turns each IPRoute request into one call on the shared RouteOps. A handler first runs Check,
 * then picks the operation from the request's action and address family, and passes the outcome
 * through Sent. Refusals and unknown actions return before ops_ is touched, so they change
 * nothing.
 */
#include "rpc/iproute_service.h"

#include "rpc/errors.h"

namespace rpc {
namespace {

// An operation's failure becomes an internal error that keeps its text: "specified device does not
// exist" reaches the client as code 13 with that message.
base::Result<void> Sent(base::Result<void> r) {
  if (!r) return base::Fail(Internal(r.error()));
  return {};
}

}  // namespace

// A call without peer credentials counts as not root. Handlers dereference ops_ with no test of
// their own, so Check must pass first.
base::Error IPRouteService::Check(const Call& call, const std::string& device, bool unnamed_ok) const {
  if (!call.peer || call.peer->uid != 0) return ErrNotRoot;
  if (device != kTunnelDevice && !(unnamed_ok && device.empty())) return ErrDeviceRefused;
  if (!ops_) return Internal(base::NewError("routing operations not available"));
  return {};
}

base::Result<void> IPRouteService::LinkSet(const Call& call, const ::LinkSetRequest& req, ::LinkSetResponse&) {
  if (auto err = Check(call, req.device())) return base::Fail(err);
  // An mtu left unset in the request is passed on as 0.
  return Sent(ops_->LinkSet(req.device(), req.activated(), req.mtu()));
}

base::Result<void> IPRouteService::Addr(const Call& call, const ::AddrRequest& req, ::AddrResponse&) {
  if (auto err = Check(call, req.device())) return base::Fail(err);
  // Protobuf can deliver numbers outside the enum, so action 2 lands in default.
  switch (static_cast<int>(req.action())) {
    case ::AddAddr: return Sent(ops_->AddrAdd(req.device(), req.is_ipv6(), req.cidr(), req.broadcast()));
    case ::DelAddr:
      if (req.is_ipv6()) return Sent(ops_->AddrDel6(req.device(), req.cidr()));
      // The IPv4 address is cleared whatever the request names.
      return Sent(ops_->AddrAdd(req.device(), false, "0.0.0.0/0", ""));
    default: return base::Fail(ErrUnknownAction);
  }
}

base::Result<void> IPRouteService::Table(const Call& call, const ::TableRequest& req, ::TableResponse&) {
  // OpenVPN names no device for a route through a gateway: the pushed default route pair via the
  // tunnel's gateway and the route that keeps the server itself on the physical link.
  if (auto err = Check(call, req.device(), /*unnamed_ok=*/true)) return base::Fail(err);
  switch (static_cast<int>(req.action())) {
    case ::AddTable:
      if (req.is_ipv6()) return Sent(ops_->TableAdd6(req.device(), req.dest_cidr(), req.via_cidr(), req.metric()));
      return Sent(ops_->TableAdd(req.device(), req.dest_cidr(), req.via_cidr(), req.metric()));
    case ::DelTable:
      if (req.is_ipv6()) return Sent(ops_->TableDel6(req.device(), req.dest_cidr(), req.metric()));
      return Sent(ops_->TableDel(req.device(), req.dest_cidr(), req.metric()));
    default: return base::Fail(ErrUnknownAction);
  }
}

// Each handler captures its own copy of s, keeping the service alive as long as the handler
// exists.
void IPRouteService::Register(Registrar& r, std::shared_ptr<IPRouteService> s) {
  r.Unary<::LinkSetRequest, ::LinkSetResponse>(
      "/IPRoute/LinkSet", [s](const Call& c, const auto& req, auto& resp) { return s->LinkSet(c, req, resp); });
  r.Unary<::AddrRequest, ::AddrResponse>(
      "/IPRoute/Addr", [s](const Call& c, const auto& req, auto& resp) { return s->Addr(c, req, resp); });
  r.Unary<::TableRequest, ::TableResponse>(
      "/IPRoute/Table", [s](const Call& c, const auto& req, auto& resp) { return s->Table(c, req, resp); });
}

}  // namespace rpc
