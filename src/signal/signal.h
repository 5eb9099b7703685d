// CTRL-c and termination requests of the command-line client as values on queues.
//
// Install() blocks SIGINT and SIGTERM in the calling thread before any other thread exists, so
// every thread inherits the mask, and starts the one signal thread that takes them with
// sigwait. The signal thread hands each signal to the handler that last armed it; with no
// handler armed it restores the default action and raises the signal again, so the process
// ends as if nothing had caught it.
//
// A Handler handles at most one signal: on the first one its context ends, then its callback
// runs once on the handler's watcher thread. Arming takes the signals over from every earlier
// handler, and nothing re-arms an earlier one.
//
// The namespace is `signals` since `signal` clashes with the C library function.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

namespace signals {

// Blocks SIGINT and SIGTERM and starts the signal thread. Call first thing in main, before any
// thread is made; later calls do nothing.
void Install();

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  // Stops the handler and waits for its watcher (and a callback in progress).
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Ends on the first signal, on Stop, or when the caller's context ends.
  const base::Context& Ctx() const { return ctx_; }
  // Blocks until the watcher has ended (its callback, if a signal came, has returned).
  void WaitDone() const { done_.Wait(); }
  bool IsDone() const { return done_.Done(); }

  // Takes the signals over again, unless the handler's context has ended.
  void Restart();
  // Ends the handler's context and stops delivery; does not wait for the watcher.
  void Stop();

 private:
  friend std::shared_ptr<Handler> Handle(const base::Context&, std::function<void()>, std::vector<int>);
  Handler(const base::Context& parent, std::function<void()> fn, std::vector<int> sigs);
  void Unregister();
  void Watch();

  std::vector<int> sigs_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Channel<int> sig_c_{5};
  std::function<void()> fn_;
  base::Context done_;
  base::CancelFunc close_done_;
  std::thread watcher_;
};

// Arms a handler for sigs. A missing callback is a programming error and ends the program with
// "nil handlerFn".
std::shared_ptr<Handler> Handle(const base::Context& ctx, std::function<void()> fn, std::vector<int> sigs);

}  // namespace signals
