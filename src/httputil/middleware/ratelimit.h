// Spacing of backend requests: a token bucket shared by every request of the daemon, and the
// round tripper that waits for a token before each request and slows the bucket down for a long
// while after the backend answers 429.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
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

// A token bucket: tokens accrue at Limit per second up to Burst; each request takes one.
class TokenBucket {
 public:
  static constexpr double kInf = std::numeric_limits<double>::infinity();

  // Starts full.
  TokenBucket(double limit, int burst, base::Clock& clock = base::SystemClock());

  // Takes one token, waiting for it when none is free. Fails at once, taking nothing, when the
  // token would come after the context's deadline; fails with the context's error when the
  // context ends first.
  base::Result<void> Wait(const base::Context& ctx);

  // Tokens already in the bucket stay; new ones accrue at the new rate.
  void SetLimit(double limit);
  double Limit() const;
  int Burst() const { return burst_; }
  // Tokens available now.
  double Tokens() const;

 private:
  double Advance(base::Time now) const;

  mutable std::mutex mu_;
  double limit_;
  const int burst_;
  double tokens_;
  base::Time last_;
  base::Clock& clock_;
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
