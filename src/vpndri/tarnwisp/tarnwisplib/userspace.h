// The userspace device: our engine in this process over a TUN interface, configured through the
// UAPI text protocol over an in-process stream, its peers' states taken from the engine's
// connection-state channel and handed to one channel per peer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/channel.h"
#include "base/unique_fd.h"
#include "engine/device/device.h"
#include "engine/tun/tun.h"
#include "vpndri/tarnwisp/tarnwisplib/tarnwisplib.h"
#include "vpndri/tarnwisp/tarnwisplib/uapi_client.h"

namespace vpndri::tarnwisp::tarnwisplib {

// The library's end of the stream to the engine's UAPI handler. Writes never raise SIGPIPE.
class InternalConn final : public Conn {
 public:
  explicit InternalConn(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Close() { return fd_.Close(); }
  // Ends the stream towards the engine; its replies can still arrive.
  void ShutdownWrite();

 private:
  base::UniqueFd fd_;
};

// The engine's end and the library's end of a new in-process stream.
base::Result<std::pair<base::UniqueFd, std::unique_ptr<InternalConn>>> NewInternalConn();

// Creates the TUN interface, adds the address and brings it up. Failures are ConfigErrors
// "tunnel", "link_addr" (link-up is still tried) and "link_up"; the TUN device is closed on them.
base::Result<std::shared_ptr<engine::tun::Device>> CreateConfiguredTunnel(const std::string& name,
                                                                          const base::IPPrefix& address, int mtu);

class Userspace final : public Device {
 public:
  ~Userspace() override;

  base::Result<void> Close() override;
  base::Result<std::shared_ptr<Peer>> Connect(const PeerConfig& peer) override;
  base::Result<netctl::Link> VirtDevice() override;
  base::Result<void> Remove(const Peer& peer) override;

  const std::string& Name() const { return ifname_; }

 private:
  friend base::Result<std::unique_ptr<Userspace>> CreateUserspaceDevice(std::string_view, const DeviceConfig&,
                                                                        const Options&);
  Userspace() = default;

  base::Result<void> Init();
  void RegisterEventChannel(const std::string& key, base::Channel<PeerConnectionState> ch);
  void UnregisterEventChannel(const std::string& key);
  // Closes ch and forgets it unless another channel has taken its key since; sends nothing.
  void DropEventChannel(const std::string& key, const base::Channel<PeerConnectionState>& ch);
  void PeerEventsRoutine(base::Channel<std::monostate> stop);

  std::shared_ptr<engine::tun::Device> tunnel_;
  std::unique_ptr<engine::device::Device> wg_dev_;
  bool prepend_key_to_endpoint_ = false;
  DeviceConfig config_;
  std::string ifname_;
  std::function<void()> peer_configured_;

  std::mutex init_mu_;
  bool initialized_ = false;
  base::Result<void> init_result_;

  std::mutex management_mu_;  // one UAPI transaction at a time
  std::unique_ptr<InternalConn> management_socket_;
  std::thread management_task_;
  std::thread reader_task_;

  std::mutex event_mu_;
  std::map<std::string, base::Channel<PeerConnectionState>> events_;
  std::optional<base::Channel<std::monostate>> events_signal_;

  std::mutex close_mu_;
  bool closed_ = false;
};

// Picks the first free name of prefix0..prefix49 and builds the interface; the device takes its
// configuration at the first Connect.
base::Result<std::unique_ptr<Userspace>> CreateUserspaceDevice(std::string_view prefix, const DeviceConfig& config,
                                                               const Options& options = {});

}  // namespace vpndri::tarnwisp::tarnwisplib
