/*
 * Keeps two tasks going: one repeats login cycles, the other repeats data-update passes. Bootstrap
 * subscribes and starts Run, which starts Loop and then calls Cycle again and again; the Action
 * that Cycle returns decides whether the next one starts at once, after a wait in SignalUnblock,
 * or not at all. Both tasks read the login status from the shared state. Shutdown goes in steps:
 * close_sig_ asks the cycle to end, done_sig_ reports that it did, and stop_ then ends the loop.
 */
#include "app/app.h"

#include <typeinfo>

#include "core/errors.h"

namespace app {
namespace {

constexpr base::Duration kLoginPoll = std::chrono::seconds(1);
constexpr base::Duration kPopulateRetry = std::chrono::seconds(60);
constexpr base::Duration kCloseWait = std::chrono::seconds(5);
constexpr base::Duration kLoopPeriod = std::chrono::seconds(60);
constexpr base::Duration kPassDeadline = std::chrono::seconds(60);
constexpr int64_t kLoopJitterSeconds = 10;

}  // namespace

App::App(core::data::State& state, event::Interface& events, core::Sessions& sessions,
         core::AppSessions& sessions_service, Options opts)
    : app_ctx_{state}, events_(events), sessions_(sessions), sessions_service_(sessions_service), o_(std::move(opts)) {
  if (!o_.logger) o_.logger = logging::Nop();
}

App::~App() {
  Close();
  // The loop ends with the root context; a core dropped before it ends stops its tasks itself.
  stop_();
  // Each task holds a plain pointer to this App, so the members may go only after the last task
  // has returned.
  tasks_.Wait();
}

std::unique_ptr<App> Bootstrap(const base::Context& ctx, core::data::State& state, event::Interface& events,
                               core::Sessions& sessions, core::AppSessions& sessions_service, Options opts) {
  std::unique_ptr<App> a(new App(state, events, sessions, sessions_service, std::move(opts)));
  // Both subscriptions must be set before Run starts, since the cycle uses them without a null
  // check.
  a->session_updated_ = events.Subscribe(5, {event::kSessionUpdated});
  a->logged_out_ = events.Subscribe(5, {event::kUserLoggedOut});
  auto [root, stop] = base::WithCancel(ctx);
  a->stop_ = stop;
  a->tasks_.Start([app = a.get(), root] { app->Run(root); });
  return a;
}

void App::Close() {
  // Only the first caller does the work; a later one returns at once, even while the first still
  // waits.
  if (closed_.exchange(true)) return;
  close_sig_.Close();
  base::Select sel;
  sel.OnRecv(done_sig_);
  // A cycle asleep in the 60 s populate retry does not see the close signal, so this wait needs a
  // limit.
  sel.OnTimeout(o_.clock, kCloseWait);
  sel.Wait();
  session_updated_->Close();
  logged_out_->Close();
}

void App::Run(base::Context root) {
  auto l = o_.logger->WithField("procedure", "run");
  tasks_.Start([this, root] { Loop(root); });
  for (;;) {
    auto [action, err] = Cycle(root);
    base::Duration delay{0};
    if (err) {
      if (base::Is(err, core::ErrNoAuthToken)) {
        l->Info(logging::kInfo, "user is unauthorized");
      } else {
        l->Error(base::Wrap(err, "cycle"));
      }
      delay = o_.cycle_retry;
    }
    if (action == Action::kStop) break;
    if (action == Action::kRestart) continue;
    // Cycle returns kNone only with an error, so delay is set by now: the wait ends after
    // cycle_retry, or sooner on a close or a session update.
    auto [c, cancel] = base::WithCancel(root);
    auto v = SignalUnblock(c, delay).Recv(root);
    // Ends the sender that lost the race; a listener left behind would take the next session event
    // away from the cycle.
    cancel();
    if (!v || *v == Action::kStop) break;
  }
  done_sig_.Close();
}

// Races a listener for close and session events against a timer, both sending on one channel. The
// caller takes the first value and cancels ctx to end the other. A delay of zero starts no timer.
base::Channel<Action> App::SignalUnblock(const base::Context& ctx, base::Duration delay) {
  base::Channel<Action> out;
  tasks_.Start([this, ctx, out] {
    std::optional<Action> a;
    base::Select sel;
    sel.OnDone(ctx);
    sel.OnRecv(close_sig_, [&](auto) { a = Action::kStop; });
    sel.OnRecv(session_updated_->Chan(), [&](auto) { a = Action::kRestart; });
    sel.Wait();
    if (a) out.Send(ctx, *a);
  });
  if (delay > base::Duration{0}) {
    tasks_.Start([this, ctx, out, delay] {
      if (o_.clock.Sleep(ctx, delay)) out.Send(ctx, Action::kRestart);
    });
  }
  return out;
}

bool App::WaitForLogin(const base::Context& root) {
  if (app_ctx_.state.LoginStatus() == core::LoginStatus::kLoggedIn) return true;
  auto sub = events_.Subscribe(10, {event::kUserLogin});
  bool alive = true;
  // The status decides and the event only wakes the loop. Checking again after subscribing catches
  // a login that came between the first check and the subscription.
  while (alive && app_ctx_.state.LoginStatus() != core::LoginStatus::kLoggedIn) {
    base::Select sel;
    sel.OnRecv(sub->Chan());
    sel.OnTimeout(o_.clock, kLoginPoll);
    // The daemon's shut-down must not wait for a login that will not come.
    sel.OnDone(root, [&] { alive = false; });
    sel.Wait();
  }
  sub->Close();
  return alive;
}

std::pair<Action, base::Error> App::Cycle(const base::Context& root) {
  base::TaskGroup wg;
  auto [cycle_ctx, cancel] = base::WithCancel(root);
  auto l = o_.logger->WithField("procedure", "cycle");
  // The cancel must come before the wait: the plug-ins' context starts from cycle_ctx, and without
  // the cancel the wait could last as long as their tasks do.
  auto leave = [&](Action a, base::Error e = {}) {
    cancel();
    wg.Wait();
    return std::pair{a, e};
  };
  l->Info(logging::kDebug, "warming up");

  if (!WaitForLogin(root)) return leave(Action::kStop);

  base::Context ctx;
  for (;;) {
    auto populated = sessions_service_.PopulateContext(cycle_ctx);
    if (populated) {
      ctx = *populated;
      break;
    }
    l->Error(populated.error());
    if (!o_.clock.Sleep(root, kPopulateRetry)) return leave(Action::kStop);
  }

  // Each plug-in gets the context returned by the one before it, so their order counts. The first
  // failure ends the cycle before kUserLoggedIn is emitted or an after-login step runs.
  for (const auto& p : o_.plugins) {
    auto warmed = p->Warmup(ctx, app_ctx_);
    if (!warmed) {
      const auto& plugin = *p;
      return leave(Action::kNone, base::WrapWithText(warmed.error(), fmt::format("warmup {}: {}", typeid(plugin).name(),
                                                                                 warmed.error().Text())));
    }
    ctx = *warmed;
  }

  events_.Emit(event::kUserLoggedIn);
  if (auto r = o_.kill_switch.AfterSuccessfulLogin(ctx); !r) l->Error(r.error());
  if (auto r = o_.tarnwisp.AfterUserLoggedIn(ctx); !r) l->Error(r.error());
  o_.dsp.AfterLogin(ctx);

  l->Info(logging::kDebug, "launching plugins");
  // Room for one error per plug-in: with three plug-ins, three errors fit before the loop below
  // reads any.
  base::Channel<base::Error> errs(o_.plugins.size());
  for (const auto& p : o_.plugins) p->Run(ctx, app_ctx_, errs, wg);

  l->Info(logging::kDebug, "listening for signals");
  std::optional<Action> outcome;
  while (!outcome) {
    base::Select sel;
    sel.OnRecv(close_sig_, [&](auto) { outcome = Action::kStop; });
    sel.OnRecv(session_updated_->Chan(), [&](auto ev) {
      if (ev) outcome = Action::kRestart;
    });
    sel.OnRecv(logged_out_->Chan(), [&](auto ev) {
      // A logout that also updated the session has already restarted the cycle; an event left
      // from before the current login is stale.
      if (ev && app_ctx_.state.LoginStatus() != core::LoginStatus::kLoggedIn) outcome = Action::kRestart;
    });
    sel.OnRecv(errs, [&](std::optional<base::Error> e) {
      if (!e) return;
      if (base::Is(*e, core::ErrNoAuthToken) || base::Is(*e, core::ErrReloadState)) {
        outcome = Action::kRestart;
      } else {
        l->Error(*e);
      }
    });
    sel.OnDone(root, [&] { outcome = Action::kStop; });
    sel.Wait();
  }
  // With the user still logged in, as after a token renewal, queued events are kept and can start
  // one more cycle.
  if (*outcome == Action::kRestart && app_ctx_.state.LoginStatus() != core::LoginStatus::kLoggedIn) {
    // A dropped session queues "session_updated" and then "user_logged_out", and the wait above
    // takes whichever it picks first. Whatever is still queued belongs to the session just
    // dropped; left there, it would end the next cycle right after its login and run the
    // after-login steps twice. The next cycle builds its context from a fresh login anyway.
    while (session_updated_->Chan().TryRecv()) {}
    while (logged_out_->Chan().TryRecv()) {}
  }
  return leave(*outcome);
}

void App::Loop(base::Context root) {
  auto l = o_.logger->WithField("procedure", "loop");
  if (auto r = sessions_service_.AfterLaunch(root); !r) {
    // No session stored: the daemon starts logged out, as it should.
    if (base::Is(r.error(), core::ErrNoAuthToken)) {
      l->Info(logging::kInfo, base::Wrap(r.error(), "initialize").Text());
    } else {
      l->Error(base::Wrap(r.error(), "initialize"));
    }
  }
  // Subscribed before the first pass, so a user change during a pass is still queued when the wait
  // begins.
  auto sub = events_.Subscribe(10, {event::kSystemUserChange});
  for (;;) {
    const base::Time start = o_.clock.Now();
    LoopIteration(root);
    // The pass counts against the period: one of 20 s leaves 40 s before jitter, one of 70 s
    // leaves -10 s. A result of zero or less makes the select below return without blocking.
    const base::Duration wait =
        util::AddRandSeconds(kLoopPeriod - o_.clock.Since(start), kLoopJitterSeconds, *l, o_.random);
    bool stop = false;
    base::Select sel;
    sel.OnDone(root, [&] { stop = true; });
    sel.OnRecv(sub->Chan(), [&](auto) { l->Info(logging::kTrace, "system user change"); });
    if (wait > base::Duration{0}) sel.OnTimeout(o_.clock, wait);
    else sel.OnDefault();
    sel.Wait();
    if (stop) {
      l->Info(logging::kDebug, "exiting");
      break;
    }
  }
  sub->Close();
}

void App::LoopIteration(const base::Context& root) {
  auto l = o_.logger->WithField("procedure", "loop_iteration");
  auto [ctx, cancel] = base::WithTimeout(root, kPassDeadline);
  if (auto r = o_.kill_switch.StopTimedOutPortalVisits(ctx); !r) l->Error(r.error());
  if (auto r = o_.kill_switch.OnDataUpdate(ctx); !r) l->Error(r.error());
  if (app_ctx_.state.LoginStatus() == core::LoginStatus::kLoggedIn) {
    // If the session cannot be read, the logged-in steps are skipped, but the sessions service
    // below still gets its update.
    if (auto session = sessions_.GetSession(ctx); !session) {
      l->Error(session.error());
    } else {
      o_.renew.OnDataUpdate(ctx);
      o_.app_versioning.OnDataUpdate(ctx, *session);
      o_.dsp.OnDataUpdate(ctx);
      (void)o_.dsp.Evaluate(ctx, false);
      o_.settings_analytics.OnDataUpdate(ctx);
      if (auto r = o_.tarnwisp.OnDataUpdate(ctx); !r) l->Error(r.error());
    }
  }
  sessions_service_.OnDataUpdate(ctx);
  cancel();
}

}  // namespace app
