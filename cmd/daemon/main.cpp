// The daemon: reads its command line and configuration, builds its services, serves the IPC
// socket, waits for SIGINT, SIGTERM or SIGABRT and shuts down in order.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/runtime.h"
#include "base/secret.h"
#include "cmd/daemon/daemon.h"
#include "cmd/daemon/options.h"
#include "configs/configs.h"
#include "core/build_version.h"
#include "event/event.h"
#include "httputil/transport.h"
#include "ipv6/blackhole.h"
#include "log/bugsnag.h"
#include "log/level_logger.h"
#include "util/util.h"
#include "vpndri/ikev2/ikev2.h"
#include "vpndri/openvpn/openvpn.h"
#include "vpndri/tarnwisp/tarnwisp.h"
#include "vpndri/vpndri.h"

namespace {

using namespace daemonmain;

constexpr auto kWatchdog = std::chrono::seconds(15);
constexpr auto kShutdownTimeout = std::chrono::seconds(5);
// How long the shut-down waits for the connection's teardown; with the kill switch's exit step
// after it, well inside the watchdog.
constexpr auto kTeardownTimeout = std::chrono::seconds(7);

// Runs on the watchdog's thread while the shut-down may hang anywhere, holding any lock (stdio's
// and the allocator's included): only write(2) and _exit, which take none. Log lines still in a
// stdio buffer are lost; waiting for them could keep the daemon from ever ending.
[[noreturn]] void Exit(int status) {
  static constexpr char kMessage[] = "daemon: shut-down still running when the watchdog fired, exiting\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
  ::_exit(status);
}

// The last resort of a shut-down that hangs: once armed, ends the process after the limit
// unless disarmed first.
class Watchdog {
 public:
  ~Watchdog() { Disarm(); }
  void Arm(std::chrono::seconds limit) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, limit, [this] { return disarmed_; })) Exit(1);
    });
  }
  void Disarm() {
    {
      std::lock_guard lk(mu_);
      disarmed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGABRT: return "aborted";
  }
  return "signal";
}

// Takes the first signal of set, logs it and cancels; later ones are caught and have no effect.
// Stop ends the thread (it wakes it with a signal of the set, addressed to it alone).
class OSSignals {
 public:
  OSSignals(const logging::LoggerPtr& logger, sigset_t set, std::vector<base::CancelFunc> cancels)
      : thread_([this, logger, set, cancels = std::move(cancels)] {
          bool first = true;
          for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (stopping_.load()) return;
            if (!first) continue;
            first = false;
            logger->Infof(logging::kInfo, "signal {} received, shutting down", SignalName(sig));
            for (const auto& c : cancels) c();
          }
        }) {}
  ~OSSignals() {
    stopping_ = true;
    ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A start-up that fails leaves no call waiting on the socket that systemd handed over: systemd
// would start the daemon again at once for it, and again, until its start limit shuts the socket
// too. Each waiting caller sees its connection closed; the next call starts the daemon anew.
void DropWaitingCalls() {
  auto inherited = util::SystemDFile();
  if (!inherited) return;
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(inherited->fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return;
  // Bounded: callers arriving meanwhile wait for the next start.
  for (int i = 0; i < 256; ++i) {
    pollfd p{.fd = inherited->fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) != 1) return;
    int conn = ::accept4(inherited->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) return;
    ::close(conn);
  }
}

// The signals are taken by the watcher thread only; until it starts they stay pending, so a
// signal during start-up still gives an ordered shut-down.
sigset_t BlockShutdownSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGABRT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// What the command line and the configuration settle before any service starts.
struct Setup {
  Options options;
  BuildValues build;
};

// Reads the command line, the configuration and the build's values. When the daemon is not to
// run (a bad command line, -help or -version, values it cannot use) it has printed what it must,
// and the error is the exit status.
std::expected<Setup, int> LoadSetup(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseOptions(args);
  if (parsed.exit_status >= 0) {
    if (!parsed.err.empty()) std::fprintf(stderr, "%s\n", parsed.err.c_str());
    if (parsed.usage) std::fputs(Usage(argv[0]).c_str(), stderr);
    return std::unexpected(parsed.exit_status);
  }
  const Options& opts = parsed.options;
  if (opts.version) {
    std::printf("SkyFarrow daemon version %s\n", std::string(core::BuildVersion()).c_str());
    return std::unexpected(0);
  }
  if (auto r = configs::LoadConfig(opts.config); !r) {
    std::printf("failed to parse the config: %s\n", r.error().Text().c_str());
    DropWaitingCalls();
    return std::unexpected(1);
  }
  auto build = LoadBuildValues();
  if (!build) {
    std::printf("%s\n", build.error().Text().c_str());
    DropWaitingCalls();
    return std::unexpected(1);
  }
  return Setup{.options = opts, .build = std::move(*build)};
}

// The process's own limits and the host's description, logged before the services start.
SystemInfo LogStart(const logging::LoggerPtr& logger, bool curl_wipes) {
  if (!curl_wipes) logger->Error(base::NewError("libcurl was initialised without the wiping allocator"));
  if (auto lim = RaiseDescriptorLimit(); !lim) {
    logger->Error(lim.error());
  } else if (lim->now != lim->was) {
    logger->WithField("was", lim->was)->WithField("now", lim->now)->Info(logging::kDebug, "descriptor limit raised");
  }
  auto info = InspectSystem(logger);
  logger->WithField("kernel", fmt::format("{}", info.kernel_version))
      ->WithField("distro", info.distro)
      ->WithField("app_version", std::string(core::BuildVersion()))
      ->Info(logging::kInfo, "starting daemon");
  return info;
}

// The VPN drivers registered, after what a killed daemon left running or in place is cleared: it
// would stand in the way of every connection.
void PrepareDrivers(const logging::LoggerPtr& logger) {
  auto driver_logger = logger->WithField("component", "vpn_driver");
  vpndri::SetDriverLogger(driver_logger);
  if (const auto& name = configs::Config().VPN.ConnectionName; !name.empty()) vpndri::ikev2::SetConnectionName(name);
  vpndri::tarnwisp::ClearLeftovers(*driver_logger);
  vpndri::openvpn::ClearLeftovers({}, *driver_logger);
  vpndri::ikev2::ClearLeftovers({}, *driver_logger);
  vpndri::tarnwisp::RegisterDriver();
  vpndri::openvpn::RegisterDrivers();
  vpndri::ikev2::RegisterDriver();
}

// What the daemon's run inside the crash reporter takes from the start.
struct Launch {
  const base::Context& root;
  base::CancelFunc cancel_root;
  logging::LoggerPtr logger;
  const SystemInfo& info;
  const Setup& setup;
  sigset_t signals;
  Watchdog& watchdog;
  // Set by the shut-down; cancelled after the crash reporter's run.
  std::optional<base::CancelFunc>& cancel_shutdown;
};

// The services' steps once they are all built; a failure is reported and the daemon runs on.
void AfterLaunch(const Launch& l, Daemon& d, ipv6::Blackhole& blackhole) {
  if (auto r = blackhole.AfterLaunch(); !r) l.logger->Error(r.error());
  if (auto r = d.KillSwitchAfterLaunch(l.root); !r)
    std::printf("initialize killswitch: %s\n", r.error().Text().c_str());
  if (auto r = d.AppVersionAfterLaunch(l.root); !r) l.logger->Error(base::Wrap(r.error(), "initialize app versioning"));
}

// From the root context's end to the services' Close, under the watchdog.
void ShutDown(const Launch& l, Daemon& d, ipv6::Blackhole& blackhole) {
  l.watchdog.Arm(kWatchdog);
  {
    // The connection goes down, and the kill switch takes the disconnected state, while the
    // store they read is still open.
    auto [teardown, cancel_teardown] = base::WithTimeout(base::Background(), kTeardownTimeout);
    d.AwaitDisconnected(teardown);
    cancel_teardown();
  }
  // Passwords and keys still held in locked memory are wiped and their pages unlocked first,
  // whatever happens to the rest of the shut-down.
  base::PurgeSecureBuffers();
  auto [shutdown, cancel] = base::WithTimeout(base::Background(), kShutdownTimeout);
  l.cancel_shutdown = cancel;
  if (auto r = d.KillSwitchBeforeExit(shutdown); !r) std::printf("killswitch: %s\n", r.error().Text().c_str());
  if (auto r = blackhole.BeforeExit(); !r) std::printf("ipv6 blackhole: %s\n", r.error().Text().c_str());
  d.Close();
}

// Builds the services, serves until a signal ends the root context, and shuts down in order.
// Returns the exit status.
int Serve(const Launch& l) {
  PrepareDrivers(l.logger);
  std::shared_ptr<event::Events> events = event::NewEvents(l.root, l.logger->WithField("component", "events"));
  auto d = InitDaemon({.root = l.root,
                       .events = events,
                       .logger = l.logger,
                       .info = l.info,
                       .options = l.setup.options,
                       .build = l.setup.build,
                       .cancel_root = [c = l.cancel_root] { c(); }});
  if (!d) {
    std::printf("%s\n", d.error().Text().c_str());
    DropWaitingCalls();
    return 1;
  }
  auto blackhole = ipv6::NewBlackhole(l.logger->WithField("component", "ipv6_blackhole"));
  AfterLaunch(l, **d, blackhole);
  std::optional<OSSignals> os_signals(std::in_place, l.logger, l.signals, std::vector<base::CancelFunc>{l.cancel_root});
  auto network_done = (*d)->ListenNetworkEvents(l.root, *events, l.logger->WithField("component", "network_listener"));
  events->Emit(event::kApplicationStarted);

  l.root.Wait();

  ShutDown(l, **d, blackhole);
  network_done.Recv();
  // The services go in the reverse order of their start, each joining its threads, then the
  // signal thread; the runtime's workers and timer thread go last of all, in main.
  d->reset();
  events.reset();
  os_signals.reset();
  return 0;
}

int Run(int argc, char** argv, Watchdog& watchdog) {
  // Before anything holds a secret.
  if (auto r = KeepOutOfCoreDumps(); !r) {
    std::printf("%s\n", r.error().Text().c_str());
    return 1;
  }
  // libcurl takes its allocator from the first initialisation only: the wiping one goes in before
  // anything (the crash reporter included) can touch libcurl.
  const bool curl_wipes = httputil::GlobalInit();
  const sigset_t signals = BlockShutdownSignals();
  auto setup = LoadSetup(argc, argv);
  if (!setup) return setup.error();
  auto logger = logging::NewLogger();
  WriteLibraryLinesAsOurs(logging::IsCharDevice(STDOUT_FILENO));
  auto info = LogStart(logger, curl_wipes);

  auto [root, cancel_root] = base::WithCancel(base::Background());
  auto reporter = logging::NewBugsnagClient({.APIKey = setup->build.bugsnag_key,
                                             .AppVersion = std::string(core::BuildVersion()),
                                             .Environment = kReleaseStage,
                                             .DeviceID = info.device_id});
  if (!reporter) {
    std::printf("failed to initialize bugsnag: %s\n", reporter.error().Text().c_str());
    DropWaitingCalls();
    return 1;
  }

  int status = 0;
  std::optional<base::CancelFunc> cancel_shutdown;
  const Launch launch{.root = root,
                      .cancel_root = cancel_root,
                      .logger = logger,
                      .info = info,
                      .setup = *setup,
                      .signals = signals,
                      .watchdog = watchdog,
                      .cancel_shutdown = cancel_shutdown};
  logging::RunReportingPanics(**reporter, root, [&] { status = Serve(launch); });
  if (cancel_shutdown) (*cancel_shutdown)();
  base::IgnoreError((*reporter)->Close(), "the daemon is exiting either way");
  cancel_root();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives threads arenas of their own (up to eight per processor), and every arena keeps
  // freed memory up to the trim threshold, which grows to 4 MiB after the first large block is
  // freed. With connections coming and going that added up to tens of MiB of idle memory; four
  // arenas hold it within a few MiB at no measurable cost, since the daemon's threads mostly wait.
  ::mallopt(M_ARENA_MAX, 4);
  Watchdog watchdog;
  int status = Run(argc, argv, watchdog);
  // After this no timer fires and no context deadline passes: nothing may wait on one any more.
  base::DefaultRuntime().Shutdown();
  watchdog.Disarm();
  std::fflush(nullptr);
  return status;
}
