#include "signal/signal.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace signals {

namespace {

constexpr int kHandled[] = {SIGINT, SIGTERM};

// Which handler's queue each signal goes to. The registry only points at queues: a handler that
// is gone leaves a queue nobody reads, which drops what it gets once full.
struct Registry {
  std::mutex mu;
  std::map<int, std::pair<const Handler*, base::Channel<int>>> routes;
};

Registry& Routes() {
  static Registry* r = new Registry();  // never destroyed: the signal thread outlives main
  return *r;
}

// The signal that wakes the signal thread to end it at exit; blocked with the handled ones.
int WakeSignal() { return SIGRTMIN + 3; }

std::atomic<bool> g_stopping{false};

void SignalThread(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (sig == WakeSignal()) {
      if (g_stopping.load()) return;
      continue;
    }
    std::optional<base::Channel<int>> queue;
    {
      std::lock_guard lk(Routes().mu);
      if (auto it = Routes().routes.find(sig); it != Routes().routes.end()) queue = it->second.second;
    }
    if (queue) {
      queue->TrySend(sig);  // a full queue drops the signal
      continue;
    }
    // Nobody handles it: the default action ends the process.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }
}

// Ends and joins the signal thread when the program's static objects go.
struct SignalThreadOwner {
  std::thread thread;
  ~SignalThreadOwner() {
    if (!thread.joinable()) return;
    g_stopping = true;
    ::pthread_kill(thread.native_handle(), WakeSignal());
    thread.join();
  }
};

}  // namespace

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kHandled) sigaddset(&set, s);
    sigaddset(&set, WakeSignal());
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    static SignalThreadOwner owner;
    owner.thread = std::thread(SignalThread, set);
  });
}

std::shared_ptr<Handler> Handle(const base::Context& ctx, std::function<void()> fn, std::vector<int> sigs) {
  if (!fn) {
    std::fputs("nil handlerFn\n", stderr);
    std::abort();
  }
  std::shared_ptr<Handler> h(new Handler(ctx, std::move(fn), std::move(sigs)));
  h->Restart();
  if (h->ctx_.Done()) {
    h->Unregister();
    h->close_done_();
    return h;
  }
  h->watcher_ = std::thread(&Handler::Watch, h.get());
  return h;
}

Handler::Handler(const base::Context& parent, std::function<void()> fn, std::vector<int> sigs)
    : sigs_(std::move(sigs)), fn_(std::move(fn)) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  std::tie(done_, close_done_) = base::WithCancel(base::Background());
}

Handler::~Handler() {
  Stop();
  if (watcher_.joinable()) watcher_.join();
}

void Handler::Restart() {
  std::lock_guard lk(Routes().mu);
  if (ctx_.Done()) return;
  for (int s : sigs_) Routes().routes.insert_or_assign(s, std::pair{this, sig_c_});
}

void Handler::Unregister() {
  std::lock_guard lk(Routes().mu);
  for (int s : sigs_) {
    auto it = Routes().routes.find(s);
    if (it != Routes().routes.end() && it->second.first == this) Routes().routes.erase(it);
  }
}

void Handler::Stop() {
  cancel_();
  Unregister();
}

void Handler::Watch() {
  base::Select sel;
  sel.OnDone(ctx_);
  const int got_signal = sel.OnRecv(sig_c_);
  if (sel.Wait() == got_signal) {
    cancel_();
    fn_();
  }
  Unregister();
  close_done_();
}

}  // namespace signals
