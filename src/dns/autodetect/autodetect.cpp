/*
 * Turns a detected mechanism into a configurator and makes it the process-wide one. Init detects
 * and logs the mechanism, builds the matching object from the options, lets the file configurator
 * undo a leftover rewrite, and only then hands ownership to the global slot.
 */
#include "dns/autodetect/autodetect.h"

#include "dns/detect.h"
#include "dns/resolvconf_configurator.h"
#include "log/stdlog/stdlog.h"

namespace dns::autodetect {
namespace {

// Stands in where no mechanism applies, so callers get a ConfigError from each change and need no
// null check.
class InvalidConfigurator final : public Configurator {
 public:
  dns::Mechanism Mechanism() const override { return MechanismNone; }
  base::Result<> Reset(const NetIface&) override { return base::Fail(NewConfigError({}, "invalid configurator")); }
  base::Result<> SetDNS(const NetIface&, const std::vector<IP>&, bool) override {
    return base::Fail(NewConfigError({}, "invalid configurator"));
  }
};

}  // namespace

std::shared_ptr<Configurator> NewConfigurator(Mechanism m, const Options& opts) {
  switch (m) {
    case MechanismNetworkManager: return std::make_shared<NMConfigurator>(opts.dbus);
    case MechanismSystemdResolved: return std::make_shared<SystemdConfigurator>(opts.dbus);
    case MechanismEtcResolvConf:
      return std::make_shared<EtcResolvConfConfigurator>(opts.exec, opts.etc_dir, opts.helper, opts.backup_held_marker);
    case MechanismResolvConfTool: return std::make_shared<ResolvConfToolConfigurator>(opts.exec, opts.helper);
    case MechanismNone: break;
  }
  // Reached by MechanismNone and, as the switch has no default, by values outside the enumeration.
  return std::make_shared<InvalidConfigurator>();
}

Mechanism Init(const Options& opts) {
  Mechanism m = ResolvConfOwner(opts.resolv_conf, opts.root).Detect();
  logging::stdlog::WithField("component", "dns_autodetect")
      .WithField("procedure", "init")
      .Infof("Detected {} control method", MechanismName(m));
  auto configurator = NewConfigurator(m, opts);
  if (auto* etc = dynamic_cast<EtcResolvConfConfigurator*>(configurator.get())) {
    // A failed restore is only logged: the configurator is still installed and Init still returns
    // the mechanism.
    if (auto r = etc->RevertLeftover(); !r) {
      logging::stdlog::WithField("component", "dns_autodetect").WithField("procedure", "init").Error(r.error());
    }
  }
  SetGlobalConfigurator(std::move(configurator));
  return m;
}

}  // namespace dns::autodetect
