// Points the host's name resolution at a VPN connection's DNS servers and puts it back.
//
// Hosts differ in who owns /etc/resolv.conf, so there is one Configurator per owner (the
// mechanism). The process installs one configurator at start (dns/autodetect) and every caller
// goes through the package functions below, which run one DNS change at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace dns {

using IP = base::IPAddr;

// Who owns the host's DNS settings.
enum Mechanism : int {
  MechanismNone = 0,
  MechanismNetworkManager = 1,
  MechanismSystemdResolved = 2,
  MechanismEtcResolvConf = 3,
  MechanismResolvConfTool = 4,
};

// "none", "NetworkManager", "systemd-resolve", "/etc/resolv.conf", "resolvconf"; "none" for
// any other value.
std::string_view MechanismName(Mechanism m);

// The network interface DNS settings belong to. NetworkManager and the resolvconf tool use the
// name, systemd-resolved the kernel index, the /etc/resolv.conf file neither.
struct NetIface {
  std::string Name;
  int Index = 0;
};

class Configurator {
 public:
  virtual ~Configurator() = default;
  virtual dns::Mechanism Mechanism() const = 0;
  // Undoes what SetDNS did for the interface.
  virtual base::Result<> Reset(const NetIface& iface) = 0;
  // Sets the servers, keeping their order. remember_defaults asks to record the interface's
  // present servers so Reset can restore them.
  virtual base::Result<> SetDNS(const NetIface& iface, const std::vector<IP>& servers, bool remember_defaults) = 0;
};

// Every configurator failure: what failed (as a rule the mechanism's name) and the cause.
class ConfigError : public base::ErrorBase {
 public:
  ConfigError(base::Error inner, std::string message) : inner_(std::move(inner)), message_(std::move(message)) {}
  // "message" alone without a cause, else "message: cause".
  std::string Text() const override;
  std::vector<base::Error> Causes() const override;
  const base::Error& Inner() const { return inner_; }
  const std::string& Message() const { return message_; }

 private:
  base::Error inner_;
  std::string message_;
};

// A ConfigError around inner (which may be absent).
base::Error NewConfigError(base::Error inner, std::string message);

// Fixed failures, compared by identity.
inline const base::Error ErrNoMechanism = NewConfigError({}, "no applicable mechanism found");
inline const base::Error ErrOwnerUnknown = NewConfigError({}, "could not determine the owner");
inline const base::Error ErrInternalFailure = NewConfigError({}, "internal configurator failure");
inline const base::Error ErrNotAuthorized = NewConfigError({}, "not authorized to change DNS");

// The process-wide configurator. Each function holds one lock for its whole run, including the
// configurator's D-Bus requests and helper runs, so DNS changes never interleave.
void SetGlobalConfigurator(std::shared_ptr<Configurator> c);
// The installed configurator's mechanism, MechanismNone while none is installed.
dns::Mechanism GlobalMechanism();
// ErrNoMechanism while no configurator is installed.
base::Result<> SetDNS(const NetIface& iface, const std::vector<IP>& servers, bool remember_defaults);
base::Result<> Reset(const NetIface& iface);

}  // namespace dns
