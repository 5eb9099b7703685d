// The connection supervisor: decides when the daemon must be connected and to which gateway.
//
// One thread for the life of the daemon. Whenever the user is logged in and something that
// matters happens (start-up, login, a user request, a settings change, a network change, a
// restart request) it runs the auto-connect loop: a strategy says whether a connection is wanted,
// a gateway is picked, the gateway, credentials and key go into a typed connect request, the
// executor connects, and the pass waits for what keeps, renews or ends the connection. Users connect and disconnect by hand
// through Establish and Sever.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "connectivity/vpn/target_status.h"
#include "core/data/state.h"
#include "core/services.h"
#include "core/store.h"
#include "event/event.h"
#include "log/logger.h"
#include "net/net.h"

namespace connectivity {

using vpn::TargetStatus;

// What a pass knows when its strategy decides.
struct PassFacts {
  bool first_run = false;    // the first pass since the supervisor (re)started
  bool interrupted = false;  // the user disconnected by hand
};

class ConnectionStrategy {
 public:
  virtual ~ConnectionStrategy() = default;
  // The event names the strategy listens to.
  virtual std::vector<event::Type> Events() const = 0;
  virtual TargetStatus Handle(const base::Context& ctx, const event::Event& e) = 0;
  virtual bool MustConnect(const base::Context& ctx, const PassFacts& pass) = 0;
};

struct StrategyChoice {
  std::unique_ptr<ConnectionStrategy> strategy;
  bool manual = false;
};

class StrategyFactory {
 public:
  virtual ~StrategyFactory() = default;
  virtual base::Result<StrategyChoice> Create(const base::Context& ctx) = 0;
};

// Shared by the three strategies: what the user, the account and the host's network ask for.
class BaseStrategy : public ConnectionStrategy {
 public:
  BaseStrategy(core::data::State& state, core::GatewayStore& gateways, logging::LoggerPtr logger)
      : state_(state), gateways_(gateways), logger_(std::move(logger)) {}
  std::vector<event::Type> Events() const override;
  TargetStatus Handle(const base::Context& ctx, const event::Event& e) override;

 protected:
  core::data::State& state_;
  core::GatewayStore& gateways_;
  logging::LoggerPtr logger_;
};

class ManualStrategy final : public BaseStrategy {
 public:
  using BaseStrategy::BaseStrategy;
  bool MustConnect(const base::Context&, const PassFacts&) override { return true; }
};

class AppLaunchesStrategy final : public BaseStrategy {
 public:
  using BaseStrategy::BaseStrategy;
  bool MustConnect(const base::Context& ctx, const PassFacts& pass) override;
};

class UntrustedNetStrategy final : public BaseStrategy {
 public:
  UntrustedNetStrategy(core::data::State& state, core::GatewayStore& gateways, core::TrustedNetworks& networks,
                       logging::LoggerPtr logger)
      : BaseStrategy(state, gateways, std::move(logger)), networks_(networks) {}
  std::vector<event::Type> Events() const override;
  bool MustConnect(const base::Context& ctx, const PassFacts& pass) override;

 private:
  core::TrustedNetworks& networks_;
};

// Whether the tunnel's server changed its custom DNS list (only "tarnwisp" uses it).
bool TarnwispDNSChanged(const std::string& address, const core::VPNProtocol& protocol,
                        const std::vector<std::string>& custom_dns, const core::Servers& servers);

class DefaultStrategyFactory final : public StrategyFactory {
 public:
  DefaultStrategyFactory(core::data::State& state, core::GatewayStore& gateways, core::Settings& settings,
                         core::TrustedNetworks& networks, logging::LoggerPtr logger)
      : state_(state), gateways_(gateways), settings_(settings), networks_(networks), logger_(std::move(logger)) {}
  base::Result<StrategyChoice> Create(const base::Context& ctx) override;

 private:
  core::data::State& state_;
  core::GatewayStore& gateways_;
  core::Settings& settings_;
  core::TrustedNetworks& networks_;
  logging::LoggerPtr logger_;
};

// The always-connect-to gateway, else private gateways first, then the nearest.
// How long a pick waits for the device's location before it keeps the backend's order.
inline constexpr base::Duration kInsightsWait = std::chrono::seconds(10);

class ClosestGatewayPicker final : public core::GatewayPicker {
 public:
  ClosestGatewayPicker(core::data::State& state, core::Settings& settings, core::RenewService& renew,
                       logging::LoggerPtr logger, base::Clock& clock = base::SystemClock())
      : state_(state), settings_(settings), renew_(renew), logger_(std::move(logger)), clock_(clock) {}
  base::Result<core::Gateway> Pick(const base::Context& ctx, uint64_t pass) override;

 private:
  core::data::State& state_;
  core::Settings& settings_;
  core::RenewService& renew_;
  logging::LoggerPtr logger_;
  base::Clock& clock_;
};

// Waits between passes that failed one after another. The longest wait bounds how long a
// gateway that is back goes unused: with an attempt's own time, well under a minute.
inline constexpr base::Duration kMinRetryWait = std::chrono::seconds(1);
inline constexpr base::Duration kMaxRetryWait = std::chrono::seconds(30);
// A pass that lasted this long (a connection that held) starts the waits over.
inline constexpr base::Duration kHeldConnection = std::chrono::seconds(60);

// The steps of the auto-connect loop. A pass decides, connects when it must, waits for what keeps,
// renews or ends the connection, and waits for the executor's teardown; the loop ends with a
// disconnect or with a set-up that failed. Each step does its work and says what it saw;
// NextPassState alone decides where that leads.
enum class PassState {
  kCreateStrategy,  // a new pass: the strategy factory
  kReadKeys,        // the stored tunnel key pair, when one was uploaded
  kDecide,          // the pass context, MustConnect, the pass's subscription
  kPickGateway,
  kCheckNetwork,   // an automatic pass never connects from a public local address
  kNewRequest,     // the connect request: the gateway, the credentials and keys
  kConnect,        // the executor's Connect, and the watchdog of a manual pass
  kWait,           // a strategy event, a user's request, the executor's result, the watchdog
  kFailed,         // an attempt that failed: log it and choose the pause
  kBackOff,        // the pause before the next pass
  kEndPass,        // the subscription closes and the pass context ends
  kAwaitTeardown,  // until the executor's result closes (or the watchdog fired)
  kPassOver,       // the watchdog joined: the next pass, or the end of the loop
  kEnd,
  kDone,
};

// What a step saw: its own success or failure, what a wait found, or how the pass ended.
enum class PassSignal {
  kOk,
  kError,       // the set-up failed: the loop ends
  kSkip,        // no connection wanted: the pass only waits
  kPending,     // the executor still holds the pass's connection
  kUnchanged,   // nothing that matters: wait again
  kReconnect,   // TargetConnected
  kDisconnect,  // TargetDisconnected
  kRetry,       // the attempt failed in a way that is tried again
};

PassState NextPassState(PassState state, PassSignal signal);

class Service final : public core::ManualConnector {
 public:
  struct Dependencies {
    core::data::State& state;
    event::Interface& events;
    core::Connector& connector;
    StrategyFactory& strategies;
    core::GatewayPicker& gateway_picker;
    core::TarnWispKeys& keys;
    net::Interface& net;
    core::RenewService& renew;
    logging::LoggerPtr logger;
    base::Clock& clock = base::SystemClock();
    // Called whenever the supervisor has subscribed for its idle wait (for tests).
    std::function<void()> on_idle;
    // Called whenever a pass has subscribed to its strategy's events (for tests).
    std::function<void()> on_pass;
  };

  // Starts the supervisor thread, which lives until Close (or destruction).
  Service(const base::Context& root, Dependencies deps);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void Establish(const core::Gateway& gateway) override;
  base::Result<void> Sever() override;
  void Close();

 private:
  // One run of the auto-connect loop through the PassState steps.
  class Loop;

  void Start();
  // asked: the loop starts on a user's connect request.
  bool AutoConnect(bool first_run, bool interrupted, bool asked);
  bool HandleInterrupted(bool interrupted, const std::optional<event::Event>& e);
  // pass: the number of the pass that picks and asks, for the fetches made on its behalf.
  base::Result<core::Gateway> PickGateway(const base::Context& ctx, uint64_t pass);
  // The supervisor's part of a connect request: the gateway, who asked, the service credentials,
  // the tunnel key read at the start of the pass (empty when none was uploaded then) and the pass.
  base::Result<core::ConnectRequest> NewRequest(const base::Context& ctx, uint64_t pass, const core::Gateway& gateway,
                                                bool manual, const core::TarnWispKeypair& keys);
  void Watchdog(const base::Context& pass, base::CancelFunc cancel_conn, base::Channel<bool> signal);
  bool OfferTarget(TargetStatus t);  // offers for one second
  bool TakePendingSever();
  base::Duration RetryWait(int failures);

  base::Context root_;
  Dependencies d_;
  logging::LoggerPtr logger_;
  base::Channel<TargetStatus> target_{0};
  base::Context close_ctx_;
  base::CancelFunc close_;
  std::thread thread_;
  // Numbers the passes (from 1) for their fetches.
  std::atomic<uint64_t> passes_{0};

  // A user's disconnect that reached no wait because a pass was being set up.
  std::mutex sever_mu_;
  bool sever_pending_ = false;
  bool sever_consumed_ = false;
};

}  // namespace connectivity
