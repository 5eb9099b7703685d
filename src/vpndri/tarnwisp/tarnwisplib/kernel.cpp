/*
 * Creates a kernel WireGuard link and runs its peers. CreateKernelDevice makes the link over
 * rtnetlink, gives it an address and brings it up; keys, port and mark first reach the kernel in
 * Connect, which builds settings from the stored config and sends them through a newly opened
 * generic netlink client. A monitor thread per connection reports the states, then waits for the
 * peer's stop channel, closed by Remove, or the device's, closed by Close. The settings carry the
 * private key, so Connect and Remove wipe them after the exchange.
 */
#include "vpndri/tarnwisp/tarnwisplib/kernel.h"

#include <linux/genetlink.h>

#include <cstring>

#include "base/secret.h"
#include "netctl/netlink.h"
#include "vpndri/tarnwisp/tarnwisplib/rtnl.h"
#include "vpndri/tarnwisp/tarnwisplib/uapi_client.h"

namespace vpndri::tarnwisp::tarnwisplib {

namespace {

// Accepts only text that decodes to exactly 32 bytes. The decoded buffer is wiped on the
// wrong-size path too, because the text may be a private key.
base::Result<std::array<uint8_t, 32>> ParseKey(std::string_view text) {
  auto raw = DecodeBase64(text);
  if (!raw) return base::Fail(raw.error());
  if (raw->size() != 32) {
    base::WipeMemory(raw->data(), raw->size());
    return base::Fail(base::NewError("wgtypes: incorrect key size: " + std::to_string(raw->size())));
  }
  std::array<uint8_t, 32> key;
  std::memcpy(key.data(), raw->data(), 32);
  base::WipeMemory(raw->data(), raw->size());
  return key;
}

// The kernel's WireGuard configuration interface over generic netlink.
class WgClient {
 public:
  // The kernel assigns generic netlink family ids at run time, so the id is asked for by name on
  // each open and kept next to the socket that will use it.
  static base::Result<WgClient> Open() {
    auto sock = netctl::Socket::Open(NETLINK_GENERIC);
    if (!sock) return base::Fail(sock.error());
    netctl::MessageBuffer buf;
    Bytes msg = GetFamilyMessage(0);
    std::memcpy(buf.data(), msg.data(), msg.size());
    std::optional<uint16_t> family;
    auto r = sock->Request(reinterpret_cast<nlmsghdr*>(buf.data()), [&](const nlmsghdr* m) -> base::Result<void> {
      // The first message that yields an id wins; others, such as the acknowledgement, parse to
      // nothing and are passed over.
      if (!family) family = ParseFamilyId(reinterpret_cast<const uint8_t*>(m), m->nlmsg_len);
      return {};
    });
    if (!r) return base::Fail(base::Wrap(r.error(), "wireguard family"));
    if (!family) return base::Fail(base::NewError("wireguard family: no id in the answer"));
    return WgClient(std::move(*sock), *family);
  }

  base::Result<void> ConfigureDevice(std::string_view name, const WgSettings& s) {
    return Exchange(sock_, SetDeviceMessage(family_, name, s, 0));
  }

 private:
  WgClient(netctl::Socket sock, uint16_t family) : sock_(std::move(sock)), family_(family) {}
  netctl::Socket sock_;
  uint16_t family_;
};

void Wipe(WgSettings& s) {
  if (s.private_key) base::WipeMemory(s.private_key->data(), s.private_key->size());
}

// Sends three states in all, which fit the five slots of the events channel, so the thread can
// finish even when nobody reads. Kernel::Close joins it and depends on that.
void MonitorConnHealth(std::string key, base::Channel<std::monostate> peer_stop,
                       base::Channel<PeerConnectionState> events, base::Channel<std::monostate> device_stop) {
  events.Send({engine::device::ConnectionState::Connecting, key});
  events.Send({engine::device::ConnectionState::Connected, key});
  base::Select sel;
  sel.OnRecv(peer_stop);
  sel.OnRecv(device_stop);
  sel.Wait();
  events.Send({engine::device::ConnectionState::Disconnected, key});
  events.Close();
}

}  // namespace

// Once the private key is in s, each failure path has to wipe s before returning. On success that
// duty passes to the caller.
base::Result<WgSettings> ParseConfig(const DeviceConfig& device, const PeerConfig& peer) {
  WgSettings s;
  auto priv = ParseKey(device.PrivKey);
  if (!priv) return base::Fail(priv.error());
  s.private_key = *priv;
  base::WipeMemory(priv->data(), priv->size());
  WgPeer p;
  auto pub = ParseKey(peer.PubKey);
  if (!pub) {
    Wipe(s);
    return base::Fail(pub.error());
  }
  std::memcpy(p.public_key, pub->data(), 32);
  s.listen_port = device.ListenPort;
  s.fwmark = device.FWMark;
  if (!peer.Endpoint || !peer.Endpoint->Addr().IsValid()) {
    Wipe(s);
    return base::Fail(base::NewError("invalid endpoint"));
  }
  p.endpoint = peer.Endpoint;
  // Set even when the interval is 0, so the kernel is told to turn keepalive off instead of
  // keeping an older value.
  p.keepalive = static_cast<uint16_t>(peer.PersistentKeepaliveInterval);
  p.allowed_ips = peer.AllowedIPs;
  s.replace_peers = true;
  s.peers.push_back(std::move(p));
  return s;
}

// Both keys are parsed before any settings are filled. Port, mark and replace_peers stay unset, so
// SetDeviceMessage leaves them out and the device's other peers are untouched.
base::Result<WgSettings> RemovalConfig(const DeviceConfig& device, const PeerConfig& peer) {
  WgSettings s;
  auto priv = ParseKey(device.PrivKey);
  if (!priv) return base::Fail(priv.error());
  auto pub = ParseKey(peer.PubKey);
  if (!pub) {
    base::WipeMemory(priv->data(), priv->size());
    return base::Fail(pub.error());
  }
  s.private_key = *priv;
  base::WipeMemory(priv->data(), priv->size());
  WgPeer p;
  std::memcpy(p.public_key, pub->data(), 32);
  p.remove = true;
  s.peers.push_back(std::move(p));
  return s;
}

base::Result<std::unique_ptr<Kernel>> CreateKernelDevice(std::string_view prefix, const DeviceConfig& config,
                                                         const Options& options) {
  // The name is only known to be free at this moment. If another process takes it first, the
  // exclusive create below fails instead of changing that link.
  auto name = PickFreeInterfaceName(prefix, options.interface_exists);
  if (!name) return base::Fail(name.error());
  {
    auto sock = netctl::Socket::Open(NETLINK_ROUTE);
    if (!sock) return base::Fail(sock.error());
    // A failure here returns without remove_link, since no link of ours exists yet.
    if (auto r = Exchange(*sock, NewWireGuardLinkMessage(*name, config.MTU, 0)); !r) return base::Fail(r.error());
  }
  // Looks the link up by name because the create request is only acknowledged and its index was
  // never learned.
  auto remove_link = [&] {
    if (auto link = netctl::GetLinkByName(*name)) {
      if (auto sock = netctl::Socket::Open(NETLINK_ROUTE))
        base::IgnoreError(Exchange(*sock, DelLinkMessage(link->index, 0)), "best-effort cleanup after a failed setup");
    }
  };
  // A link that could not be set up is removed again, so nothing half-made stays behind.
  if (auto r = SetLinkAddress(*name, config.Address); !r) {
    remove_link();
    return base::Fail(r.error());
  }
  if (auto r = SetLinkUp(*name); !r) {
    remove_link();
    return base::Fail(r.error());
  }
  return std::make_unique<Kernel>(*name, config);
}

// Close has to come first: it joins the monitor threads, and destroying a std::thread that is
// still joinable ends the program.
Kernel::~Kernel() {
  base::IgnoreError(Close(), "nothing to report a close error to in a destructor");
  base::WipeMemory(config_.PrivKey.data(), config_.PrivKey.size());
}

// The kernel is configured before anything is recorded, so a refused peer gets no map entry and no
// monitor thread.
base::Result<std::shared_ptr<Peer>> Kernel::Connect(const PeerConfig& peer) {
  auto client = WgClient::Open();
  if (!client) return base::Fail(client.error());
  auto settings = ParseConfig(config_, peer);
  if (!settings) return base::Fail(settings.error());
  auto r = client->ConfigureDevice(ifname_, *settings);
  Wipe(*settings);
  if (!r) return base::Fail(r.error());

  std::lock_guard lk(mu_);
  PeerConn pc;
  auto& slot = connections_.insert_or_assign(peer.PubKey, pc).first->second;
  // The thread gets its own channel handles, not references into the map, so Remove may erase the
  // entry while the monitor is still finishing.
  monitors_.emplace_back(MonitorConnHealth, peer.PubKey, slot.stop, slot.events, stop_);
  return std::make_shared<Peer>(this, peer, slot.events);
}

// The entry is dropped only after the kernel accepted the removal. On an error the peer stays
// recorded and its monitor keeps running.
base::Result<void> Kernel::Remove(const Peer& peer) {
  std::lock_guard lk(mu_);
  auto settings = RemovalConfig(config_, peer.Config());
  if (!settings) return base::Fail(settings.error());
  auto client = WgClient::Open();
  if (!client) {
    Wipe(*settings);
    return base::Fail(client.error());
  }
  auto r = client->ConfigureDevice(ifname_, *settings);
  Wipe(*settings);
  if (!r) return r;
  if (auto it = connections_.find(peer.Config().PubKey); it != connections_.end()) {
    it->second.stop.Close();
    connections_.erase(it);
  }
  return {};
}

base::Result<netctl::Link> Kernel::VirtDevice() { return netctl::GetLinkByName(ifname_); }

// Only the first call does the work; later ones return success, which lets the destructor call it
// again after an explicit close.
base::Result<void> Kernel::Close() {
  std::vector<std::thread> monitors;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    stop_.Close();
    // Taken out under the lock but joined after it is released, so other callers need not wait for
    // the joins.
    monitors = std::move(monitors_);
  }
  // Errors are kept rather than returned at once, so the joins below run whether or not the link
  // could be deleted.
  base::Result<void> result;
  if (auto link = netctl::GetLinkByName(ifname_); !link) {
    result = base::Fail(link.error());
  } else if (auto sock = netctl::Socket::Open(NETLINK_ROUTE); !sock) {
    result = base::Fail(sock.error());
  } else {
    result = Exchange(*sock, DelLinkMessage(link->index, 0));
  }
  for (auto& t : monitors) t.join();
  return result;
}

}  // namespace vpndri::tarnwisp::tarnwisplib
