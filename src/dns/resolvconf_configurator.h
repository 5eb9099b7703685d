// Configurators for hosts where neither NetworkManager nor systemd-resolved owns the resolver:
// the plain /etc/resolv.conf file and the resolvconf tool. Neither writes a system file itself;
// both run the resolv.conf helper program and judge it by its exit status.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "dns/dns.h"
#include "dns/exec.h"

namespace dns {

// The daemon's record that the helper's backup holds the host's own resolv.conf (a rewrite has not
// been reverted yet). It lives beside the database so that it outlives a restart or a crash: the
// backup itself is never removed, so it cannot tell a stale copy from the only one.
inline constexpr const char* kBackupHeldMarker = "/var/lib/skyfarrow/resolv.conf-saved";

class EtcResolvConfConfigurator final : public Configurator {
 public:
  // etc_dir: the directory holding "resolv.conf" ("/etc" on a real host). held_marker: the file
  // recording that the backup holds the host's file (kBackupHeldMarker on a real host); empty
  // keeps that only in memory. When the marker is there at construction, a rewrite of an earlier
  // run is still in force: the first Reset reverts it and no SetDNS saves over the backup.
  explicit EtcResolvConfConfigurator(Exec exec = DefaultExec, std::string etc_dir = "/etc",
                                     std::string helper = kResolvConfHelper, std::string held_marker = "");

  dns::Mechanism Mechanism() const override { return MechanismEtcResolvConf; }
  // Rewrites the file unless it already lists exactly these servers. The first rewrite saves
  // the file's original content; later ones keep that backup, so Reset always brings back what
  // the host had before the tunnel.
  base::Result<> SetDNS(const NetIface& iface, const std::vector<IP>& servers, bool remember_defaults) override;
  // Restores the backup, once, and only after a rewrite (of this run or, per the marker, an
  // earlier one).
  base::Result<> Reset(const NetIface& iface) override;
  // Restores the backup at once when the marker says an earlier run left its rewrite in force
  // (killed while connected, or the machine went down). Run once at start, before SetDNS.
  base::Result<> RevertLeftover();

  // The nameservers the file lists now, in file order (and the reading error, if any).
  base::Result<std::vector<IP>> parseConfig() const;

 private:
  base::Result<> Run(const std::vector<std::string>& args, const char* procedure);

  Exec exec_;
  std::string etc_dir_;
  std::string helper_;
  std::string held_marker_;
  bool updated_ = false;  // the helper has rewritten the file since the last Reset
  // The backup holds the host's own file: set by a successful save, cleared only by a successful
  // revert, and mirrored in the marker file. While it is set nothing is saved again, so a failed
  // revert (in this run or before a restart) cannot lead to the tunnel's servers being saved over
  // the host's.
  bool backup_holds_original_ = false;
  void SetHeld(bool held);
};

class ResolvConfToolConfigurator final : public Configurator {
 public:
  explicit ResolvConfToolConfigurator(Exec exec = DefaultExec, std::string helper = kResolvConfHelper);

  dns::Mechanism Mechanism() const override { return MechanismResolvConfTool; }
  base::Result<> SetDNS(const NetIface& iface, const std::vector<IP>& servers, bool remember_defaults) override;
  base::Result<> Reset(const NetIface& iface) override;

 private:
  base::Result<> Run(const std::vector<std::string>& args, const char* procedure);

  Exec exec_;
  std::string helper_;
};

// Same length and, position by position, the same family, bytes and zone.
bool EqualIPs(const std::vector<IP>& a, const std::vector<IP>& b);

}  // namespace dns
