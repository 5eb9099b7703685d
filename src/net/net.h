// The host's network as the daemon follows it: which link is the active one, whether it is Wi-Fi
// and on which network, and whether the local network is a private one.
//
// The active link is the last link in the kernel's order that is a plain device (or a bond), is
// operationally up and has a route in the main table whose metric is below 2^31-1. Every route
// change makes the listener look again; it keeps the State's network status current and emits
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

// What the monitor reads of the host; the kernel's by default.
class Host {
 public:
  virtual ~Host() = default;
  virtual base::Result<std::vector<Link>> Links() = 0;
  // Metrics of the main table's routes leaving through the link (all families), in kernel order.
  virtual base::Result<std::vector<uint32_t>> RouteMetrics(int index) = 0;
  virtual base::Result<std::vector<base::IPAddr>> Addrs4(int index) = 0;
  // The text of /proc/net/wireless; an error when it cannot be read.
  virtual base::Result<std::string> Wireless() = 0;
  // The SSID of the Wi-Fi interface's current network: nothing when no nl80211 interface has the
  // name, "" when it is not associated.
  virtual base::Result<std::optional<std::string>> SSID(const std::string& name) = 0;
  // Waits for the next route change or the end of ctx; false when ctx ended.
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
};

class Net final : public Interface {
 public:
  Net(event::Interface& events, logging::LoggerPtr logger, Options options = {});
  ~Net() override;
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Writes the active link's status to state, emits the two events, and starts the listener,
  // which follows route changes until ctx ends; the returned channel closes when it has stopped.
  base::Channel<bool> ListenNetworkEvents(const base::Context& ctx, core::data::State& state,
                                          logging::LoggerPtr logger);

  base::Result<bool> LocalNetworkIP4Private() override;

  // The active link, or ErrNoActiveLink.
  base::Result<Link> ActiveLink();
  // The network status of a link: Wi-Fi (with its SSID) or wired.
  base::Result<core::NetworkStatus> NetworkStatus(const Link& link);

 private:
  event::Interface& events_;
  logging::LoggerPtr logger_;
  std::shared_ptr<Host> host_;
  std::set<std::string> kinds_;
  std::thread listener_;
};

// Whether the address lies in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool IsRFC1918(const base::IPAddr& ip);

}  // namespace net
