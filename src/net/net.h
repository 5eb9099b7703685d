// The host's network as the daemon follows it: which link is the active one, whether it is Wi-Fi
// and on which network, and whether the local network is a private one.
//
// The active link is the link that carries the route the host would use to reach the internet:
// among plain devices (and bonds) that are operationally up, the one with the main table's default
// route of lowest metric. While a tunnel is connected it is the link of the main table's route to
// the tunnel's server instead, since that is the route the tunnel lives on (OpenVPN pins the
// server to the link it started on). A link that has routes but no default route (a LAN that is
// joined, a container's bridge) is never the active one. Every route or link change makes the
// listener look again; it keeps the State's network status current and emits
// "network_interface_changed" and "wifi_ssid_changed" when the link or the Wi-Fi network changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "core/data/state.h"
#include "event/event.h"
#include "log/logger.h"

namespace net {

// "no active link": no link qualifies as the active one.
extern const base::Error ErrNoActiveLink;

class Interface {
 public:
  virtual ~Interface() = default;
  // True when every IPv4 address of the active link is an RFC 1918 address (or it has none).
  virtual base::Result<bool> LocalNetworkIP4Private() = 0;
};

// A link as the kernel lists it.
struct Link {
  std::string kind;  // the link kind ("" for a plain device, "bond", "veth", ...)
  int index = 0;
  std::string name;
  int mtu = 0;
  uint32_t flags = 0;
  uint32_t tx_qlen = 0;
  int32_t netns_id = -1;
  uint32_t promisc = 0;
  uint8_t oper_state = 0;  // IF_OPER_*; 6 is up

  friend bool operator==(const Link&, const Link&) = default;
};

// A unicast route of the main table, one per next hop.
struct Route {
  int oif = 0;          // the link it leaves through
  base::IPPrefix dst;   // 0.0.0.0/0 or ::/0 for a default route
  uint32_t metric = 0;  // the kernel's priority
};

// The active link among the links and the main table's routes (in kernel order), or
// ErrNoActiveLink. A link may carry it when its kind is among kinds and it is operationally up;
// routes of metric 2^31-1 and above never count. With server, the link of the most specific route
// to it (the lowest metric among equals); otherwise, and when no route leads there, the link of the
// IPv4 default route of lowest metric, else of the IPv6 one. Ties go to the route listed first.
base::Result<Link> ChooseActiveLink(const std::vector<Link>& links, const std::vector<Route>& routes,
                                    const std::set<std::string>& kinds, const std::optional<base::IPAddr>& server);

// What the monitor reads of the host; the kernel's by default.
class Host {
 public:
  virtual ~Host() = default;
  virtual base::Result<std::vector<Link>> Links() = 0;
  // The main table's unicast routes (all families), in kernel order.
  virtual base::Result<std::vector<Route>> Routes() = 0;
  virtual base::Result<std::vector<base::IPAddr>> Addrs4(int index) = 0;
  // The text of /proc/net/wireless; an error when it cannot be read.
  virtual base::Result<std::string> Wireless() = 0;
  // The SSID of the Wi-Fi interface's current network: nothing when no nl80211 interface has the
  // name, "" when it is not associated.
  virtual base::Result<std::optional<std::string>> SSID(const std::string& name) = 0;
  // Waits for the next route or link change or the end of ctx; false when ctx ended.
  class RouteWatch {
   public:
    virtual ~RouteWatch() = default;
    virtual bool Next(const base::Context& ctx) = 0;
  };
  virtual base::Result<std::unique_ptr<RouteWatch>> WatchRoutes() = 0;
};

std::shared_ptr<Host> KernelHost();

struct Options {
  std::shared_ptr<Host> host;  // the kernel's when absent
  // Link kinds that may be the active link besides plain devices and bonds (tests add "veth").
  std::set<std::string> extra_kinds;
  // Where ActiveLink and LocalNetworkIP4Private find the connected tunnel's server; the listener
  // uses the State it is given.
  const core::data::State* state = nullptr;
};

class Net final : public Interface {
 public:
  Net(event::Interface& events, logging::LoggerPtr logger, Options options = {});
  ~Net() override;
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Writes the active link's status to state, emits the two events, and starts the listener,
  // which follows route and link changes until ctx ends; the returned channel closes when it has
  // stopped.
  base::Channel<bool> ListenNetworkEvents(const base::Context& ctx, core::data::State& state,
                                          logging::LoggerPtr logger);

  base::Result<bool> LocalNetworkIP4Private() override;

  // The active link, or ErrNoActiveLink.
  base::Result<Link> ActiveLink();
  // The same, for the connection that state records.
  base::Result<Link> ActiveLink(const core::data::State* state);
  // The network status of a link: Wi-Fi (with its SSID) or wired.
  base::Result<core::NetworkStatus> NetworkStatus(const Link& link);

 private:
  event::Interface& events_;
  logging::LoggerPtr logger_;
  std::shared_ptr<Host> host_;
  std::set<std::string> kinds_;
  const core::data::State* state_;
  std::thread listener_;
};

// Whether the address lies in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool IsRFC1918(const base::IPAddr& ip);

}  // namespace net
