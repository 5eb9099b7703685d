// The threads the process's timers and short tasks run on: one timer thread with one queue, and
// a pool of workers that run what the timers fire and what task groups start.
//
// The timer thread only keeps the queue: a due timer's function goes to the pool, so a callback
// that blocks delays no other timer. The pool grows on demand: a task that finds no idle worker
// gets a new one (up to max_workers), because callers may block in their tasks the way they
// would in a thread of their own, and a fixed pool would let blocked tasks starve the rest.
// Workers beyond min_workers end after being idle for idle_timeout, so a burst leaves no threads
// behind. At max_workers tasks wait in order for the first worker to free up.
//
// Lock order: the timer queue's lock is never held while the pool's is taken, and no lock is
// held while a task or timer function runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/time.h"

namespace base {

class Runtime {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using TimerId = uint64_t;

  struct Options {
    int min_workers = 2;
    int max_workers = 512;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  };

  struct Stats {
    int workers = 0;       // live worker threads
    int idle = 0;          // of them waiting for a task
    int queued = 0;        // tasks no worker has taken yet
    uint64_t started = 0;  // worker threads started so far
    int timers = 0;        // pending timers
  };

  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // Shutdown

  // Runs fn on a worker. After Shutdown, fn runs on the caller's thread.
  void Post(std::move_only_function<void()> fn);

  // Posts fn once when has passed (or at the steady time at); an id for Cancel and Reset.
  TimerId AddTimer(Duration d, std::function<void()> fn);
  TimerId AddTimerAt(SteadyTime at, std::function<void()> fn);
  // Takes the timer off the queue; true when it had not fired yet.
  bool CancelTimer(TimerId id);
  // Re-arms id to post fn d from now (again, when it has fired); true when it was still pending.
  bool ResetTimer(TimerId id, Duration d, std::function<void()> fn);

  // Drops the pending timers, lets the workers finish what is queued and running, and joins
  // every thread. Idempotent.
  void Shutdown();

  Stats GetStats() const;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  void WorkerLoop(std::list<Worker>::iterator self);
  // Starts the timer thread unless it runs; timer_mu_ held.
  void StartTimerThreadLocked();
  void TimerLoop();
  void JoinFinishedLocked(std::list<Worker>& out);

  const Options options_;

  mutable std::mutex mu_;  // the pool
  std::condition_variable work_cv_;
  std::condition_variable drained_cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::list<Worker> workers_;
  int live_ = 0;
  int idle_ = 0;
  uint64_t started_ = 0;
  bool closed_ = false;

  mutable std::mutex timer_mu_;  // the timer queue
  std::condition_variable timer_cv_;
  struct Entry {
    std::function<void()> fn;
    std::multimap<SteadyTime, TimerId>::iterator at;
  };
  std::multimap<SteadyTime, TimerId> due_;
  std::map<TimerId, Entry> timers_;
  TimerId next_timer_ = 1;
  bool timer_stop_ = false;
  std::thread timer_thread_;
};

// The process's runtime, started on first use. It is never destroyed, so that static objects
// may use timers to the end; a program that wants its threads joined calls Shutdown last.
Runtime& DefaultRuntime();

}  // namespace base
