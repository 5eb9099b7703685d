// The daemon's services, built in a fixed order and wired by constructor arguments, and their
// ordered shut-down.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cmd/daemon/options.h"
#include "core/version.h"
#include "event/event.h"
#include "log/logger.h"

namespace daemonmain {

// The host as the services that report the device describe it.
struct SystemInfo {
  std::string device_id;
  std::string hostname;
  core::Version kernel_version;
  std::string distro;
  core::Version app_version;
};

SystemInfo InspectSystem(const logging::LoggerPtr& logger);

// The descriptor limits before and after RaiseDescriptorLimit.
struct DescriptorLimit {
  uint64_t was = 0;
  uint64_t now = 0;
};
// Raises the soft limit on open descriptors to the hard limit. A service manager starts the
// daemon with a soft limit of 1024 for the sake of programs that still use select(); the daemon
// does not, and each connection to its socket takes descriptors, so at 1024 a user holding many
// connections would leave none for root's calls or for the daemon's own work.
base::Result<DescriptorLimit> RaiseDescriptorLimit();

// Keeps the daemon's memory out of core dumps: the process becomes non-dumpable (the kernel
// writes no core of it, and ptrace and /proc/PID/mem are left to root alone) and its core size
// limit 0, which the programs it starts inherit (OpenVPN and charon hold the service password the
// daemon hands them). Tokens, keys and passwords live in ordinary memory in places; a core, as
// the kernel or an unprivileged debugger would take it, must not carry them off the host.
base::Result<void> KeepOutOfCoreDumps();

// The values fixed for a build; tests and the local run may point the backend's trust elsewhere
// through the environment (see README).
struct BuildValues {
  std::string analytics_url;
  std::string bugsnag_key;
  std::string backend_ca_file;  // empty: the system's roots
  std::array<uint8_t, 64> backend_key_digest{};
  // Link kinds the network monitor takes as a network beside physical links and bonds (the
  // local lab's client has only a veth).
  std::set<std::string> extra_link_kinds;
  // The time the backend requests' bucket takes to gain one token (SKYFARROW_BACKEND_REFILL,
  // for tests); unset: the built-in spacing.
  std::optional<base::Duration> backend_refill;
};
base::Result<BuildValues> LoadBuildValues();

// The DNS packages and the tunnel library write through the process-wide plain logger; in the
// daemon their lines take the daemon's own form (coloured when terminal is set), so that
// everything the daemon writes reads alike. Its threshold stays as it is.
void WriteLibraryLinesAsOurs(bool terminal);

class Daemon {
 public:
  virtual ~Daemon() = default;
  // Kill switch exit step; an error is printed by the caller.
  virtual base::Result<void> KillSwitchBeforeExit(const base::Context& ctx) = 0;
  virtual base::Result<void> KillSwitchAfterLaunch(const base::Context& ctx) = 0;
  virtual base::Result<void> AppVersionAfterLaunch(const base::Context& ctx) = 0;
  // Starts the network monitor with the bus; the channel closes when it has stopped.
  virtual base::Channel<bool> ListenNetworkEvents(const base::Context& ctx, event::Interface& events,
                                                  const logging::LoggerPtr& logger) = 0;
  // Waits (at most until ctx ends) until the connection that the root context's end called off
  // has been torn down: the tunnel is down and the kill switch holds the disconnected state.
  virtual void AwaitDisconnected(const base::Context& ctx) = 0;
  // Push notifications, connection log, analytics, IPC server (waits for its end), connection
  // supervisor, executor, application core, host inspection, store.
  virtual void Close() = 0;
};

struct InitParams {
  const base::Context& root;
  std::shared_ptr<event::Events> events;
  logging::LoggerPtr logger;
  const SystemInfo& info;
  const Options& options;
  const BuildValues& build;
  // Cancels the root context (used to stop the services when start-up fails part-way).
  std::function<void()> cancel_root;
};

base::Result<std::unique_ptr<Daemon>> InitDaemon(const InitParams& p);

}  // namespace daemonmain
