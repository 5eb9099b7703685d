// What the daemon's IPC services are built from. Light: only the daemon's interfaces, no gRPC.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/data/state.h"
#include "core/services.h"
#include "core/store.h"
#include "dsp/dsp.h"
#include "event/event.h"
#include "killswitch/killswitch.h"
#include "log/logger.h"

namespace rpc {

// Filled by the daemon's start-up for the login flow.
struct ClientInfo {
  std::string UserAgent;
  std::string DeviceID;
  std::string DeviceName;
};

// The network checks.
class LocalNetwork {
 public:
  virtual ~LocalNetwork() = default;
  // Whether every IPv4 address of the active link is private (RFC 1918).
  [[nodiscard]] virtual base::Result<bool> LocalNetworkIP4Private() = 0;
};

// The link, address and route operations that OpenVPN asks for through the routing helper.
// Each acts on the named device; a cidr is an address and a prefix length joined by "/".
class RouteOps {
 public:
  virtual ~RouteOps() = default;
  [[nodiscard]] virtual base::Result<void> LinkSet(const std::string& device, bool activated, int mtu) = 0;
  [[nodiscard]] virtual base::Result<void> AddrAdd(const std::string& device, bool ipv6, const std::string& cidr,
                                                   const std::string& broadcast) = 0;
  [[nodiscard]] virtual base::Result<void> AddrDel6(const std::string& device, const std::string& cidr) = 0;
  [[nodiscard]] virtual base::Result<void> TableAdd(const std::string& device, const std::string& dest,
                                                    const std::string& gateway, int metric) = 0;
  [[nodiscard]] virtual base::Result<void> TableAdd6(const std::string& device, const std::string& dest,
                                                     const std::string& gateway, int metric) = 0;
  [[nodiscard]] virtual base::Result<void> TableDel(const std::string& device, const std::string& dest,
                                                    int metric) = 0;
  [[nodiscard]] virtual base::Result<void> TableDel6(const std::string& device, const std::string& dest,
                                                     int metric) = 0;
};

// The store, through the slices the services use; normally one store object behind all.
struct Stores {
  std::shared_ptr<core::Sessions> Sessions;
  std::shared_ptr<core::Users> Users;
  std::shared_ptr<core::Settings> Settings;
  std::shared_ptr<core::GatewayStore> Gateways;
  std::shared_ptr<core::TrustedNetworks> TrustedNetworks;
  std::shared_ptr<core::SmartAccess> SmartAccess;
};

// The server keeps its own copy. A service whose dependency is absent is still registered;
// its methods then answer 13 INTERNAL.
struct Dependencies {
  rpc::ClientInfo ClientInfo;
  std::shared_ptr<event::Interface> Events;
  rpc::Stores Storage;
  std::shared_ptr<core::ManualConnector> Connector;
  std::shared_ptr<core::data::State> State;
  std::shared_ptr<killswitch::Interface> KillSwitch;
  std::shared_ptr<dsp::Interface> DSP;
  std::shared_ptr<core::RenewService> RenewService;
  std::shared_ptr<LocalNetwork> Net;
  // The routing operations of the OpenVPN tunnel; the kernel's when absent.
  std::shared_ptr<RouteOps> IPRoute;
  // The server's logger; the start-up gives it the component "ipc".
  logging::LoggerPtr Logger;
  // Reads "now" for account expiry and portal-visit time left; the system clock when absent.
  base::Clock* Clock = nullptr;
  // How long Close lets unary calls in progress finish before they are cancelled.
  std::chrono::milliseconds ShutdownGrace{5000};
};

}  // namespace rpc
