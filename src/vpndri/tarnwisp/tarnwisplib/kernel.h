// The kernel device: a kernel WireGuard link configured over generic netlink. No handshake is
// observed: a peer reports Connecting and Connected as soon as the kernel took its configuration,
// and Disconnected when it is removed or the device closes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "vpndri/tarnwisp/tarnwisplib/messages.h"
#include "vpndri/tarnwisp/tarnwisplib/tarnwisplib.h"

namespace vpndri::tarnwisp::tarnwisplib {

// The settings a Connect sends: both keys (standard base64 of 32 bytes), port and mark always,
// the endpoint (required), keepalive, allowed IPs and replace-peers.
base::Result<WgSettings> ParseConfig(const DeviceConfig& device, const PeerConfig& peer);
// The settings a removal sends: the private key and the peer marked for removal.
base::Result<WgSettings> RemovalConfig(const DeviceConfig& device, const PeerConfig& peer);

class Kernel final : public Device {
 public:
  Kernel(std::string ifname, DeviceConfig config) : ifname_(std::move(ifname)), config_(std::move(config)) {}
  ~Kernel() override;

  base::Result<void> Close() override;
  base::Result<std::shared_ptr<Peer>> Connect(const PeerConfig& peer) override;
  base::Result<netctl::Link> VirtDevice() override;
  base::Result<void> Remove(const Peer& peer) override;

 private:
  struct PeerConn {
    base::Channel<std::monostate> stop{0};
    base::Channel<PeerConnectionState> events{5};
  };

  std::string ifname_;
  DeviceConfig config_;
  std::mutex mu_;
  std::map<std::string, PeerConn> connections_;
  base::Channel<std::monostate> stop_{1};
  std::vector<std::thread> monitors_;  // under mu_
  bool closed_ = false;                // under mu_
};

base::Result<std::unique_ptr<Kernel>> CreateKernelDevice(std::string_view prefix, const DeviceConfig& config,
                                                         const Options& options = {});

}  // namespace vpndri::tarnwisp::tarnwisplib
