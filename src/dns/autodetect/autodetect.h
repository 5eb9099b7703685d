// Chooses the process's DNS configurator at start: detects who owns the host's resolver, logs
// it, and installs the matching configurator as the process-wide one. Each program calls Init
// once from its start, before anything may change DNS.
#pragma once

#include <memory>
#include <string>

#include "dns/dbus_configurator.h"
#include "dns/dns.h"
#include "dns/exec.h"
#include "dns/resolvconf_configurator.h"

namespace dns::autodetect {

// What the configurators are built from; the defaults are the real host's.
struct Options {
  std::string resolv_conf = "/etc/resolv.conf";
  // Prefix of the resolvconf tool's paths ("/usr/sbin/resolvconf" and its interfaces directory).
  std::string root;
  // The directory whose "resolv.conf" the file configurator compares against.
  std::string etc_dir = "/etc";
  std::string helper = kResolvConfHelper;
  // The file configurator's record that its backup holds the host's file.
  std::string backup_held_marker = kBackupHeldMarker;
  Exec exec = DefaultExec;
  DBusDeps dbus;
};

// The configurator of a mechanism; an invalid one (mechanism none, every change fails with
// "invalid configurator") for a value that names no mechanism. Opens no connection and runs
// no program.
std::shared_ptr<Configurator> NewConfigurator(Mechanism m, const Options& opts);

// Detects, logs "Detected <name> control method" and installs the configurator. Returns the
// detected mechanism.
Mechanism Init(const Options& opts = {});

}  // namespace dns::autodetect
