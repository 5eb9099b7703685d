// Push notifications from the backend over MQTT.
//
// While a user is logged in the service keeps one broker connection (details fetched from the
// backend with the session's token), subscribes to the notification topics and turns each
// notification into a refresh of cached data, a kill-switch update, a forced logout or a posture
// step. Every message it can decode is confirmed on "delivered". The connection is dropped on
// logout, on a VPN status change and when it is lost, and made again after a wait that doubles
// from 10 s to 60 s.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "core/data/state.h"
#include "core/services.h"
#include "dsp/interface.h"
#include "httputil/http.h"
#include "killswitch/interface.h"
#include "log/logger.h"

namespace mqtt {

// The topics subscribed at QoS 1.
const std::vector<std::string>& Topics();
inline constexpr const char* kDeliveredTopic = "delivered";
// Payloads above this are refused before decoding.
inline constexpr size_t kMaxPayload = 64 * 1024;

// What the service reads of a notification.
struct Notification {
  std::string type;        // message.data.event.type
  std::string message_id;  // message.data.metadata.message_id, confirmed on "delivered"
  std::string target_uid;  // message.data.metadata.target_uid, logged
};
// A payload as a notification: a JSON object of at most kMaxPayload bytes; absent or
// non-text fields read "".
base::Result<Notification> DecodeNotification(std::string_view payload);

// The client identifier: the first 20 characters of the user's unique identifier on this machine.
std::string ClientID(const std::string& machine_id, const std::string& user_id);

struct Details {
  std::string username;
  std::string password;
  std::string endpoint;
};

// Fetches the broker details with the context's access token.
class TokenClient {
 public:
  TokenClient(std::string api_base_url, httputil::ClientPtr client, logging::LoggerPtr logger)
      : url_(std::move(api_base_url) + "/v1/notifications/tokens"),
        client_(std::move(client)),
        logger_(std::move(logger)) {}
  base::Result<Details> FetchDetails(const base::Context& ctx, const std::string& client_id) const;

 private:
  std::string url_;
  httputil::ClientPtr client_;
  logging::LoggerPtr logger_;
};

// One broker connection; the MQTT library lives behind it.
class Broker {
 public:
  virtual ~Broker() = default;
  // Connects and waits for the outcome.
  virtual base::Result<void> Connect() = 0;
  // Subscribes to the topics at QoS 1 in one request and waits for the outcome.
  virtual base::Result<void> Subscribe(const std::vector<std::string>& topics) = 0;
  virtual bool IsConnected() = 0;
  // Disconnects, allowing grace for work in progress.
  virtual void Disconnect(base::Duration grace) = 0;
  // Publishes at QoS 1, not retained, and waits up to wait for completion; ErrPublishTimeout when
  // it has not completed by then.
  virtual base::Result<void> Publish(const std::string& topic, const std::string& payload, base::Duration wait) = 0;
};

extern const base::Error ErrPublishTimeout;  // "MQTT timeout"

struct BrokerOptions {
  std::string endpoint;  // tcp://, ssl://, ws:// or wss://
  std::string client_id;
  std::string username;
  std::string password;
  std::string ca_file;  // trusted CAs for TLS; the system's when empty
  // Runs for every received message, on a thread of its own.
  std::function<void(Broker& broker, const std::string& topic, const std::string& payload)> on_message;
};
using BrokerFactory = std::function<base::Result<std::unique_ptr<Broker>>(const BrokerOptions&)>;
// Brokers over the Paho MQTT library.
BrokerFactory PahoBrokers();

class Service {
 public:
  struct Dependencies {
    core::AppSessions& sessions;
    core::RenewService& renew;
    dsp::Interface& dsp;
    killswitch::Interface& kill_switch;
    core::data::State& state;
    std::string api_base_url;
    httputil::ClientPtr http_client;
    logging::LoggerPtr logger;
    base::Clock& clock = base::SystemClock();
    BrokerFactory brokers;  // Paho when absent
    std::string ca_file;
    // The machine identity; the system's three sources when absent.
    std::function<base::Result<std::string>()> machine_id;
  };

  // Starts the connection keeper on root; it ends when root ends.
  Service(const base::Context& root, Dependencies deps);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Handles one received message (decode, act, confirm); the broker calls it.
  void HandleMessage(Broker& broker, const std::string& payload);

 private:
  void Run();
  void Dispatch(const base::Context& ctx, const std::string& type);
  void Confirm(Broker& broker, const std::string& message_id);
  void Spawn(std::function<void(const base::Context&)> fn);

  base::Context root_;
  Dependencies d_;
  logging::LoggerPtr logger_;
  TokenClient api_;
  base::WaitGroup tasks_;
  std::thread keeper_;
};

}  // namespace mqtt
