// The application core: the login cycle (wait for a login, build the logged-in context, run the
// after-login steps, listen until the session changes or the daemon closes) and the data-update
// loop (a pass at start, then about every minute and at once on a system user change).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "appsettings/appsettings.h"
#include "appversioning/appversioning.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "core/data/state.h"
#include "core/services.h"
#include "core/store.h"
#include "dsp/interface.h"
#include "event/event.h"
#include "killswitch/interface.h"
#include "log/logger.h"
#include "tarnwisp/interface.h"
#include "util/util.h"

namespace app {

// The outcome of a login cycle and of the unblock signal.
enum class Action { kNone = 0, kRestart = 1, kStop = 2 };

// What plug-ins see of the application.
struct Context {
  core::data::State& state;
};

// A plug-in run with each login cycle.
class Component {
 public:
  virtual ~Component() = default;
  // Starts the plug-in's work for the cycle; failures go to errs, tasks join wg.
  virtual void Run(const base::Context& ctx, Context& app, base::Channel<base::Error> errs, base::TaskGroup& wg) = 0;
  // May add values to the cycle's context.
  virtual base::Result<base::Context> Warmup(const base::Context& ctx, Context& app) = 0;
};

struct Options {
  core::RenewService& renew;
  appversioning::Interface& app_versioning;
  appsettings::Interface& settings_analytics;
  dsp::Interface& dsp;
  killswitch::Interface& kill_switch;
  tarnwisp::Interface& tarnwisp;
  logging::LoggerPtr logger;  // component "app"
  base::Duration cycle_retry = std::chrono::seconds(60);
  std::vector<std::shared_ptr<Component>> plugins;
  base::Clock& clock;
  util::RandomReader random = util::SystemRandom();
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Raises the close signal, waits up to 5 s for the login cycle to end, then closes the
  // subscriptions. Safe to call more than once.
  void Close();

 private:
  friend std::unique_ptr<App> Bootstrap(const base::Context&, core::data::State&, event::Interface&, core::Sessions&,
                                        core::AppSessions&, Options);
  App(core::data::State& state, event::Interface& events, core::Sessions& sessions, core::AppSessions& sessions_service,
      Options opts);

  void Run(base::Context root);
  std::pair<Action, base::Error> Cycle(const base::Context& root);
  base::Channel<Action> SignalUnblock(const base::Context& ctx, base::Duration delay);
  void Loop(base::Context root);
  void LoopIteration(const base::Context& root);
  bool WaitForLogin(const base::Context& root);

  Context app_ctx_;
  event::Interface& events_;
  core::Sessions& sessions_;
  core::AppSessions& sessions_service_;
  Options o_;
  event::SubscriptionPtr session_updated_;
  // A forced logout emits only "user_logged_out": it must end the listening cycle too, so that
  // the next login runs the after-login steps again.
  event::SubscriptionPtr logged_out_;
  base::Channel<std::monostate> close_sig_;
  base::Channel<std::monostate> done_sig_;
  std::atomic<bool> closed_{false};
  base::CancelFunc stop_;  // ends the core's own child of the root context
  base::TaskGroup tasks_;
};

// Subscribes to the session events and starts the login cycle, which starts the data-update
// loop; both run with ctx. The services in opts must outlive the App.
std::unique_ptr<App> Bootstrap(const base::Context& ctx, core::data::State& state, event::Interface& events,
                               core::Sessions& sessions, core::AppSessions& sessions_service, Options opts);

// Clamps the stored expiry times to at most two hours from now, so that data cached by a build
// that trusted longer lifetimes is refreshed soon after start.
class ExpiresFix {
 public:
  base::Result<void> BeforeLaunch(const base::Context& ctx, const base::Clock& clock, core::Sessions& sessions,
                                  core::OrgSettingStore& org_settings, core::GatewayStore& gateways, core::TBStore& tb,
                                  core::DSP& dsp, core::AppVersionStore& app_versions);
};

}  // namespace app
