// A keyed group of shared calls: while a call for a key is in flight, later callers of that key
// join it and receive its result instead of starting another. The call runs on a task of its
// own, so a caller whose context ends stops waiting at once while the call goes on for the
// others. Every caller, on its way out, removes the key (if it still names the same call), so
// the next caller starts afresh rather than joining a finished or abandoned call.
#pragma once

#include <any>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/time.h"

namespace renew {

class SharedCalls {
 public:
  SharedCalls() = default;
  SharedCalls(const SharedCalls&) = delete;
  SharedCalls& operator=(const SharedCalls&) = delete;

  // The result of the key's call in flight, or of fn started as that call; the context's error
  // when ctx ends first. Callers of one key must use one T.
  template <typename T>
  base::Result<T> Do(const base::Context& ctx, const std::string& key, std::function<base::Result<T>()> fn) {
    // A context that has already ended when the caller comes ends before any call can finish:
    // the caller gets its error even when the call it starts is done by the time it looks.
    const bool ended_on_entry = ctx.Done();

    std::shared_ptr<Call> call;
    bool start = false;
    {
      std::lock_guard lk(sync_->mu);
      auto it = calls_.find(key);
      if (it == calls_.end()) {
        call = std::make_shared<Call>();
        calls_.emplace(key, call);
        start = true;
      } else {
        call = it->second;
      }
      ++call->waiting;
      sync_->cv.notify_all();
    }
    if (start) {
      tasks_.Start([this, call, fn = std::move(fn)] {
        base::Result<T> r = fn();
        std::lock_guard lk(sync_->mu);
        call->result = std::move(r);
        call->done = true;
        sync_->cv.notify_all();
      });
    }
    // Wakes the wait below when the caller gives up; may run at once when ctx already ended.
    // It holds the lock and signal itself: a cancelling thread may still be running it after
    // this caller has left and the group is gone.
    uint64_t hook = ctx.OnDone([sync = sync_] {
      std::lock_guard lk(sync->mu);
      sync->cv.notify_all();
    });
    base::Result<T> out = base::Fail(base::Error());
    {
      std::unique_lock lk(sync_->mu);
      sync_->cv.wait(lk, [&] { return call->done || ctx.Done(); });
      --call->waiting;
      if (call->done && !ended_on_entry) {
        out = std::any_cast<const base::Result<T>&>(call->result);
      } else {
        out = base::Fail(ctx.Err());
      }
      auto it = calls_.find(key);
      if (it != calls_.end() && it->second == call) calls_.erase(it);
    }
    ctx.RemoveOnDone(hook);
    return out;
  }

  // Callers now waiting on the key's call in flight.
  size_t Waiting(const std::string& key) const {
    std::lock_guard lk(sync_->mu);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->waiting;
  }

  // Waits until at least n callers wait on the key's call; false when that takes longer than
  // limit, so a test that goes wrong fails instead of hanging.
  bool BlockUntilWaiting(const std::string& key, size_t n, base::Duration limit) const {
    std::unique_lock lk(sync_->mu);
    return sync_->cv.wait_for(lk, limit, [&] {
      auto it = calls_.find(key);
      return it != calls_.end() && it->second->waiting >= n;
    });
  }

 private:
  struct Call {
    bool done = false;
    size_t waiting = 0;
    std::any result;  // base::Result<T> once done
  };

  struct Sync {
    std::mutex mu;
    std::condition_variable cv;  // a call ended, a caller came or a caller's context ended
  };
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::map<std::string, std::shared_ptr<Call>> calls_;
  base::TaskGroup tasks_;  // last: destroyed first, so running calls end before the rest goes
};

}  // namespace renew
