// The daemon's in-process publish-and-subscribe bus. Services announce what happened by emitting a
// named event with optional payload records; others subscribe to the names they care about.
// Emitters never learn who listens, and a slow listener never holds up an emitter or the other
// listeners: each event is offered to each subscriber once, without waiting, and a subscriber
// whose buffer is full misses that event only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "core/payloads.h"
#include "log/logger.h"

namespace event {

// An event's name.
using Type = std::string;

inline const Type kApplicationStarted = "application_started";
inline const Type kOrganizationIDSubmitted = "organization_id_submitted";
inline const Type kUserLogin = "user_login";
inline const Type kUserLoggedIn = "user_logged_in";
inline const Type kUserLoggedOut = "user_logged_out";
inline const Type kUserSettingsUpdated = "user_settings_updated";
inline const Type kSessionUpdated = "session_updated";
inline const Type kInactiveAccount = "inactive_account";
inline const Type kCredentialsUpdated = "credentials_updated";
inline const Type kGatewaysUpdated = "gateways_updated";
inline const Type kSystemUserChange = "system_user_change";
inline const Type kRestartConnectivity = "restart_connectivity";
inline const Type kReconnectRequested = "reconnect_requested";
inline const Type kWifiSSIDChanged = "wifi_ssid_changed";
inline const Type kNetworkInterfaceChanged = "network_interface_changed";
inline const Type kVpnConnecting = "vpn_connecting";
inline const Type kVpnConnected = "vpn_connected";
inline const Type kVpnDisconnecting = "vpn_disconnecting";
inline const Type kVpnDisconnected = "vpn_disconnected";
inline const Type kVpnFailed = "vpn_failed";

// One payload value; a subscriber tells the records apart with std::get_if.
using Payload = std::variant<core::LoginPayload, core::LogoutPayload, core::OrgIDSubmittedPayload,
                             core::UserSettingsUpdatedPayload, core::VpnPayload, core::FetchPayload>;

// An emitted event. Never changed after Emit: every subscriber receives the same shared value.
class Event {
 public:
  Event(event::Type type, std::vector<event::Payload> payload, uint64_t number = 0);

  const event::Type& Type() const { return data_->type; }
  // The payload values in the order given to Emit; empty when none.
  const std::vector<event::Payload>& Payload() const { return data_->payload; }
  // The bus numbers events in the order of Emit, from 1.
  uint64_t Number() const { return data_->number; }

 private:
  struct Data {
    event::Type type;
    std::vector<event::Payload> payload;
    uint64_t number;
  };
  std::shared_ptr<const Data> data_;
};

// One subscriber's end of the bus.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // The receiving end of the subscriber's channel; it reports the end once Close has run and the
  // events already in it have been read.
  virtual base::Channel<Event> Chan() const = 0;
  // Ends the subscription. Safe to call more than once and from any thread.
  virtual void Close() = 0;
};

// Dropping the last reference to a subscription closes it: keep the pointer, not only its channel,
// for as long as events should arrive.
using SubscriptionPtr = std::shared_ptr<Subscription>;

class Interface {
 public:
  virtual ~Interface() = default;
  // Queues the event; waits only while the queue is full and the bus is alive. Never fails.
  virtual void Emit(const Type& type, std::vector<Payload> payload = {}) = 0;
  // A subscription whose channel (with room for buffer events; 0 is a hand-over) receives every
  // event of these names emitted after Subscribe returned that finds room in it; an event still
  // queued from before is not delivered to it. A name given twice is delivered twice.
  virtual SubscriptionPtr Subscribe(size_t buffer, std::vector<Type> types) = 0;
};

using EmitFn = std::function<void(const Type& type, std::vector<Payload> payload)>;
using SubscribeFn = std::function<SubscriptionPtr(size_t buffer, std::vector<Type> types)>;

// The bus. Its one dispatcher thread runs until the context given at construction ends (or the
// bus is destroyed); from then on queued and later events are never delivered and Emit no longer
// waits.
class Events final : public Interface {
 public:
  // Events waiting for the dispatcher; emitters wait while it is full.
  static constexpr size_t kQueueSize = 20;

  Events(const base::Context& ctx, logging::LoggerPtr logger);
  ~Events() override;
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  void Emit(const Type& type, std::vector<Payload> payload = {}) override;
  SubscriptionPtr Subscribe(size_t buffer, std::vector<Type> types) override;

  EmitFn EmitFunc();
  SubscribeFn SubscribeFunc();

  // Who listens to which name, each list in subscription order; shared with the subscriptions so
  // that closing one never depends on the bus object still being there.
  struct Listener {
    base::Channel<Event> ch;
    uint64_t after;  // the number of the last event emitted before the subscription
  };
  struct Registry {
    std::mutex mu;
    std::map<Type, std::vector<Listener>> events;
    std::atomic<uint64_t> emitted{0};
  };

 private:
  void Dispatch();

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<Registry> registry_;
  base::Channel<Event> sent_events_;
  logging::LoggerPtr logger_;
  std::thread dispatcher_;
};

std::unique_ptr<Events> NewEvents(const base::Context& ctx, logging::LoggerPtr logger);

}  // namespace event

template <>
struct fmt::formatter<event::Payload> : fmt::formatter<std::string_view> {
  auto format(const event::Payload& p, fmt::format_context& ctx) const {
    return std::visit([&ctx](const auto& v) { return fmt::format_to(ctx.out(), "{}", v); }, p);
  }
};
