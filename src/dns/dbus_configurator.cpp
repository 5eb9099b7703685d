/*
 * Applies and undoes DNS settings through two D-Bus services. An operation first goes through
 * BusGate::Pass, which connects on first use, asks PolicyKit about this process and hands over the
 * connection; a service client is then made for that one operation. SetDNS can record the earlier
 * values before changing them, and Reset replays that record or, without one, falls back to a
 * general reset. The records live in the configurator's memory, so Reset must be called on the
 * object that ran SetDNS.
 */
#include "dns/dbus_configurator.h"

#include "base/bytes.h"
#include "log/stdlog/stdlog.h"

namespace dns {

base::Result<dbus::bus::ConnectionPtr> SystemBusConnection() { return dbus::bus::SystemBus(); }

namespace detail {

BusGate::BusGate(DBusDeps deps, std::string message, std::string action, std::string component, bool wrap_auth_cause)
    : deps_(std::move(deps)),
      message_(std::move(message)),
      action_(std::move(action)),
      component_(std::move(component)),
      wrap_auth_cause_(wrap_auth_cause) {}

// Logs the cause of a failure here because getConn reports only ErrInternalFailure to the caller;
// connection_ then stays null.
void BusGate::connect() {
  auto conn = deps_.conn_provider ? deps_.conn_provider() : base::Fail(base::NewError("no bus provider"));
  if (!conn) {
    logging::stdlog::WithField("component", component_).WithField("procedure", "dbus_connect").Error(conn.error());
    return;
  }
  connection_ = *conn;
}

base::Result<dbus::bus::ConnectionPtr> BusGate::getConn() {
  // One attempt for the object's life: after a failure, later calls skip connect and fail at the
  // null check below. Concurrent first callers wait for the same attempt.
  std::call_once(connection_once_, [this] { connect(); });
  if (!connection_) return base::Fail(NewConfigError(ErrInternalFailure, message_));
  return connection_;
}

// Yields three outcomes: true, false for a plain refusal, or an error when the question could not
// be asked. Pass turns the last two into different ConfigErrors.
base::Result<bool> BusGate::checkAuthorization(const dbus::bus::ConnectionPtr& conn) {
  auto check = [&]() -> base::Result<bool> {
    auto authority = deps_.authority ? deps_.authority(conn) : nullptr;
    if (!authority) return base::Fail(base::NewError("can't create PolicyKit authority"));
    auto subject = dbus::polkit::ThisUnixProcess(deps_.proc_root);
    if (!subject) return base::Fail(subject.error());
    auto res = authority->CheckAuthorization(*subject, action_, {});
    if (!res) return base::Fail(res.error());
    return res->Authorized;
  };
  auto res = check();
  // With the flag set, the cause is wrapped once here and again in Pass, so the final error
  // carries the message at two levels.
  if (!res && wrap_auth_cause_) return base::Fail(NewConfigError(res.error(), message_));
  return res;
}

base::Result<dbus::bus::ConnectionPtr> BusGate::Pass() {
  auto conn = getConn();
  if (!conn) return conn;
  auto authorized = checkAuthorization(*conn);
  if (!authorized) return base::Fail(NewConfigError(authorized.error(), message_));
  if (!*authorized) return base::Fail(NewConfigError(ErrNotAuthorized, message_));
  return conn;
}

// Without a connection, because none was tried or the attempt failed, there is nothing to close
// and the result is success.
base::Result<> BusGate::Close() {
  if (!connection_) return {};
  return connection_->Close();
}

}  // namespace detail

// ---- NetworkManager ----

namespace {

constexpr char kNMMessage[] = "NetworkManager";

// The keys SetDNS changes, and so the keys Reset puts back.
const std::map<std::string, std::vector<std::string>>& DNSKeys() {
  // Allocated once and never freed, so the reference stays valid even during static destruction at
  // exit.
  static const auto* keys = new std::map<std::string, std::vector<std::string>>{
      {"ipv4", {"dns", "ignore-auto-dns"}},
      {"ipv6", {"dns", "method", "ignore-auto-routes", "ignore-auto-dns", "never-default"}},
  };
  return *keys;
}

// Addresses and routes are left to NetworkManager: it reports them twice (old and new form)
// and refuses to reapply a connection carrying both. The servers go in the old form ("dns")
// alone: NetworkManager reports them in the new one ("dns-data") too once set, and that one wins
// over "dns", so a Reset carrying it back would leave the tunnel's servers in place.
void DropDoubledForms(dbus::nm::ConnectionSettings& s) {
  for (const char* group : {"ipv4", "ipv6"}) {
    auto it = s.find(group);
    if (it == s.end()) continue;
    it->second.erase("addresses");
    it->second.erase("routes");
    it->second.erase("dns-data");
  }
}

}  // namespace

NMConfigurator::NMConfigurator(DBusDeps deps, dbus::nm::Provider network_manager)
    : gate_(std::move(deps), kNMMessage, "org.freedesktop.NetworkManager.network-control", "network_manager_dns",
            /*wrap_auth_cause=*/true),
      network_manager_(std::move(network_manager)) {}

// Shared by SetDNS and Reset: reads the connection applied to the device, lets the callback edit
// the settings in place and sends the whole set back, so keys the callback leaves alone keep their
// values, apart from those DropDoubledForms removes.
base::Result<> NMConfigurator::Apply(const NetIface& iface,
                                     const std::function<void(dbus::nm::ConnectionSettings&)>& change, bool remember) {
  auto conn = gate_.Pass();
  if (!conn) return base::Fail(conn.error());
  auto fail = [](const base::Error& e) { return base::Fail(NewConfigError(e, kNMMessage)); };
  auto nm = network_manager_ ? network_manager_(*conn) : nullptr;
  if (!nm) return fail(base::NewError("can't create NetworkManager client"));
  auto device = nm->GetDeviceByIPIface(iface.Name);
  if (!device) return fail(device.error());
  auto applied = (*device)->GetAppliedConnection();
  if (!applied) return fail(applied.error());
  auto& settings = applied->Settings;
  // Only the first SetDNS for an interface records. A second one would find the servers set by the
  // first and save those as the user's own.
  if (remember && !originals_.contains(iface.Name)) {
    Saved saved;
    for (const auto& [group, keys] : DNSKeys()) {
      for (const auto& key : keys) {
        // Stays empty when the group or key is missing, which tells Reset to erase the key instead
        // of writing a value.
        std::optional<dbus::bus::Variant> v;
        if (auto g = settings.find(group); g != settings.end()) {
          if (auto k = g->second.find(key); k != g->second.end()) v = k->second;
        }
        saved[group][key] = v;
      }
    }
    originals_.emplace(iface.Name, std::move(saved));
  }
  change(settings);
  // Has to follow the callback, so that what is sent lacks the doubled keys whatever the callback
  // did.
  DropDoubledForms(settings);
  // The version read with the settings goes back with them, so NetworkManager can refuse if the
  // applied connection changed in between.
  if (auto r = (*device)->Reapply(settings, applied->Version); !r) return fail(r.error());
  return {};
}

// Splits the servers by family, since each group takes its own format. The last parameter is
// ignored: the original values are recorded regardless. A list with one family only still writes
// an empty "dns" for the other.
base::Result<> NMConfigurator::SetDNS(const NetIface& iface, const std::vector<IP>& servers, bool) {
  std::vector<uint32_t> v4;
  std::vector<std::vector<uint8_t>> v6;
  for (const auto& s : servers) {
    if (s.Is4()) {
      auto b = s.As4();
      // NetworkManager reads the number's little-endian bytes as the address: 10.0.0.1 is 0x0100000A.
      v4.push_back(base::LoadLE32(b.data()));
    } else if (s.Is6()) {
      auto b = s.As16();
      std::vector<uint8_t> bytes(b.begin(), b.end());
      // The zone's characters follow the 16 address bytes, so fe80::1%eth0 becomes 20 bytes.
      bytes.insert(bytes.end(), s.Zone().begin(), s.Zone().end());
      v6.push_back(std::move(bytes));
    }
  }
  using dbus::bus::Variant;
  return Apply(
      iface,
      [&](dbus::nm::ConnectionSettings& s) {
        auto& ipv4 = s["ipv4"];
        ipv4["dns"] = Variant::Uint32Array(v4);
        ipv4["ignore-auto-dns"] = Variant::Bool(true);
        auto& ipv6 = s["ipv6"];
        ipv6["dns"] = Variant::ByteArrays(v6);
        ipv6["method"] = Variant::String("auto");
        ipv6["ignore-auto-routes"] = Variant::Bool(true);
        ipv6["ignore-auto-dns"] = Variant::Bool(true);
        ipv6["never-default"] = Variant::Bool(true);
      },
      /*remember=*/true);
}

base::Result<> NMConfigurator::Reset(const NetIface& iface) {
  using dbus::bus::Variant;
  auto saved = originals_.find(iface.Name);
  // No record exists when this object has not yet got as far as recording in SetDNS, or when an
  // earlier Reset succeeded.
  if (saved == originals_.end()) {
    return Apply(
        iface,
        [](dbus::nm::ConnectionSettings& s) {
          auto& ipv4 = s["ipv4"];
          ipv4["dns"] = Variant::Uint32Array({});
          ipv4["ignore-auto-dns"] = Variant::Bool(false);
          auto& ipv6 = s["ipv6"];
          ipv6["dns"] = Variant::ByteArrays({});
          ipv6["method"] = Variant::String("auto");
          ipv6["ignore-auto-routes"] = Variant::Bool(false);
          ipv6["ignore-auto-dns"] = Variant::Bool(false);
          ipv6["never-default"] = Variant::Bool(false);
        },
        /*remember=*/false);
  }
  auto r = Apply(
      iface,
      [&](dbus::nm::ConnectionSettings& s) {
        for (const auto& [group, keys] : saved->second) {
          auto& g = s[group];
          for (const auto& [key, value] : keys) {
            if (value) {
              g[key] = *value;
            } else {
              // The key was absent before SetDNS, so it is removed; an empty or false value would
              // not be the same as no setting.
              g.erase(key);
            }
          }
        }
      },
      /*remember=*/false);
  // Kept after a failure, so a later Reset can still give the user's settings back.
  if (r) originals_.erase(saved);
  return r;
}

// ---- systemd-resolved ----

namespace {
constexpr char kSystemdMessage[] = "systemd-resolve";
}

SystemdConfigurator::SystemdConfigurator(DBusDeps deps, dbus::resolve::Provider systemd)
    : gate_(std::move(deps), kSystemdMessage, "org.freedesktop.resolve1.set-dns-servers", "systemd_resolved_dns",
            /*wrap_auth_cause=*/false),
      systemd_(std::move(systemd)) {}

// Common path of SetDNS and the restoring Reset; they differ in the domains, and setting "." or an
// empty list is what claims or releases the routing of queries.
base::Result<> SystemdConfigurator::setDNS(const NetIface& iface, const std::vector<IP>& servers, bool remember,
                                           const std::vector<std::string>& domains) {
  auto conn = gate_.Pass();
  if (!conn) return base::Fail(conn.error());
  auto fail = [](const base::Error& e) { return base::Fail(NewConfigError(e, kSystemdMessage)); };
  auto manager = systemd_ ? systemd_(*conn) : nullptr;
  if (!manager) return fail(base::NewError("can't create systemd-resolved client"));
  if (remember) {
    // Must be read before SetLinkDNS replaces the list. A failed read is logged and the change
    // goes on; if nothing was recorded earlier, Reset then reverts the link.
    auto current = manager->CurrentDNS(iface.Index);
    if (!current) {
      logging::stdlog::WithField("component", gate_.component())
          .WithField("procedure", "set_dns")
          .Error(current.error());
    } else {
      defaults_.try_emplace(iface.Index, std::move(*current));  // never overwrites: that is the tunnel's
    }
  }
  if (auto r = manager->SetLinkDNS(iface.Index, servers); !r) return fail(r.error());
  if (auto r = manager->SetLinkDomains(iface.Index, domains, true); !r) return fail(r.error());
  return {};
}

base::Result<> SystemdConfigurator::SetDNS(const NetIface& iface, const std::vector<IP>& servers,
                                           bool remember_defaults) {
  return setDNS(iface, servers, remember_defaults, {"."});
}

base::Result<> SystemdConfigurator::Reset(const NetIface& iface) {
  // A recorded empty list counts as a record too: the link is then set to no servers and is not
  // reverted.
  if (auto saved = defaults_.find(iface.Index); saved != defaults_.end()) {
    auto servers = saved->second;
    // Passing true cannot alter the record, because the entry is still in the map and try_emplace
    // leaves it as it is. The empty domain list takes away the "." that SetDNS gave the link.
    auto r = setDNS(iface, servers, true, {});
    defaults_.erase(iface.Index);
    return r;
  }
  auto conn = gate_.Pass();
  if (!conn) return base::Fail(conn.error());
  auto manager = systemd_ ? systemd_(*conn) : nullptr;
  if (!manager)
    return base::Fail(NewConfigError(base::NewError("can't create systemd-resolved client"), kSystemdMessage));
  if (auto r = manager->RevertLink(iface.Index); !r) return base::Fail(NewConfigError(r.error(), kSystemdMessage));
  return {};
}

}  // namespace dns
