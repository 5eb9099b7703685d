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
#include "dsp/interface.h"
#include "event/event.h"
#include "killswitch/interface.h"
#include "log/logger.h"

namespace api::auth {
class LoginMethods;
class TwoFactorConfigFetcher;
class TwoFactorSMSProducer;
}  // namespace api::auth
namespace api::client {
class Client;
namespace user {
class TwoFactorService;
}  // namespace user
}  // namespace api::client
namespace api::logout {
class LogoutManager;
}  // namespace api::logout
namespace api::client::smartaccess {
class DnsRegistration;
}  // namespace api::client::smartaccess
namespace appsettings {
class Interface;
}  // namespace appsettings
namespace appversioning {
class Interface;
}  // namespace appversioning
namespace core {
class UserApi;
}  // namespace core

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
  virtual base::Result<bool> LocalNetworkIP4Private() = 0;
};

// The link, address and route operations that OpenVPN asks for through the routing helper.
// Each acts on the named device; a cidr is an address and a prefix length joined by "/".
class RouteOps {
 public:
  virtual ~RouteOps() = default;
  virtual base::Result<void> LinkSet(const std::string& device, bool activated, int mtu) = 0;
  virtual base::Result<void> AddrAdd(const std::string& device, bool ipv6, const std::string& cidr,
                                     const std::string& broadcast) = 0;
  virtual base::Result<void> AddrDel6(const std::string& device, const std::string& cidr) = 0;
  virtual base::Result<void> TableAdd(const std::string& device, const std::string& dest, const std::string& gateway,
                                      int metric) = 0;
  virtual base::Result<void> TableAdd6(const std::string& device, const std::string& dest, const std::string& gateway,
                                       int metric) = 0;
  virtual base::Result<void> TableDel(const std::string& device, const std::string& dest, int metric) = 0;
  virtual base::Result<void> TableDel6(const std::string& device, const std::string& dest, int metric) = 0;
};

// The store, through the slices the services use; normally one store object behind all.
struct Stores {
  std::shared_ptr<core::Sessions> Sessions;
  std::shared_ptr<core::Users> Users;
  std::shared_ptr<core::Settings> Settings;
  std::shared_ptr<core::GatewayStore> Gateways;
  std::shared_ptr<core::TrustedNetworks> TrustedNetworks;
  std::shared_ptr<core::SmartAccess> SmartAccess;
  std::shared_ptr<core::CredentialsStore> Credentials;
};

// The backend clients and services of the login flow and of two-factor management.
struct LoginDeps {
  // The organisation's login methods.
  std::shared_ptr<api::auth::LoginMethods> Methods;
  // Login managers by method name.
  std::shared_ptr<api::client::Client> Client;
  // Revokes the token at logout.
  std::shared_ptr<api::logout::LogoutManager> LogoutManager;
  std::shared_ptr<core::AppSessions> SessionService;
  // The current user from the backend, for the terms question.
  std::shared_ptr<core::UserApi> UserApi;
  // Two-factor steps of a login in progress (its two-factor token in the context): the SMS
  // trigger and the account's methods.
  std::shared_ptr<api::auth::TwoFactorSMSProducer> SmsProducer;
  std::shared_ptr<api::auth::TwoFactorConfigFetcher> TFAuthFetcher;
  // The logged-in user's (or a setup token's) two-factor methods: list, enrol, confirm, remove.
  std::shared_ptr<api::client::user::TwoFactorService> TwoFactorSetup;
  // Logins in progress: at most this many are kept (the oldest is dropped for a new one), each
  // for at most this long after its Begin.
  size_t MaxLoginSessions = 1024;
  std::chrono::seconds LoginSessionTTL{3600};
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
  // Smart remote access registration of the device name.
  std::shared_ptr<api::client::smartaccess::DnsRegistration> DnsRegistration;
  // Reports a changed setting to the backend.
  std::shared_ptr<appsettings::Interface> SettingsAnalytics;
  // The country list that labels proxy servers; the host's when empty.
  std::string CountriesPath;
  std::shared_ptr<LocalNetwork> Net;
  rpc::LoginDeps Login;
  std::shared_ptr<appversioning::Interface> AppVersioning;
  // The routing operations of the OpenVPN tunnel; the kernel's when absent.
  std::shared_ptr<RouteOps> IPRoute;
  // The server's logger; the start-up gives it the component "ipc".
  logging::LoggerPtr Logger;
  // Reads "now" for account expiry and portal-visit time left; the system clock when absent.
  base::Clock* Clock = nullptr;
  // How long Close lets unary calls in progress finish before they are cancelled. The daemon
  // stops at once: its root context has ended, so its calls are ending anyway, and a client must
  // not hold up its shut-down.
  std::chrono::milliseconds ShutdownGrace{0};
  // Connections one user other than root may hold open on the socket; more are closed as they
  // are accepted, so that no member can take the descriptors root's calls need.
  size_t MaxConnectionsPerUser = 64;
  // A connection with no call in progress for this long is closed.
  std::chrono::milliseconds IdleConnectionTimeout{30000};
  // Measures IdleConnectionTimeout; the system clock when absent.
  base::Clock* ConnectionClock = nullptr;
};

}  // namespace rpc
