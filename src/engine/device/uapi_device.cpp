// The configuration protocol on a running device.
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "engine/conn/linux_bind.h"
#include "engine/device/device.h"
#include "engine/device/uapi.h"

namespace engine::device {

// The device as the protocol code sees it; a friend of Device and Peer.
class DeviceUapi : public UapiDevice {
 public:
  // Keeps only a reference, so the adapter must not outlive the device; the entry points below
  // build one on the stack for each call.
  explicit DeviceUapi(Device& d) : d_(d) {}

  std::shared_mutex& IpcMutex() override { return d_.ipc_mutex_; }
  const Logger& Log() const override { return d_.log_; }
  bool IsUp() const override { return d_.IsUp(); }
  void SetPrivateKey(const NoisePrivateKey& key) override { d_.SetPrivateKey(key); }
  base::Result<void> SetListenPort(uint16_t port) override { return d_.SetListenPort(port); }
  base::Result<void> SetFwmark(uint32_t mark) override { return d_.BindSetMark(mark); }
  void RemoveAllPeers() override { d_.RemoveAllPeers(); }
  bool IsOwnPublicKey(const NoisePublicKey& pk) const override { return pk.Equals(d_.PublicKey()); }
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk) override { return d_.LookupPeer(pk); }
  base::Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk) override { return d_.NewPeer(pk); }
  void RemovePeer(const NoisePublicKey& pk) override { d_.RemovePeer(pk); }
  AllowedIPs& AllowedIps() override { return d_.AllowedIps(); }

  // Parses before it takes any lock or touches the peer, so a text that fails leaves the old
  // endpoint in place, and a throw-away record gets the same parse errors as a real one.
  base::Result<void> SetEndpoint(Peer& peer, bool throwaway, std::string_view text) override {
    std::string with_key;
    if (d_.prepend_key_to_endpoint_) {
      // The key travels to the bind's parser only; it never appears in protocol text.
      const auto& k = peer.PublicKey().bytes;
      with_key.assign(reinterpret_cast<const char*>(k.data()), k.size());
    }
    with_key.append(text);
    // The local shared_ptr keeps the bind alive through the parse, even if the device changes its
    // bind meanwhile. With no bind set, the Linux parser stands in.
    std::shared_ptr<conn::Bind> bind = d_.Bind();
    auto ep = bind ? bind->ParseEndpoint(with_key) : conn::ParseLinuxEndpoint(with_key);
    if (!ep) return base::Fail(ep.error());
    if (!throwaway) {
      // Exclusive, because VisitConfiguration reads endpoint_ under the shared side of this mutex.
      std::unique_lock lk(peer.mu_);
      peer.endpoint_ = std::move(*ep);
    }
    return {};
  }
  // One atomic exchange, so of two callers turning the interval on at the same time, only one can
  // see the old 0.
  uint32_t SwapPersistentKeepaliveInterval(Peer& peer, uint32_t seconds) override {
    return peer.persistent_keepalive_interval_.exchange(seconds);
  }
  void SendKeepalive(Peer& peer) override { peer.SendKeepalive(); }
  void SendStagedPackets(Peer& peer) override { peer.SendStagedPackets(); }

  // Takes the locks in the order net, static identity, peer map, each peer, that peer's handshake.
  // Code that holds several of them must keep this order or risk a deadlock.
  void VisitConfiguration(const std::function<void(const UapiDeviceState&)>& device,
                          const std::function<void(const UapiPeerState&)>& peer) override {
    std::shared_lock net(d_.net_.mu);
    std::shared_lock id(d_.static_identity_.mutex);
    std::shared_lock peers(d_.peers_.mutex);
    device(UapiDeviceState{d_.static_identity_.private_key, d_.net_.port, d_.net_.fwmark.load()});
    // Every peer stays read-locked until the dump is complete.
    std::vector<std::shared_lock<conn::RWMutex>> held;
    held.reserve(d_.peers_.key_map.size());
    for (auto& [pk, p] : d_.peers_.key_map) {
      held.emplace_back(p->mu_);
      UapiPeerState s{.peer = p.get(), .public_key = pk};
      {
        // Needed just for the preshared key, so unlike the peer's own lock it is released before
        // the callback runs.
        std::shared_lock hs(p->handshake_.mutex);
        s.preshared_key = p->handshake_.preshared_key;
      }
      if (p->endpoint_) s.endpoint = p->endpoint_->DstToString();
      s.last_handshake_nano = p->stats_.last_handshake_nano.load();
      s.tx_bytes = p->stats_.tx_bytes.load();
      s.rx_bytes = p->stats_.rx_bytes.load();
      s.persistent_keepalive_interval = p->persistent_keepalive_interval_.load();
      // Runs with the locks still held, so the callback must not call back into SetEndpoint, which
      // wants mu_ exclusively.
      peer(s);
    }
  }

 private:
  Device& d_;
};

void Device::IpcHandle(base::UniqueFd conn) {
  DeviceUapi u(*this);
  // The qualified name selects the free function; a plain IpcHandle would find this member first.
  engine::device::IpcHandle(u, std::move(conn));
}

base::Result<std::string> Device::IpcGet() {
  DeviceUapi u(*this);
  return engine::device::IpcGet(u);
}

base::Result<void> Device::IpcSet(std::string_view config) {
  DeviceUapi u(*this);
  return engine::device::IpcSet(u, config);
}

}  // namespace engine::device
