// One WireGuard interface with at most one peer, behind a Manager: the interface is built, the
// peer configured, its connection states handed to the caller, and the routing hooks run when the
// peer connects and after it is removed.
//
// Two devices carry the interface: Userspace (our engine in this process over a TUN device,
// configured through the UAPI text protocol over an in-process connection) and Kernel (a kernel
// WireGuard link configured over generic netlink).
//
// States travel engine -> state reader -> peer channel (5) -> interceptor -> Manager channel
// (32) -> caller. Every send blocks, so each stage reads until its input closes; the last state
// of a removed peer is always Disconnected, followed by the end of the channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/netip.h"
#include "engine/device/device.h"
#include "netctl/netctl.h"

namespace vpndri::tarnwisp::tarnwisplib {

using engine::device::ConnectionState;
using engine::device::PeerConnectionState;

enum class Mode : int { Userspace = 0, Kernel = 1 };

struct DeviceConfig {
  std::string PrivKey;      // standard base64 of 32 bytes; empty: leave unset
  uint16_t ListenPort = 0;  // 0: leave unset
  base::IPPrefix Address;   // the interface's own address with its prefix length
  uint32_t FWMark = 0;      // always written; 0 clears it
  int MTU = 0;
};

struct PeerConfig {
  std::string PubKey;  // standard base64; also names the peer in the state channel
  std::optional<base::IPAddrPort> Endpoint;
  std::vector<base::IPPrefix> AllowedIPs;
  int PersistentKeepaliveInterval = 0;  // seconds; 0: off
};

// "failed to configure [<subject>]: <cause>"
class ConfigError : public base::ErrorBase {
 public:
  ConfigError(std::string subject, base::Error underlying)
      : subject_(std::move(subject)), underlying_(std::move(underlying)) {}
  std::string Text() const override;
  std::vector<base::Error> Causes() const override { return {underlying_}; }
  const std::string& Subject() const { return subject_; }

 private:
  std::string subject_;
  base::Error underlying_;
};
base::Error NewConfigError(std::string subject, base::Error underlying);

// "uapi <type> error on line '<line>'" and ": <cause>" when there is one. For a failed write the
// line is a label ("<privkey>", ...), never the line itself: no key or address enters the text.
class UAPIError : public base::ErrorBase {
 public:
  UAPIError(std::string type, std::string line, base::Error underlying)
      : type_(std::move(type)), line_(std::move(line)), underlying_(std::move(underlying)) {}
  std::string Text() const override;
  std::vector<base::Error> Causes() const override;
  const std::string& Type() const { return type_; }
  const std::string& Line() const { return line_; }

 private:
  std::string type_;
  std::string line_;
  base::Error underlying_;
};
base::Error NewUAPIError(std::string type, std::string line, base::Error underlying = {});

extern const base::Error ErrNoInterfaceName;     // "could not find a suitable interface name"
extern const base::Error ErrUnsupportedMode;     // "unsupported mode"
extern const base::Error ErrNoConnectionActive;  // "no connection active"

class Device;

// One configured peer of a device.
class Peer {
 public:
  Peer(Device* parent, PeerConfig config, base::Channel<PeerConnectionState> events)
      : parent_(parent), config_(std::move(config)), events_(std::move(events)) {}
  base::Channel<PeerConnectionState> Events() const { return events_; }
  const PeerConfig& Config() const { return config_; }
  // Removes the peer from its device.
  base::Result<void> Disconnect();

 private:
  Device* parent_;
  PeerConfig config_;
  base::Channel<PeerConnectionState> events_;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual base::Result<void> Close() = 0;
  virtual base::Result<std::shared_ptr<Peer>> Connect(const PeerConfig& peer) = 0;
  // The interface, looked up by name at each call.
  virtual base::Result<netctl::Link> VirtDevice() = 0;
  // Used only by Peer and the Manager.
  virtual base::Result<void> Remove(const Peer& peer) = 0;
};

using RoutingHook = std::function<base::Result<void>(Device& dev, const PeerConfig& peer)>;
struct RoutingHooks {
  RoutingHook Route;    // run whenever the peer reports Connected, before the state goes on
  RoutingHook Unroute;  // run after the peer was removed
};

// Test seams of the devices; the defaults are the real ones.
struct Options {
  base::Clock* engine_clock = nullptr;  // the userspace engine's clock
  // Whether an interface of that name exists; the kernel is asked when unset.
  std::function<bool(const std::string& name)> interface_exists;
  // Runs in the userspace device's Connect once the engine has taken the peer, before Connect
  // returns; lets a test hold Connect there while the handshake completes.
  std::function<void()> peer_configured;
};

class Manager {
 public:
  Manager(std::unique_ptr<Device> dev, RoutingHooks hooks) : dev_(std::move(dev)), hooks_(std::move(hooks)) {}
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Configures the peer and answers the channel (32) of its states. A second call without a
  // Disconnect takes the new peer's place; the first stays configured.
  base::Result<base::Channel<PeerConnectionState>> Connect(const PeerConfig& peer);
  // Removes the peer, then un-routes. Route and un-route never run at once, and no route runs
  // for a peer once it has been removed.
  base::Result<void> Disconnect();
  bool IsConnectionActive();
  base::Result<netctl::Link> VirtDevice() { return dev_->VirtDevice(); }
  // Disconnect (its failure only logged), then the device's Close.
  base::Result<void> Close();

 private:
  struct Connection {
    std::shared_ptr<Peer> peer;
    bool removed = false;  // under route_mu_
  };
  base::Channel<PeerConnectionState> InterceptEvents(std::shared_ptr<Connection> conn);

  std::unique_ptr<Device> dev_;
  RoutingHooks hooks_;
  std::mutex peer_mu_;
  std::shared_ptr<Connection> conn_;  // under peer_mu_
  std::mutex route_mu_;               // one routing hook at a time; after peer_mu_
  std::mutex threads_mu_;
  std::vector<std::thread> interceptors_;
};

// Builds the device on the names "qvx0".."qvx49" and a Manager around it.
base::Result<std::unique_ptr<Manager>> NewManager(Mode mode, const DeviceConfig& config, RoutingHooks hooks,
                                                  const Options& options = {});

// The policy-routing hooks: table 51820 with an IPv4 default route through the interface, a rule
// sending what does not carry mark 51820 there, and a rule consulting the main table without its
// default route first.
extern const RoutingHooks FWMarkRouting;
// Deletes every copy of the two policy rules FWMarkRouting adds (a killed daemon's are left).
base::Result<void> RemoveFWMarkRules();

// Logs a library failure on the process-wide default logger with component=tarnwisp.
void LogError(const base::Error& err);

}  // namespace vpndri::tarnwisp::tarnwisplib
