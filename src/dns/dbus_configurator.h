// Configurators that change DNS through D-Bus services on the system bus, each operation
// after a PolicyKit check of the process's own rights: NetworkManager (the DNS part of the
// connection applied to an interface) and systemd-resolved (per-link servers and a routing
// domain).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "dbus/bus/connection.h"
#include "dbus/bus/variant.h"
#include "dbus/nm/nm.h"
#include "dbus/polkit/polkit.h"
#include "dbus/resolve/resolve.h"
#include "dns/dns.h"

namespace dns {

// Gives a bus connection or an error.
using DBusProvider = std::function<base::Result<dbus::bus::ConnectionPtr>()>;

// The process's shared connection to the system bus.
base::Result<dbus::bus::ConnectionPtr> SystemBusConnection();

// What both D-Bus configurators are built from.
struct DBusDeps {
  DBusProvider conn_provider = SystemBusConnection;
  dbus::polkit::Provider authority = dbus::polkit::DefaultProvider;
  // Where the process's own stat file is read for the PolicyKit subject.
  std::string proc_root = "/proc";
};

namespace detail {

// The two gates every D-Bus operation passes: a bus connection (tried once for the
// configurator's life) and PolicyKit's yes.
class BusGate {
 public:
  BusGate(DBusDeps deps, std::string message, std::string action, std::string component, bool wrap_auth_cause);

  // The connection, or a ConfigError: ErrInternalFailure without a connection,
  // ErrNotAuthorized on PolicyKit's no, the check's failure otherwise.
  base::Result<dbus::bus::ConnectionPtr> Pass();
  // Only the connection gate.
  base::Result<dbus::bus::ConnectionPtr> getConn();
  base::Result<> Close();
  const std::string& message() const { return message_; }
  const std::string& component() const { return component_; }

 private:
  void connect();
  base::Result<bool> checkAuthorization(const dbus::bus::ConnectionPtr& conn);

  DBusDeps deps_;
  std::string message_;
  std::string action_;
  std::string component_;
  bool wrap_auth_cause_;
  std::once_flag connection_once_;
  dbus::bus::ConnectionPtr connection_;
};

}  // namespace detail

class NMConfigurator final : public Configurator {
 public:
  explicit NMConfigurator(DBusDeps deps = {}, dbus::nm::Provider network_manager = dbus::nm::DefaultProvider);

  dns::Mechanism Mechanism() const override { return MechanismNetworkManager; }
  // Puts the servers into the connection applied to the interface named iface.Name and has
  // NetworkManager reapply it. The connection's own DNS values are remembered at the first
  // SetDNS for that interface, so Reset gives back a user's static DNS.
  base::Result<> SetDNS(const NetIface& iface, const std::vector<IP>& servers, bool remember_defaults) override;
  // Puts back the remembered values; with none remembered, returns the interface to automatic
  // DNS with no servers of its own.
  base::Result<> Reset(const NetIface& iface) override;
  base::Result<> Close() { return gate_.Close(); }

 private:
  // A remembered key: its value, or absent when the connection did not carry it.
  using Saved = std::map<std::string, std::map<std::string, std::optional<dbus::bus::Variant>>>;

  base::Result<> Apply(const NetIface& iface, const std::function<void(dbus::nm::ConnectionSettings&)>& change,
                       bool remember);

  detail::BusGate gate_;
  dbus::nm::Provider network_manager_;
  std::map<std::string, Saved> originals_;  // by interface name
};

class SystemdConfigurator final : public Configurator {
 public:
  explicit SystemdConfigurator(DBusDeps deps = {}, dbus::resolve::Provider systemd = dbus::resolve::DefaultProvider);

  dns::Mechanism Mechanism() const override { return MechanismSystemdResolved; }
  // Per-link servers of iface.Index with "." as routing-only domain, so the link takes every
  // query. With remember_defaults the link's present servers are recorded first (once).
  base::Result<> SetDNS(const NetIface& iface, const std::vector<IP>& servers, bool remember_defaults) override;
  // Sets the recorded servers back with no domains and forgets them; with none recorded, has
  // systemd-resolved revert the link.
  base::Result<> Reset(const NetIface& iface) override;
  base::Result<> Close() { return gate_.Close(); }

 private:
  base::Result<> setDNS(const NetIface& iface, const std::vector<IP>& servers, bool remember,
                        const std::vector<std::string>& domains);

  detail::BusGate gate_;
  dbus::resolve::Provider systemd_;
  std::map<int, std::vector<IP>> defaults_;  // by interface index
};

}  // namespace dns
