// The connection executor: turns "connect this gateway" into a running tunnel and back.
//
// Connect picks protocol, server and DNS on the caller's thread and queues an intent; one
// connection thread runs the intents one at a time through the driver Connector, keeping the
// shared State, the events, the kill switch, the IPv6 blackhole route and the connection history
// in step with the driver's events. The three pickers the daemon wires in live here too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "core/data/state.h"
#include "core/services.h"
#include "connectivity/vpn/target_status.h"
#include "core/store.h"
#include "event/event.h"
#include "ipv6/blackhole.h"
#include "killswitch/interface.h"
#include "log/logger.h"
#include "tarnwisp/interface.h"
#include "vpndri/vpndri.h"

namespace connectivity::vpn {

// How long a connection may go without an event before it is given up.
inline constexpr base::Duration kPreConnectTimeout = std::chrono::seconds(50);
// How long a driver has to report the end of its connection after Disconnect.
inline constexpr base::Duration kDisconnectTimeout = std::chrono::seconds(30);
// How long the teardown's rebuild of the kill switch may take.
inline constexpr base::Duration kKillSwitchRebuildTimeout = std::chrono::seconds(4);
// How long a connection waits for the upload of a tunnel key pair stored before this process
// before it goes on with that pair.
inline constexpr base::Duration kStoredKeyUploadWait = std::chrono::seconds(15);

// The steps of one connection attempt on the connection thread. Each step does its work and says
// what it saw; NextIntentState alone decides where that leads.
enum class IntentState {
  kBegin,           // status connecting, the start peer info, the kill switch opens the way
  kStartDriver,     // the driver's Connect
  kStartFailed,     // the driver did not start: no teardown follows
  kWaitPreConnect,  // the first Up, a Down, a quiet kPreConnectTimeout or the end of the context
  kConnected,       // the first Up: kill switch, blackhole route, "vpn_connected", history
  kWaitConnected,   // Up, Info, Down or the end of the context
  kUpAgain,         // a later Up rewrites the peer info
  kConnectFailed,   // Down, or the driver gave up its channel, before Up
  kTimedOut,        // no event within kPreConnectTimeout
  kDropped,         // Down, or the driver gave up its channel, after Up
  kCancelled,       // the attempt's context ended
  kTeardown,        // "vpn_disconnecting" and the driver's Disconnect
  kDrain,           // the driver's last Down
  kStopDriver,      // no last Down within kDisconnectTimeout
  kFinish,          // blackhole route, kill switch, "vpn_disconnected", the result closes
  kDone,
};

// What a step saw: its own success or failure, or what ended a wait.
enum class IntentSignal { kOk, kError, kUp, kDown, kInfo, kClosed, kTimeout, kCancelled };

IntentState NextIntentState(IntentState state, IntentSignal signal);

class VPN final : public core::Connector {
 public:
  struct Dependencies {
    core::data::State& state;
    event::Interface& events;
    const vpndri::Registry& registry;  // the drivers the Connector runs
    core::ServerPicker& server_picker;
    core::ProtocolPicker& protocol_picker;
    core::DNSPicker& dns_picker;
    core::ConnectionStore& connections;
    core::TarnWispKeys& keys;  // the stored tunnel key pair
    tarnwisp::Interface& tarnwisp;
    killswitch::Interface& kill_switch;
    std::shared_ptr<ipv6::RouteOps> blackhole_ops;  // the kernel's when absent
    logging::LoggerPtr logger;
    base::Clock& clock = base::SystemClock();
  };

  // Starts the connection thread.
  explicit VPN(Dependencies deps);
  ~VPN() override;
  VPN(const VPN&) = delete;
  VPN& operator=(const VPN&) = delete;

  // Returns at once with the attempt's result channel (room for one error): at most one error,
  // then closed when the attempt is over; closed without a value when no event came within
  // kPreConnectTimeout.
  base::Channel<base::Error> Connect(const base::Context& ctx, core::ConnectRequest request) override;

  // Closes the intent queue and waits for the connection thread to finish the intent in hand.
  void Close();

  // Waits until no attempt is queued or in hand (every connection has been torn down), or ctx
  // ends; true in the first case.
  bool WaitIdle(const base::Context& ctx);

 private:
  struct Intent {
    base::Context ctx;
    core::Server server;
    core::VPNProtocol proto;
    std::vector<std::string> dns;  // the DNS picker's choice, as text
    // The supervisor's request with the link filled in; the choices above complete it when the
    // driver starts.
    core::ConnectRequest request;
    base::Channel<base::Error> done;
  };

  // Connect's steps: the choices of protocol, tunnel key, server and DNS, in this order; a
  // failure is logged and is the one the attempt fails with.
  base::Result<Intent> NewIntent(const base::Context& ctx, core::ConnectRequest request,
                                 base::Channel<base::Error> done, const logging::Logger& log);
  // Makes sure a "tarnwisp" request carries an uploaded key.
  base::Result<void> TakeTunnelKey(const base::Context& ctx, core::ConnectRequest& request, const logging::Logger& log);
  // Hands the intent to the connection thread from a task of its own.
  void Queue(Intent intent);
  // Completes the request and starts the driver. The DNS servers are read as addresses here,
  // just before the driver needs them, so a bad one fails the start of the attempt.
  base::Result<vpndri::EventChannel> StartDriver(Intent& in);

  // Has the tunnel key uploaded, or goes on with a stored pair when the backend cannot be
  // reached to take it.
  base::Result<void> PrepareKeys(const base::Context& ctx, const logging::Logger& log);
  // One intent's run through the IntentState steps.
  class IntentRun;

  void ProcessConnections();
  void RunIntent(Intent& intent);
  void RebuildKillSwitch(const logging::Logger& log);

  Dependencies d_;
  logging::LoggerPtr logger_;
  vpndri::Connector connector_;
  ipv6::Blackhole blackhole_;
  base::Channel<Intent> intents_{1};
  base::WaitGroup senders_;
  std::thread proc_;
  std::once_flag closed_;

  // Attempts queued or in hand.
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  int attempts_ = 0;
  void AttemptOver();

  // Memory of the connection thread across intents.
  core::VPNProtocol last_proto_;
  bool holds_blackhole_ = false;
};

// Chooses the protocol: the user's setting, else a rotation built from the connection history
// that moves one step on after every failed attempt.
class AutoProtocolPicker final : public core::ProtocolPicker {
 public:
  AutoProtocolPicker(core::Settings& settings, core::ConnectionStore& connections, core::data::State& state,
                     logging::LoggerPtr logger);
  base::Result<core::VPNProtocol> Pick(const base::Context& ctx, const core::Gateway& gateway) override;

 private:
  core::Settings& settings_;
  core::ConnectionStore& connections_;
  core::data::State& state_;
  logging::LoggerPtr logger_;
  std::vector<core::VPNProtocol> tried_;
};

// The DNS picker's texts as addresses; the first that is not an IP address fails with
// "could not parse DNS server IP: <cause>".
base::Result<std::vector<base::IPAddr>> ParseDNSServers(const std::vector<std::string>& texts);

// The rotation for a connection history (newest rows as the store keeps them).
std::vector<core::VPNProtocol> Rotation(const std::vector<core::Connection>& history);

// Chooses a server of the nearest distance band, avoiding the last one picked when it can.
class ClosestServerPicker final : public core::ServerPicker {
 public:
  explicit ClosestServerPicker(core::data::State& state, uint32_t seed = std::random_device{}());
  base::Result<core::Server> Pick(const core::Gateway& gateway, const core::VPNProtocol& protocol) override;

 private:
  core::data::State& state_;
  std::optional<core::Server> last_picked_;
  std::mt19937 rng_;
};

// Chooses the DNS servers: threat-blocking servers when forced or chosen, the server's custom DNS
// for a user who chose "tarnwisp", else none (the driver falls back to its defaults).
class ManualDNSPicker final : public core::DNSPicker {
 public:
  ManualDNSPicker(core::Settings& settings, core::RenewService& renew, core::data::State& state)
      : settings_(settings), renew_(renew), state_(state) {}
  base::Result<std::vector<std::string>> Pick(const base::Context& ctx, const core::Server& server,
                                              uint64_t pass) override;

 private:
  base::Result<std::vector<std::string>> ThreatBlockServers(const base::Context& ctx, uint64_t pass);
  core::Settings& settings_;
  core::RenewService& renew_;
  core::data::State& state_;
};

}  // namespace connectivity::vpn
