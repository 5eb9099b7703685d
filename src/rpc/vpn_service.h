// The Vpn service (the organisation's gateways and their servers, manual connection and
// disconnection) and the UserServices service (the account's services).
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "ipc/user_services.pb.h"
#include "ipc/vpn.pb.h"
#include "rpc/dependencies.h"
#include "rpc/service.h"

namespace rpc {

class VpnService {
 public:
  struct Deps {
    std::shared_ptr<core::data::State> DataState;
    std::shared_ptr<core::Settings> Settings;
    std::shared_ptr<core::ManualConnector> Connector;
    std::shared_ptr<core::RenewService> RenewService;
    std::shared_ptr<LocalNetwork> Net;
    logging::LoggerPtr Logger;
    base::Clock* Clock = nullptr;
  };
  explicit VpnService(Deps deps) : d_(std::move(deps)) {}

  // The cached gateways filtered by type and identifier (empty: any), each keeping only the
  // servers of the user's stored protocol (all with automatic choice); a gateway left without
  // a server is dropped. Failures are 13 INTERNAL.
  base::Result<core::Gateways> Select(const base::Context& ctx, const std::string& type, const std::string& id);

  static void Register(Registrar& r, std::shared_ptr<VpnService> s);

 private:
  base::Result<void> Gateways(const Call& call, const ::VpnGatewaysRequest& req, ::VpnGatewaysResponse& resp);
  base::Result<void> Servers(const Call& call, const ::VpnServersRequest& req, ::VpnServersResponse& resp);
  base::Result<void> Connect(const Call& call, const ::VpnConnectRequest& req, ::VpnConnectResponse& resp);
  base::Result<void> Disconnect(const Call& call, const ::VpnDisconnectRequest& req, ::VpnDisconnectResponse& resp);
  // The one gateway of the identifier, or the fixed errors for none and several.
  base::Result<core::Gateway> One(const base::Context& ctx, const std::string& id);

  Deps d_;
};

class UserServicesService {
 public:
  UserServicesService(std::shared_ptr<core::RenewService> renew, base::Clock* clock)
      : renew_(std::move(renew)), clock_(clock) {}
  static void Register(Registrar& r, std::shared_ptr<UserServicesService> s);

 private:
  base::Result<void> Get(const Call& call, const ::UserServicesGetRequest& req, ::UserServicesGetResponse& resp);

  std::shared_ptr<core::RenewService> renew_;
  base::Clock* clock_;
};

}  // namespace rpc
