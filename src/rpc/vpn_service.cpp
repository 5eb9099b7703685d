/*
 * Answers the gateway, server, connect, disconnect and account-service calls from the daemon's
 * cached data. The gateway, server and connect handlers share one path: Select fetches and filters
 * the gateways, and One narrows that result to a single gateway. Handlers stop at the first error,
 * and a missing dependency that they test for becomes an internal error. Connecting additionally
 * passes the local-address and account checks before a gateway is looked up.
 */
#include "rpc/vpn_service.h"

#include <algorithm>

#include "core/data/distance.h"
#include "rpc/errors.h"
#include "rpc/gateway_order.h"
#include "rpc/vocab.h"

namespace rpc {
namespace {

const base::Error ErrUnavailable = base::NewError("service not available");

}  // namespace

// Sorts in place by distance, then by name. A gateway missing from the map counts as kNoDistance.
// With b at 100, a and d at 300 and c missing, b comes first, then d and a in name order, then c.
// Gateways equal in both keys have no fixed order, since std::sort is not stable.
void SortGatewaysByDistanceAndName(std::vector<core::Gateway>& gateways,
                                   const std::map<std::string, int32_t>& distances) {
  auto distance = [&](const core::Gateway& g) {
    auto it = distances.find(g.Identifier);
    return it == distances.end() ? core::data::kNoDistance : it->second;
  };
  std::sort(gateways.begin(), gateways.end(), [&](const core::Gateway& a, const core::Gateway& b) {
    int32_t da = distance(a), db = distance(b);
    if (da != db) return da < db;
    return a.Name < b.Name;
  });
}

base::Result<core::Gateways> VpnService::Select(const base::Context& ctx, const std::string& type,
                                                const std::string& id) {
  // Gateways reads DataState again after Select has succeeded and relies on this check.
  if (!d_.RenewService || !d_.Settings || !d_.DataState) return base::Fail(Internal(ErrUnavailable));
  auto all = d_.RenewService->FetchGateways(ctx, {});
  if (!all) return base::Fail(Internal(all.error()));
  core::Gateways filtered;
  for (const auto& g : *all) {
    if (!type.empty() && g.Type != type) continue;
    if (!id.empty() && g.Identifier != id) continue;
    // The match is copied, so trimming its servers further down leaves the fetched list as it was.
    filtered.push_back(g);
  }
  auto settings = d_.Settings->GetSettingsByUser(ctx, d_.DataState->User().Identifier);
  if (!settings) return base::Fail(Internal(settings.error()));
  const core::VPNProtocol& protocol = settings->VPNProtocolSetting.Value;
  // An empty protocol stands for automatic choice: the matches go back with their server lists
  // untouched.
  if (protocol.empty()) return filtered;
  core::Gateways out;
  for (auto& g : filtered) {
    g.Servers = core::FilterByProto(g.Servers, protocol);
    if (!g.Servers.empty()) out.push_back(std::move(g));
  }
  return out;
}

base::Result<void> VpnService::Gateways(const Call& call, const ::VpnGatewaysRequest& req,
                                        ::VpnGatewaysResponse& resp) {
  // The request's org field carries a type text such as "private" and is matched against the
  // gateway's Type.
  auto selected = Select(call.ctx, req.org(), req.id());
  if (!selected) return base::Fail(selected.error());
  if (selected->empty()) return base::Fail(ErrNoGateways);
  for (const auto& g : *selected) {
    ::Gateway* out = resp.add_gateways();
    out->set_id(g.Identifier);
    out->set_name(g.Name);
    out->set_type(static_cast<::GatewayType>(GatewayTypeOf(g.Type)));
  }
  // Distances are computed from the selection, so servers removed by the protocol filter do not
  // influence them.
  core::Location here = d_.DataState->Insights().Location;
  for (const auto& [gateway, km] : core::data::CalcDistances(*selected, here.Lat, here.Lon)) {
    // A gateway without a located server has no distance.
    if (km != core::data::kNoDistance) (*resp.mutable_by_distance())[gateway] = km;
  }
  return {};
}

// An empty id matches every gateway, so it gives the multiple-gateways error when several remain
// and succeeds when exactly one does. A gateway whose servers all use another protocol was already
// dropped by Select and is reported as not found.
base::Result<core::Gateway> VpnService::One(const base::Context& ctx, const std::string& id) {
  auto selected = Select(ctx, "", id);
  if (!selected) return base::Fail(selected.error());
  if (selected->size() > 1) return base::Fail(ErrMultipleGateways);
  if (selected->empty()) return base::Fail(ErrGatewayNotFound);
  return selected->front();
}

base::Result<void> VpnService::Servers(const Call& call, const ::VpnServersRequest& req, ::VpnServersResponse& resp) {
  auto gateway = One(call.ctx, req.gateway_id());
  if (!gateway) return base::Fail(gateway.error());
  for (const auto& s : gateway->Servers) {
    ::Server* out = resp.add_servers();
    out->set_address(s.Address);
    out->set_hostname(s.Hostname);
    out->set_technology(s.Technology.str());
    out->mutable_location()->set_lat(s.Location.Lat);
    out->mutable_location()->set_lon(s.Location.Lon);
  }
  return {};
}

// The order of the checks decides which error the client sees: local address, then account, then
// gateway. The address check comes before any fetch, and allow_public_local_ip skips it
// altogether, including its need for Net.
base::Result<void> VpnService::Connect(const Call& call, const ::VpnConnectRequest& req, ::VpnConnectResponse&) {
  if (!req.allow_public_local_ip()) {
    if (!d_.Net) return base::Fail(Internal(ErrUnavailable));
    auto is_private = d_.Net->LocalNetworkIP4Private();
    // Passed on as it is: the client sees 2 UNKNOWN with the check's text.
    if (!is_private) return base::Fail(is_private.error());
    if (!*is_private) return base::Fail(ErrPublicLocalIP);
  }
  if (!d_.RenewService || !d_.Connector) return base::Fail(Internal(ErrUnavailable));
  auto services = d_.RenewService->FetchUserServices(call.ctx, {});
  if (!services) return base::Fail(Internal(services.error()));
  if (!services->ServiceIsActive(core::kVPNService, d_.Clock->Now())) return base::Fail(ErrAccountInactive);
  auto gateway = One(call.ctx, req.gateway_id());
  if (!gateway) return base::Fail(gateway.error());
  // Nothing Establish may yield is read here, so OK means that the request was passed on, not that
  // the tunnel is up.
  d_.Connector->Establish(*gateway);
  return {};
}

base::Result<void> VpnService::Disconnect(const Call&, const ::VpnDisconnectRequest&, ::VpnDisconnectResponse&) {
  if (!d_.Connector) return base::Fail(Internal(ErrUnavailable));
  if (auto r = d_.Connector->Sever(); !r) return base::Fail(Internal(r.error()));
  return {};
}

// Each handler holds its own copy of the shared pointer, which keeps the service alive for as long
// as the handler is registered.
void VpnService::Register(Registrar& r, std::shared_ptr<VpnService> s) {
  r.Unary<::VpnGatewaysRequest, ::VpnGatewaysResponse>(
      "/Vpn/Gateways", [s](const Call& c, const auto& req, auto& resp) { return s->Gateways(c, req, resp); });
  r.Unary<::VpnServersRequest, ::VpnServersResponse>(
      "/Vpn/Servers", [s](const Call& c, const auto& req, auto& resp) { return s->Servers(c, req, resp); });
  r.Unary<::VpnConnectRequest, ::VpnConnectResponse>(
      "/Vpn/Connect", [s](const Call& c, const auto& req, auto& resp) { return s->Connect(c, req, resp); });
  r.Unary<::VpnDisconnectRequest, ::VpnDisconnectResponse>(
      "/Vpn/Disconnect", [s](const Call& c, const auto& req, auto& resp) { return s->Disconnect(c, req, resp); });
}

base::Result<void> UserServicesService::Get(const Call& call, const ::UserServicesGetRequest&,
                                            ::UserServicesGetResponse& resp) {
  if (!renew_) return base::Fail(Internal(ErrUnavailable));
  auto services = renew_->FetchUserServices(call.ctx, {});
  if (!services) return base::Fail(Internal(services.error()));
  // Expired services are listed as well; expiry only shows in the account flag below.
  for (const auto& s : services->Services) {
    ::UserService* out = resp.add_services();
    out->set_id(s.Identifier.str());
    out->set_name(s.Name);
  }
  // The same test as in Connect, on the VPN service alone, so other services do not affect the
  // flag.
  resp.set_account_is_active(services->ServiceIsActive(core::kVPNService, clock_->Now()));
  return {};
}

void UserServicesService::Register(Registrar& r, std::shared_ptr<UserServicesService> s) {
  r.Unary<::UserServicesGetRequest, ::UserServicesGetResponse>(
      "/UserServices/Get", [s](const Call& c, const auto& req, auto& resp) { return s->Get(c, req, resp); });
}

}  // namespace rpc
