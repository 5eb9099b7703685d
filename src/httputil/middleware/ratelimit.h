// Spacing of backend requests: a token bucket shared by every request of the daemon, and the
// round tripper that waits for a token before each request and slows the bucket down for a long
// while after the backend answers 429.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "httputil/http.h"
#include "log/logger.h"
#include "util/util.h"

namespace httputil::middleware {

// "rate: Wait(n=1) would exceed context deadline"
extern const base::Error ErrWaitExceedsDeadline;

// The failure of a request that never left because it found no token in time: its context ended
// while it waited, or the token would have come after its deadline. It reads as the wait's own
// error (the context's, or ErrWaitExceedsDeadline), which stays findable, and marks that the
// backend was never asked: a caller can tell the limit from a backend that did not answer.
class NotSentError final : public base::ErrorBase {
 public:
  explicit NotSentError(base::Error wait) : wait_(std::move(wait)) {}
  std::string Text() const override { return wait_.Text(); }
  std::vector<base::Error> Causes() const override { return {wait_}; }

 private:
  base::Error wait_;
};

// True when err is, or wraps, a request that the rate limit kept from being sent.
bool NotSentForTheRateLimit(const base::Error& err);

// Whom a backend request is made for. The daemon's own work and root's calls come first; the
// calls of other local users (the members of the socket's group) share what those leave, so no
// member can use up the budget that logouts, token posts and the data updates need.
struct Caller {
  enum class Kind { kDaemon, kRoot, kMember };
  Kind kind = Kind::kDaemon;
  // The member's uid (-1 when the caller's credentials could not be read).
  int64_t user = 0;

  static Caller Daemon() { return {}; }
  static Caller Root() { return {.kind = Kind::kRoot}; }
  static Caller Member(int64_t user) { return {.kind = Kind::kMember, .user = user}; }
  // What a call from this uid counts as; absent credentials count as an unknown member.
  static Caller ForUser(std::optional<int64_t> uid);

  bool operator==(const Caller&) const = default;
};

// The caller whose IPC call a context serves. The IPC server stamps each call's context once,
// where the socket's peer credentials are known; the backend clients between it and the rate
// limiter carry only the context, as they carry the call's session values. A context that was
// never stamped is the daemon's own work.
base::Context WithCaller(const base::Context& ctx, Caller caller);
Caller CallerOf(const base::Context& ctx);

// A token bucket: tokens accrue at Limit per second up to Burst; each request takes one.
//
// Requests of the daemon and of root take a token as soon as one is free, queueing on tokens not
// yet accrued. A member's request never queues on future tokens, so the daemon's and root's
// requests are never queued behind members'. A member's only request takes a token once one is
// there; a request of a member whose other requests are waiting or under way (a flood: the
// IPC server lets a member run many calls at once) leaves Reserve tokens in the bucket and takes
// one only when more than that are there, so the daemon and root still find up to Reserve tokens
// while a member floods, and a member's single command never waits on a reserve it does not
// threaten. Among members waiting at once, the one whose last token is the oldest goes first, so
// one member's flood leaves another member its share.
class TokenBucket {
 public:
  static constexpr double kInf = std::numeric_limits<double>::infinity();

  // Starts full.
  TokenBucket(double limit, int burst, base::Clock& clock = base::SystemClock());

  // Takes one token for the caller, waiting for it when none is free to them. Fails at once,
  // taking nothing, when the token would come after the context's deadline; fails with the
  // context's error when the context ends first.
  base::Result<void> Wait(const base::Context& ctx, const Caller& caller = Caller::Daemon());

  // Tokens already in the bucket stay; new ones accrue at the new rate.
  void SetLimit(double limit);
  double Limit() const;
  int Burst() const { return burst_; }
  // Tokens that members' requests leave to the daemon and root: half the burst.
  int Reserve() const { return burst_ / 2; }
  // Tokens available now.
  double Tokens() const;

  // A member's request under way, from before its Wait until its answer: while a member has more
  // than one, its requests leave the reserve alone. Nothing for the daemon's and root's.
  void BeginRequest(const Caller& caller);
  void EndRequest(const Caller& caller);

 private:
  double Advance(base::Time now) const;
  base::Result<void> WaitFirst(const base::Context& ctx);
  base::Result<void> WaitAsMember(const base::Context& ctx, int64_t user);

  // A member with requests waiting: how many, and when it last got a token.
  struct Waiting {
    int count = 0;
    std::optional<base::Time> last_grant;
  };

  mutable std::mutex mu_;
  double limit_;
  const int burst_;
  double tokens_;
  base::Time last_;
  base::Clock& clock_;
  // Only members that wait now: bounded by the calls the IPC server lets run.
  std::map<int64_t, Waiting> waiting_;
  // Members' requests under way (BeginRequest to EndRequest), by member.
  std::map<int64_t, int> under_way_;
};

class RateLimiter final : public RoundTripper {
 public:
  // No transport: the process's default transport.
  RateLimiter(std::shared_ptr<TokenBucket> limiter, std::shared_ptr<RoundTripper> transport, logging::LoggerPtr logger,
              base::Clock& clock = base::SystemClock(), util::RandomReader rnd = util::SystemRandom());
  ~RateLimiter() override;

  base::Result<Response> RoundTrip(const Request& req) override;

  // Fails with "rate limiter 429 timeout: min >= max" and changes nothing unless min < max.
  base::Result<void> Set429Timeout(base::Duration min, base::Duration max);

  double OrigLimit() const { return orig_limit_; }

 private:
  std::shared_ptr<TokenBucket> limiter_;
  std::shared_ptr<RoundTripper> transport_;
  logging::LoggerPtr logger_;
  double orig_limit_;
  base::Duration min429_timeout_ = std::chrono::minutes(10);
  base::Duration max429_timeout_ = std::chrono::minutes(20);
  base::Clock& clock_;
  util::RandomReader rnd_;
  // One pending restoration per 429; those that already ran are dropped at the next 429.
  struct Restoration {
    std::unique_ptr<base::Timer> timer;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Restoration> restorations_;
};

std::shared_ptr<RateLimiter> NewRateLimiter(std::shared_ptr<TokenBucket> limiter,
                                            std::shared_ptr<RoundTripper> transport, logging::LoggerPtr logger,
                                            base::Clock& clock = base::SystemClock(),
                                            util::RandomReader rnd = util::SystemRandom());

}  // namespace httputil::middleware
