// The contract between the connection executor and the tunnel drivers: the driver interface
// (whose Connect reads the executor's core::ConnectRequest), the events a driver reports, the
// registry of drivers by protocol name and the Connector that lets exactly one driver connection
// exist at a time.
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
#include "core/connect_request.h"
#include "core/types.h"
#include "log/logger.h"
#include "vpndri/default_dns.h"

namespace vpndri {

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
  // Starts a connection to request.Server. ctx is the connection attempt's; the executor cancels
  // it when the connection is to end.
  virtual base::Result<EventChannel> Connect(const base::Context& ctx, const core::ConnectRequest& request) = 0;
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

  // Starts the connection through the driver of request.Protocol.
  base::Result<EventChannel> Connect(const base::Context& ctx, const core::ConnectRequest& request);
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
