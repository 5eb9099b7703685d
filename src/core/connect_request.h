// One connection attempt as it crosses the layers: the supervisor fills in what it knows (the
// gateway, who asked, the service credentials, the tunnel key), the executor adds its choices
// (protocol, server, DNS servers, the physical link) and hands the whole request to the driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/netip.h"
#include "base/secret.h"
#include "core/types.h"

namespace core {

// The physical link a tunnel runs over.
struct NetInterface {
  std::string Name;
  int Index = 0;
};

struct ConnectRequest {
  // From the supervisor.
  core::Gateway Gateway;          // its Name, Identifier, Type and SmartAccessEnabled describe the connection
  bool Manual = false;            // the user asked for this connection
  std::string Username;           // the VPN service credentials
  base::SecureString Password;    //
  base::SecureString PrivateKey;  // the "tarnwisp" tunnel key; empty while none has been uploaded
  uint64_t Pass = 0;              // the auto-connect pass (FetchOptions::pass) the attempt belongs to

  // From the executor.
  VPNProtocol Protocol;
  core::Server Server;                   // the gateway's server chosen for the protocol
  std::vector<base::IPAddr> DNSServers;  // empty: the driver's own choice
  NetInterface Interface;

  ConnectRequest() = default;
  ConnectRequest(ConnectRequest&&) noexcept = default;
  ConnectRequest& operator=(ConnectRequest&&) noexcept = default;
  // A copy holds its own locked copies of the secrets; every copy wipes them when it goes away.
  ConnectRequest(const ConnectRequest& o)
      : Gateway(o.Gateway),
        Manual(o.Manual),
        Username(o.Username),
        Password(o.Password.Clone()),
        PrivateKey(o.PrivateKey.Clone()),
        Pass(o.Pass),
        Protocol(o.Protocol),
        Server(o.Server),
        DNSServers(o.DNSServers),
        Interface(o.Interface) {}
  ConnectRequest& operator=(const ConnectRequest& o) {
    if (this != &o) *this = ConnectRequest(o);
    return *this;
  }
};

}  // namespace core
