// The contract between the connection executor and the tunnel drivers: the driver interface,
// the connection parameters, the events a driver reports, the registry of drivers by protocol
// name and the Connector that lets exactly one driver connection exist at a time.
//
// Event channel contract (what the executor relies on):
//  1. Each successful Connect makes a new channel with room for kEventChannelSize events.
//  2. Up once the tunnel carries traffic, Info for progress (ignored by the executor), Down when
//     the tunnel fails or goes down.
//  3. Until Disconnect, every Down carries a payload (its String() is the reason) and the
//     channel stays open.
//  4. After a Disconnect that returned no error the driver delivers one more Down (payload
//     optional) or closes the channel; the executor waits for it without a deadline.
//  5. After a Disconnect that failed the executor does not read the channel any more.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "core/types.h"
#include "log/logger.h"
#include "vpndri/default_dns.h"

namespace vpndri {

// A connection-parameter key.
using Parameter = std::string;

// The keys the executor writes.
inline constexpr std::string_view kParamAddress = "address";
inline constexpr std::string_view kParamEAPUsername = "eap_username";
inline constexpr std::string_view kParamEAPPassword = "eap_password";
inline constexpr std::string_view kParamNetworkIfaceName = "network_iface_name";
inline constexpr std::string_view kParamNetworkIfaceIndex = "network_iface_index";
inline constexpr std::string_view kParamTarnWispLocalIP = "tarnwisp_local_ip";
inline constexpr std::string_view kParamDNS = "dns";
inline constexpr std::string_view kParamClientPrivateKey = "client_private_key";
inline constexpr std::string_view kParamServerPublicKey = "server_public_key";

// The text map of one connection attempt. It carries the service password and the private key,
// so every copy wipes its values when it goes away.
class Parameters : public std::map<Parameter, std::string, std::less<>> {
 public:
  using std::map<Parameter, std::string, std::less<>>::map;
  Parameters() = default;
  Parameters(const Parameters&) = default;
  Parameters(Parameters&&) = default;
  Parameters& operator=(const Parameters& o);
  Parameters& operator=(Parameters&& o) noexcept;
  ~Parameters();

  // The value of key, or the empty text when the key is missing.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const { return find(key) != end(); }

  // The parameters every driver reads, parsed one way for all of them.
  // "network_iface_index": the whole text a decimal number (a sign allowed) within int's range;
  // otherwise the error "strconv.Atoi: parsing "<text>": invalid syntax" (or "value out of
  // range").
  base::Result<int> IfaceIndex() const;
  // The same, a value that is not a number counting as 0.
  int IfaceIndexOrZero() const;
  // "dns": comma-separated IP addresses; fallback when the key is absent. Any item that is not
  // an address (an empty "dns" is one empty item) fails with "could not parse DNS server IP: ...".
  base::Result<std::vector<base::IPAddr>> DNSServers(const std::vector<base::IPAddr>& fallback) const;

 private:
  void Wipe();
};

enum class EventType : int {
  kDown = 0,  // the tunnel failed or went down; after Disconnect, the end of the connection
  kUp = 1,    // the tunnel carries traffic
  kInfo = 3,  // progress or a log line of the driver
};
inline constexpr EventType EventTypeDown = EventType::kDown;
inline constexpr EventType EventTypeUp = EventType::kUp;
inline constexpr EventType EventTypeInfo = EventType::kInfo;

class EventData {
 public:
  virtual ~EventData() = default;
  virtual std::string String() const = 0;
};

class Message final : public EventData {
 public:
  explicit Message(std::string text) : text_(std::move(text)) {}
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

// The local tunnel addresses of a connection that came up.
class PeerInfo final : public EventData {
 public:
  PeerInfo() = default;
  PeerInfo(std::optional<base::IPAddr> v4, std::optional<base::IPAddr> v6)
      : IPv4Addr(std::move(v4)), IPv6Addr(std::move(v6)) {}
  // "local ipv4 address: A", ", " when both are set, "local ipv6 address: B".
  std::string String() const override;

  std::optional<base::IPAddr> IPv4Addr;
  std::optional<base::IPAddr> IPv6Addr;
};

struct Event {
  EventType Type = EventType::kDown;
  std::shared_ptr<const EventData> Payload;  // may be absent

  // The payload's text, empty when there is none.
  std::string Text() const { return Payload ? Payload->String() : std::string(); }
  // Typed payload access, for the Up event's PeerInfo.
  template <typename T>
  const T* As() const {
    return dynamic_cast<const T*>(Payload.get());
  }
};

// Event factories, so drivers read as what they report.
Event Down(std::string reason);
Event Up(PeerInfo info);
Event Info(std::string text);

inline constexpr size_t kEventChannelSize = 500;
using EventChannel = base::Channel<Event>;
// A new channel for one connection.
inline EventChannel NewEventChannel() { return EventChannel(kEventChannelSize); }

class Driver {
 public:
  virtual ~Driver() = default;
  // Releases what the driver keeps between connections; called only while no connection is
  // recorded.
  virtual base::Result<void> Close() = 0;
  // Starts a connection. ctx is the connection attempt's; the executor cancels it when the
  // connection is to end.
  virtual base::Result<EventChannel> Connect(const base::Context& ctx, const Parameters& params) = 0;
  // Ends the current connection.
  virtual base::Result<void> Disconnect() = 0;
};

extern const base::Error ErrConnectionActive;    // "a connection is already active"
extern const base::Error ErrNoActiveConnection;  // "there is no connection currently active"
extern const base::Error ErrNoDriver;            // "no driver loaded"

// Drivers by protocol name. Entries are added during program start and never removed or
// replaced, so a driver found once stays valid for the life of the registry.
class Registry {
 public:
  // A missing driver or a second registration of a name is a programming error: the process
  // stops with "vpn: Register driver is nil" or "vpn: Register called twice for driver NAME".
  void Register(const core::VPNProtocol& name, std::shared_ptr<Driver> driver);
  base::Result<std::shared_ptr<Driver>> GetDriver(const core::VPNProtocol& name) const;

 private:
  mutable std::mutex mu_;
  std::map<core::VPNProtocol, std::shared_ptr<Driver>> drivers_;
};

// The process-wide registry that the daemon's start-up fills with the four drivers
// ("tarnwisp", "openvpn_tcp", "openvpn_udp", "ikev2_ipsec") before any connection.
Registry& GlobalRegistry();
inline void Register(const core::VPNProtocol& name, std::shared_ptr<Driver> driver) {
  GlobalRegistry().Register(name, std::move(driver));
}

// Lets one driver connection exist at a time. Its operations are serialised and hold the lock
// while the driver works; nothing is logged here and driver errors come back unchanged.
class Connector {
 public:
  explicit Connector(const Registry& registry = GlobalRegistry()) : registry_(registry) {}

  base::Result<EventChannel> Connect(const base::Context& ctx, const core::VPNProtocol& proto,
                                     const Parameters& params);
  // Clears the record whatever the driver returns, so the next Connect is accepted.
  base::Result<void> Disconnect();
  // Lets the driver of proto release its resources; refused while a connection is recorded.
  base::Result<void> Unload(const core::VPNProtocol& proto);

  bool Connected() const;
  core::VPNProtocol Proto() const;

 private:
  const Registry& registry_;
  mutable std::mutex lock_;
  bool connected_ = false;
  core::VPNProtocol proto_;
};

// The drivers' shared logger: unset until the daemon's start-up sets it (with "component" =
// "vpn_driver") before any connection; a driver that finds it unset keeps a discarding logger.
void SetDriverLogger(logging::LoggerPtr logger);
logging::LoggerPtr DriverLogger();

}  // namespace vpndri
