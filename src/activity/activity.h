// The connection log: after every successful VPN connection the backend receives one record
// (device, protocol, tunnel address, server, smart-access flag). The listener takes
// "vpn_connected" events from the bus and posts each record on a task of its own through a
// ConnLogger; failures are logged and the record dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "api/client/common/common.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "core/store.h"
#include "event/event.h"
#include "log/logger.h"

namespace activity {

// The request body, keys in this order.
struct Connection {
  std::string DeviceID;    // "device_identifier"
  std::string DeviceName;  // "device_name"
  std::string Protocol;    // "protocol"
  std::string LocalIP;     // "private_ip"
  std::string ServerIP;    // "server_ip"

  std::string ToJSON() const;
};

class ConnLogger {
 public:
  virtual ~ConnLogger() = default;
  virtual base::Result<void> LogConnection(const base::Context& ctx, const std::string& token, bool smart_access,
                                           const Connection& conn) = 0;
};
using ConnLoggerPtr = std::shared_ptr<ConnLogger>;

// POST <base>/v1/connections?sa_enabled=true|false with Basic authorisation by the given token.
class Remote final : public ConnLogger {
 public:
  Remote(std::string url, httputil::ClientPtr client, logging::LoggerPtr logger)
      : url_(std::move(url)), client_(std::move(client)), logger_(std::move(logger)) {}
  base::Result<void> LogConnection(const base::Context& ctx, const std::string& token, bool smart_access,
                                   const Connection& conn) override;

 private:
  std::string url_;
  httputil::ClientPtr client_;
  logging::LoggerPtr logger_;
};

// Repeats a failed post unless the backend refused it with a status from 400 to 499.
class Retry final : public ConnLogger {
 public:
  Retry(ConnLoggerPtr inner, api::httpext::Retry retry, base::Clock& clock = base::SystemClock())
      : inner_(std::move(inner)), retry_(std::move(retry)), clock_(clock) {}
  base::Result<void> LogConnection(const base::Context& ctx, const std::string& token, bool smart_access,
                                   const Connection& conn) override;

 private:
  ConnLoggerPtr inner_;
  api::httpext::Retry retry_;
  base::Clock& clock_;
};

// Without a client the default one, without a logger one that discards; neither is logged.
std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger);
std::shared_ptr<Retry> NewRetry(ConnLoggerPtr inner, api::httpext::Retry retry,
                                base::Clock& clock = base::SystemClock());

class Logger {
 public:
  // Subscribes to "vpn_connected" (buffer 10) and starts the listener; ctx bounds the posts and
  // their retry waits. A null conn_logger is a programming error and ends the process.
  Logger(const base::Context& ctx, std::string device_id, std::string device_name, event::Interface& events,
         core::Sessions& sessions, ConnLoggerPtr conn_logger, logging::LoggerPtr logger);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Ends the subscription and the listener, then waits for every post in flight, retries included.
  void Close();

 private:
  void listen(const base::Context& ctx);

  const std::string device_id_;
  const std::string device_name_;
  event::Interface& events_;
  core::Sessions& sessions_;
  ConnLoggerPtr conn_logger_;
  logging::LoggerPtr logger_;
  event::SubscriptionPtr sub_;
  // Counts the posts in flight; shared with them so a post never outlives what it touches.
  std::shared_ptr<base::WaitGroup> wg_ = std::make_shared<base::WaitGroup>();
  std::thread listener_;
};

std::unique_ptr<Logger> NewLogger(const base::Context& ctx, std::string device_id, std::string device_name,
                                  event::Interface& events, core::Sessions& sessions, ConnLoggerPtr conn_logger,
                                  logging::LoggerPtr logger);

}  // namespace activity
