/*
 * Holds the one configurator that the whole process shares and passes DNS changes to it under a
 * mutex. SetGlobalConfigurator has to come first; until then changes fail with ErrNoMechanism.
 */
#include "dns/dns.h"

#include <mutex>

namespace dns {
namespace {

struct Front {
  std::mutex mu;
  std::shared_ptr<Configurator> configurator;
};

Front& GlobalFront() {
  // Never deleted, so a thread still changing DNS while static objects are destroyed finds the
  // mutex intact.
  static Front* front = new Front();  // used until the process ends
  return *front;
}

}  // namespace

std::string_view MechanismName(Mechanism m) {
  switch (m) {
    case MechanismNetworkManager: return "NetworkManager";
    case MechanismSystemdResolved: return "systemd-resolve";
    case MechanismEtcResolvConf: return "/etc/resolv.conf";
    case MechanismResolvConfTool: return "resolvconf";
    // Leaves the switch to share the "none" that values outside the enum also get.
    case MechanismNone: break;
  }
  return "none";
}

std::string ConfigError::Text() const { return inner_ ? message_ + ": " + inner_.Text() : message_; }

std::vector<base::Error> ConfigError::Causes() const {
  if (!inner_) return {};
  return {inner_};
}

base::Error NewConfigError(base::Error inner, std::string message) {
  return base::Make<ConfigError>(std::move(inner), std::move(message));
}

void SetGlobalConfigurator(std::shared_ptr<Configurator> c) {
  auto& f = GlobalFront();
  // Waits for a running change to end before the configurator is replaced.
  std::lock_guard lk(f.mu);
  f.configurator = std::move(c);
}

Mechanism GlobalMechanism() {
  auto& f = GlobalFront();
  std::lock_guard lk(f.mu);
  return f.configurator ? f.configurator->Mechanism() : MechanismNone;
}

base::Result<> SetDNS(const NetIface& iface, const std::vector<IP>& servers, bool remember_defaults) {
  auto& f = GlobalFront();
  // The mutex is not recursive: a configurator that called these functions from its own SetDNS or
  // Reset would deadlock.
  std::lock_guard lk(f.mu);
  if (!f.configurator) return base::Fail(ErrNoMechanism);
  return f.configurator->SetDNS(iface, servers, remember_defaults);
}

base::Result<> Reset(const NetIface& iface) {
  auto& f = GlobalFront();
  std::lock_guard lk(f.mu);
  if (!f.configurator) return base::Fail(ErrNoMechanism);
  return f.configurator->Reset(iface);
}

}  // namespace dns
