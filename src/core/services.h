// What the daemon's orchestration services offer each other. Implementations live with the
// services; callers see only these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "core/connect_request.h"
#include "core/types.h"

namespace core {

// The sessions service.
class AppSessions {
 public:
  virtual ~AppSessions() = default;
  virtual base::Result<void> AfterLaunch(const base::Context& ctx) = 0;
  virtual base::Result<void> AfterLogin(const base::Context& ctx) = 0;
  virtual void ForceLogout(const base::Context& ctx) = 0;
  virtual void Forced2FALastMethodDisabled(const base::Context& ctx) = 0;
  virtual void OnDataUpdate(const base::Context& ctx) = 0;
  // A context derived from ctx that carries the stored session's tokens, and KeyUserID when the
  // State knows a user. Backend calls made for a service start from such a context. Without a
  // stored session it fails with the store's error (ErrNoAuthToken); the caller keeps ctx.
  virtual base::Result<base::Context> PopulateContext(const base::Context& ctx) = 0;
};

// How one Fetch of the renewal cache runs.
struct FetchOptions {
  // Ask the backend even while the kept copy has not expired.
  bool force = false;
  // The auto-connect pass on whose behalf the fetch runs (numbered from 1), 0 for anyone else. A
  // pass's fetch is a call of its own, may be answered from an expired stored copy when the
  // backend fails, and tags the change it finds with the pass's number.
  uint64_t pass = 0;
};

// The renewal cache of backend data. Every Fetch fails with ErrNoAuthToken while the daemon is not
// logged in; otherwise it gives the kept copy while that has not expired, and fetches and keeps a
// new one when it has or when forced. Fetching the gateways emits "gateways_updated" and
// fetching the credentials "credentials_updated".
class RenewService {
 public:
  virtual ~RenewService() = default;
  virtual void AfterLogin() = 0;
  virtual base::Result<Gateways> FetchGateways(const base::Context& ctx, FetchOptions opts) = 0;
  virtual base::Result<IPInsights> FetchIPInsights(const base::Context& ctx, FetchOptions opts) = 0;
  virtual base::Result<OrgSettings> FetchOrgSettings(const base::Context& ctx, FetchOptions opts) = 0;
  virtual base::Result<TBServers> FetchTBServers(const base::Context& ctx, FetchOptions opts) = 0;
  virtual base::Result<User> FetchUser(const base::Context& ctx, FetchOptions opts) = 0;
  virtual base::Result<Credentials> FetchUserCredentials(const base::Context& ctx, FetchOptions opts) = 0;
  virtual base::Result<Services> FetchUserServices(const base::Context& ctx, FetchOptions opts) = 0;
  virtual void OnDataUpdate(const base::Context& ctx) = 0;
};

// Runs connection attempts (the connection executor).
class Connector {
 public:
  virtual ~Connector() = default;
  // Returns at once; the attempt runs on its own task. A failed attempt puts one error into the
  // channel (ErrNoProtocol, ErrInvalidGateway, ErrConnectionAttempt, ...) and then closes it. A
  // failure found before the attempt starts (protocol, tunnel key, server or DNS choice) is
  // already in the closed channel when Connect returns, with the VPN status at failed and
  // "vpn_failed" emitted.
  // request comes with the supervisor's part filled in (gateway, manual flag, credentials,
  // tunnel key, pass); the executor adds its choices and hands it to the driver. ctx carries the
  // attempt's cancellation and deadline only.
  virtual base::Channel<base::Error> Connect(const base::Context& ctx, ConnectRequest request) = 0;
};

// Connections the user asks for by hand (the connection supervisor).
class ManualConnector {
 public:
  virtual ~ManualConnector() = default;
  // Records the gateway's Identifier as the manual gateway, sets the manual flag in the State,
  // then hands the supervisor the request to connect, waiting until the supervisor takes it.
  virtual void Establish(const Gateway& gateway) = 0;
  // Clears the manual flag and hands the supervisor the request to disconnect; fails with
  // ErrNoActiveConnection when the request is not taken up within one second.
  virtual base::Result<void> Sever() = 0;
};

class GatewayPicker {
 public:
  virtual ~GatewayPicker() = default;
  // The gateway of the user's always-connect-to setting when the organisation has it, else the
  // nearest (private gateways first). pass: the auto-connect pass that picks (0: none); the
  // backend data the choice needs is fetched as its.
  virtual base::Result<Gateway> Pick(const base::Context& ctx, uint64_t pass) = 0;
};

class ProtocolPicker {
 public:
  virtual ~ProtocolPicker() = default;
  virtual base::Result<VPNProtocol> Pick(const base::Context& ctx, const Gateway& gateway) = 0;
};

class ServerPicker {
 public:
  virtual ~ServerPicker() = default;
  // A server of the gateway that offers the protocol, from the nearest distance band.
  virtual base::Result<Server> Pick(const Gateway& gateway, const VPNProtocol& protocol) = 0;
};

class DNSPicker {
 public:
  virtual ~DNSPicker() = default;
  // DNS server addresses for a connection to the server. pass: the auto-connect pass the
  // connection belongs to (0: none); the backend data the choice needs is fetched as its.
  virtual base::Result<std::vector<std::string>> Pick(const base::Context& ctx, const Server& server,
                                                      uint64_t pass) = 0;
};

}  // namespace core
