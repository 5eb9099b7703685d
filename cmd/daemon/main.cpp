// The daemon: reads its command line and configuration, builds its services, serves the IPC
// socket, waits for SIGINT, SIGTERM or SIGABRT and shuts down in order.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "base/context.h"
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

[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGABRT: return "aborted";
  }
  return "signal";
}

// Takes the first signal of set, logs it and cancels; later ones are caught and have no effect.
void ListenForOSSignals(const logging::LoggerPtr& logger, sigset_t set, std::vector<base::CancelFunc> cancels) {
  std::thread([logger, set, cancels = std::move(cancels)] {
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (!first) continue;
      first = false;
      logger->Infof(logging::kInfo, "signal {} received, shutting down", SignalName(sig));
      for (const auto& c : cancels) c();
    }
  }).detach();
}

int Run(int argc, char** argv) {
  // Before anything holds a secret.
  if (auto r = KeepOutOfCoreDumps(); !r) {
    std::printf("%s\n", r.error().Text().c_str());
    return 1;
  }
  // libcurl takes its allocator from the first initialisation only: the wiping one goes in before
  // anything (the crash reporter included) can touch libcurl.
  const bool curl_wipes = httputil::GlobalInit();
  // The signals are taken by the watcher thread only; until it starts they stay pending, so a
  // signal during start-up still gives an ordered shut-down.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGABRT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseOptions(args);
  if (parsed.exit_status >= 0) {
    if (!parsed.err.empty()) std::fprintf(stderr, "%s\n", parsed.err.c_str());
    if (parsed.usage) std::fputs(Usage(argv[0]).c_str(), stderr);
    return parsed.exit_status;
  }
  const Options& opts = parsed.options;
  if (opts.version) {
    std::printf("SkyFarrow daemon version %s\n", std::string(core::BuildVersion()).c_str());
    return 0;
  }
  if (auto r = configs::LoadConfig(opts.config); !r) {
    std::printf("failed to parse the config: %s\n", r.error().Text().c_str());
    return 1;
  }
  auto build = LoadBuildValues();
  if (!build) {
    std::printf("%s\n", build.error().Text().c_str());
    return 1;
  }
  auto logger = logging::NewLogger();
  if (!curl_wipes) logger->Error(base::NewError("libcurl was initialised without the wiping allocator"));
  auto info = InspectSystem(logger);
  logger->WithField("kernel", fmt::format("{}", info.kernel_version))
      ->WithField("distro", info.distro)
      ->WithField("app_version", std::string(core::BuildVersion()))
      ->Info(logging::kInfo, "starting daemon");

  auto [root, cancel_root] = base::WithCancel(base::Background());
  auto reporter = logging::NewBugsnagClient({.APIKey = build->bugsnag_key,
                                             .AppVersion = std::string(core::BuildVersion()),
                                             .Environment = kReleaseStage,
                                             .DeviceID = info.device_id});
  if (!reporter) {
    std::printf("failed to initialize bugsnag: %s\n", reporter.error().Text().c_str());
    return 1;
  }

  int status = 0;
  std::optional<base::CancelFunc> cancel_shutdown;
  logging::RunReportingPanics(**reporter, root, [&] {
    auto driver_logger = logger->WithField("component", "vpn_driver");
    vpndri::SetDriverLogger(driver_logger);
    if (const auto& name = configs::Config().VPN.ConnectionName; !name.empty()) vpndri::ikev2::SetConnectionName(name);
    // What a killed daemon left running or in place would stand in the way of every connection.
    vpndri::tarnwisp::ClearLeftovers(*driver_logger);
    vpndri::openvpn::ClearLeftovers({}, *driver_logger);
    vpndri::ikev2::ClearLeftovers({}, *driver_logger);
    vpndri::tarnwisp::RegisterDriver();
    vpndri::openvpn::RegisterDrivers();
    vpndri::ikev2::RegisterDriver();

    std::shared_ptr<event::Events> events = event::NewEvents(root, logger->WithField("component", "events"));
    auto d = InitDaemon({.root = root,
                         .events = events,
                         .logger = logger,
                         .info = info,
                         .options = opts,
                         .build = *build,
                         .cancel_root = [c = cancel_root] { c(); }});
    if (!d) {
      std::printf("%s\n", d.error().Text().c_str());
      Exit(1);
    }
    auto blackhole = ipv6::NewBlackhole(logger->WithField("component", "ipv6_blackhole"));
    if (auto r = blackhole.AfterLaunch(); !r) logger->Error(r.error());
    if (auto r = (*d)->KillSwitchAfterLaunch(root); !r)
      std::printf("initialize killswitch: %s\n", r.error().Text().c_str());
    if (auto r = (*d)->AppVersionAfterLaunch(root); !r)
      logger->Error(base::Wrap(r.error(), "initialize app versioning"));
    ListenForOSSignals(logger, signals, {cancel_root});
    auto network_done = (*d)->ListenNetworkEvents(root, *events, logger->WithField("component", "network_listener"));
    events->Emit(event::kApplicationStarted);

    root.Wait();

    std::thread([] {
      std::this_thread::sleep_for(kWatchdog);
      std::_Exit(1);
    }).detach();
    {
      // The connection goes down, and the kill switch takes the disconnected state, while the
      // store they read is still open.
      auto [teardown, cancel_teardown] = base::WithTimeout(base::Background(), kTeardownTimeout);
      (*d)->AwaitDisconnected(teardown);
      cancel_teardown();
    }
    // The process ends through _Exit, which runs no destructor: passwords and keys still held in
    // locked memory are wiped and their pages unlocked here.
    base::PurgeSecureBuffers();
    auto [shutdown, cancel] = base::WithTimeout(base::Background(), kShutdownTimeout);
    cancel_shutdown = cancel;
    if (auto r = (*d)->KillSwitchBeforeExit(shutdown); !r) std::printf("killswitch: %s\n", r.error().Text().c_str());
    if (auto r = blackhole.BeforeExit(); !r) std::printf("ipv6 blackhole: %s\n", r.error().Text().c_str());
    (*d)->Close();
    network_done.Recv();
  });
  if (cancel_shutdown) (*cancel_shutdown)();
  base::IgnoreError((*reporter)->Close(), "the daemon is exiting either way");
  cancel_root();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Services whose tasks last until the process exits are never destroyed: leave without
  // running their destructors.
  Exit(Run(argc, argv));
}
