// The kill switch keeps the host's traffic inside the VPN tunnel whenever an always-on VPN is
// demanded, by the user's own setting or by the organisation. It decides whether it is in force,
// gathers what must stay reachable even so (loopback, the local stub resolver, two fixed tunnel
// addresses, the gateway servers, the backend hosts, the fixed public resolvers) and has the
// firewall replace the kill-switch table by a fresh one, or remove the tables. Portal visits
// lift it for a short window so a captive portal or an identity provider can be reached.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/time.h"
#include "core/data/state.h"
#include "core/store.h"
#include "event/event.h"
#include "killswitch/interface.h"
#include "killswitch/backend_ips.h"
#include "killswitch/dns_client.h"
#include "killswitch/firewall/firewall.h"
#include "log/logger.h"
#include "netctl/netctl.h"
#include "system/system.h"

namespace killswitch {

// The wait before the next portal visit may start, by the number of visits stored.
base::Duration PortalVisitBackoff(size_t visits);

// Tables, interfaces, ports and marks of the kill switch.
inline constexpr std::string_view kTable = "qv_killswitch";
inline constexpr std::string_view kIPSecTable = "qv_killswitch_ipsec";
inline const std::vector<std::string> allowedIfaces = {"qvx0", "ovpn0"};
inline const std::vector<uint16_t> allowedPorts = {67, 68};
inline constexpr uint16_t kDNSDropPort = 53;
inline constexpr uint32_t kInboundMark = 546;
inline constexpr uint32_t kOutboundMark = 273;
// Below this host uptime the kill switch is never in force.
inline constexpr base::Duration minUptime = std::chrono::seconds(300);
// Always reachable: loopback, the local stub resolver and the fixed tunnel addresses.
std::vector<base::IPAddr> FixedAddresses();

// Which kill-switch table a rebuild in force builds.
enum class TableKind {
  kPlain,  // "qv_killswitch": tunnels with an interface of their own
  kIPsec,  // "qv_killswitch_ipsec": IKEv2 whose ESP the kernel does
};
struct TableChoice {
  TableKind kind = TableKind::kPlain;
  std::vector<std::string> ifaces;  // the plain table's tunnel interfaces
  friend bool operator==(const TableChoice&, const TableChoice&) = default;
};

// The table for the protocol, given the tunnel interfaces the plain table names and, for IKEv2,
// what carries the connection (none for other protocols). An IKEv2 connection gets the IKEv2
// table once the kernel holds its states; while charon does ESP in userspace, the plain table
// with charon's device among its tunnel interfaces; while nothing carries it yet (connecting),
// the plain table, through which the server is reached and nothing of the tunnel leaves.
TableChoice ChooseTable(const core::VPNProtocol& proto, const std::vector<std::string>& ifaces,
                        const std::optional<netctl::IPsecCarrier>& carrier);

// What the kill switch works with. The store slices are normally one store object.
struct Dependencies {
  std::shared_ptr<core::data::State> state;
  std::shared_ptr<event::Interface> events;
  std::shared_ptr<firewall::Interface> fw;    // the kernel's nftables when absent
  std::shared_ptr<netctl::Interface> netctl;  // the kernel's xfrm when absent
  std::shared_ptr<core::Settings> settings;
  std::shared_ptr<core::OrgSettingStore> org_settings;
  std::shared_ptr<core::GatewayStore> gateways;
  std::shared_ptr<core::PortalVisits> portal_visits;
  std::shared_ptr<core::TBStore> tb_store;
  std::shared_ptr<core::Users> users;
  std::shared_ptr<sys::Interface> system;
  logging::LoggerPtr logger;
  base::Clock* clock = nullptr;            // the system clock when absent
  std::shared_ptr<HostResolver> resolver;  // a DNSClient to the first fixed resolver when absent
  BackendURLs urls;                        // the backend whose hosts stay reachable
};

class KillSwitch final : public Interface {
 public:
  // Starts no task. The logger is used as given.
  explicit KillSwitch(Dependencies deps);
  // Waits for the "restart_connectivity" emissions still under way.
  ~KillSwitch() override;
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  bool Activated(const base::Context& ctx) override;
  base::Result<void> AfterLaunch(const base::Context& ctx) override;
  base::Result<void> AfterSettingsChange(const base::Context& ctx) override;
  base::Result<void> AfterSuccessfulLogin(const base::Context& ctx) override;
  base::Result<void> BeforeExit(const base::Context& ctx) override;
  base::Result<std::optional<core::PortalVisit>> CurrentPortalVisit(const base::Context& ctx) override;
  bool Enforced(const base::Context& ctx) override;
  base::Result<void> OnDataUpdate(const base::Context& ctx) override;
  base::Result<void> PortalVisitStart(const base::Context& ctx) override;
  base::Result<void> StopTimedOutPortalVisits(const base::Context& ctx) override;

  // Ends the running portal visit, if any, and rebuilds.
  base::Result<void> PortalVisitEnd(const base::Context& ctx);

 private:
  enum class Gates { kActivated, kEnforced };
  // True or false; an error (already logged) when a store read that could have decided failed:
  // the answer is unknown, and a rebuild then keeps whatever is in force.
  base::Result<bool> gates(const base::Context& ctx, Gates which);
  base::Result<bool> activated(const base::Context& ctx) { return gates(ctx, Gates::kActivated); }
  base::Result<std::string> lastLoggedInUserID(const base::Context& ctx);
  // The failure to tell whether an interactive user is present. A host without login records
  // (a container) would report their absence on every check: it is logged at error level once,
  // then at trace level.
  void logInteractiveUserError(const base::Error& err);

  // Looks the backend hosts up and keeps the result as the known addresses.
  SkyfarrowIPs fetchSkyfarrowIPs(const base::Context& ctx);
  // The addresses of the last look-ups, without looking anything up.
  SkyfarrowIPs knownSkyfarrowIPs();
  // The same with the look-ups bounded by limit as well.
  SkyfarrowIPs fetchSkyfarrowIPs(const base::Context& ctx, base::Duration limit);
  base::Result<void> afterGenericStateChange(const base::Context& ctx, const SkyfarrowIPs& ips);
  base::Result<void> beforeOrAfterVPNConnect(const base::Context& ctx, const core::VPNProtocol& proto,
                                             const base::IPAddr& server, const base::IPAddr& local,
                                             const SkyfarrowIPs& ips);
  // These three run under rebuild_mu_.
  base::Result<void> block(const core::VPNProtocol& proto, const std::vector<std::string>& ifaces,
                           const std::optional<base::IPAddr>& server, const base::IPAddr& local,
                           const SkyfarrowIPs& ips);
  base::Result<void> unblock();
  base::Result<void> blockDefault(const std::vector<std::string>& ifaces, const std::vector<base::IPAddr>& servers,
                                  const base::IPAddr& local, const SkyfarrowIPs& ips);
  base::Result<void> blockIPSec(const std::optional<base::IPAddr>& server, const base::IPAddr& local,
                                const SkyfarrowIPs& ips);
  uint16_t dropPort() const;

  void initForceAOVVar(const base::Context& ctx);
  base::Result<void> afterLaunch(const base::Context& ctx, const SkyfarrowIPs& ips);
  base::Result<void> handleOrgSetting(const base::Context& ctx);
  void onOrgSettingUpdate(const base::Context& ctx, const std::string& user, bool forced,
                          core::AutoConnect auto_connect);
  void deletePortalVisits(const base::Context& ctx);

  base::Result<std::optional<core::PortalVisit>> currentPortalVisit(const base::Context& ctx);
  base::Result<base::Time> lastPortalVisit(const base::Context& ctx);
  base::Duration backoffDuration(const base::Context& ctx);
  // Ends the running visit in the store; true when there was one, and the tables are then to be
  // rebuilt.
  base::Result<bool> portalVisitEnd(const base::Context& ctx);

  Dependencies d_;
  logging::LoggerPtr l_;
  base::Clock& clock_;

  // Held by the hooks for their decisions and store updates (and by the portal-visit operations).
  // Name look-ups never run under it nor under rebuild_mu_: a slow resolver must not stall every
  // caller, so the hosts are looked up first and the tables built after.
  std::mutex mu_;
  // Held by every rebuild, from its decision to its last table operation, whoever calls: hooks
  // under mu_ and data updates without it. Always taken after mu_, never before.
  std::mutex rebuild_mu_;
  bool forceAOV_ = false;  // under mu_
  std::atomic<bool> no_login_records_logged_{false};

  std::mutex known_mu_;
  SkyfarrowIPs known_ips_;  // under known_mu_

  std::mutex emitters_mu_;
  std::vector<std::future<void>> emitters_;
};

// The kill switch as the daemon builds it: the kernel's nftables and xfrm, the own DNS client,
// the loaded configuration's backend URLs (when deps has none), and the logger with "component"
// "killswitch".
std::unique_ptr<KillSwitch> NewKillSwitch(Dependencies deps);

}  // namespace killswitch
