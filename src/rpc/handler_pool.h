// The threads the IPC server runs its handlers on. A handler may wait for a long time (a stream,
// a login waiting for the browser), so every call gets a thread of its own for as long as it
// runs, and the pool grows to the number of calls running at once; the server's per-user call
// cap bounds that. Starting a thread costs more than a short call, so a thread that finishes
// waits for the next call instead of ending:
//   - idle threads wait in a stack and a new call takes the one that went idle last, so in a
//     burst the same threads serve call after call, and those at the bottom stay unused once the
//     burst is over;
//   - up to idle_threads threads wait without end; a thread beyond them ends after waiting
//     linger with no call, so after a burst the pool shrinks back to the idle set.
// Lock order: mu_ only; no lock is held while a handler runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace rpc {

class HandlerPool {
 public:
  struct Options {
    size_t idle_threads = 16;
    std::chrono::milliseconds linger{2000};
    // The threads' name, as ps and /proc show it.
    const char* name = "ipc-call";
  };
  struct Stats {
    size_t live = 0;       // threads that have not ended
    size_t idle = 0;       // of them waiting for a call
    uint64_t started = 0;  // threads started so far
  };

  explicit HandlerPool(Options options);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool();  // Stop

  // Runs fn on the idle thread that went idle last, or on a new thread when none waits.
  void Run(std::function<void()> fn);
  // Waits for the functions running to return and joins every thread; Run must not be called
  // any more. Idempotent.
  void Stop();

  Stats GetStats() const;
  // Waits until at most n threads live, or bound has passed; false in the second case.
  bool WaitLiveAtMost(size_t n, std::chrono::milliseconds bound) const;

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable handed;
    std::function<void()> work;
    bool finished = false;
  };
  void Loop(Worker* self);
  // Moves the workers that have left Loop to out, to be joined without the lock; mu_ held.
  void TakeFinishedLocked(std::list<Worker>& out);

  const Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::list<Worker> workers_;
  std::vector<Worker*> idle_;  // the back went idle last
  size_t live_ = 0;
  uint64_t started_ = 0;
  bool stopping_ = false;
};

}  // namespace rpc
