/*
 * Paces outgoing requests with a token bucket whose waiting rule depends on the caller carried in
 * the request's context. RoundTrip registers the request, waits for a token, sends, and on a 429
 * lowers the bucket's rate until a timer restores it. The daemon and root book a token at once,
 * even a future one, and sleep until it is due; members book nothing while they sleep and look
 * again on waking. The bucket's counts and both member maps are guarded by its mutex, which is
 * released before any sleep.
 */
#include "httputil/middleware/ratelimit.h"

#include <algorithm>
#include <cmath>

#include "base/scope_guard.h"
#include "base/timetext.h"
#include "httputil/middleware/transport.h"

namespace httputil::middleware {

const base::Error ErrWaitExceedsDeadline = base::NewError("rate: Wait(n=1) would exceed context deadline");

bool NotSentForTheRateLimit(const base::Error& err) { return base::As<NotSentError>(err) != nullptr; }

namespace {
const base::Error kTooManyRequests = base::NewError("too many requests");

enum class CallerKey { kCaller };

// Above 1e9 seconds the result becomes Duration::max(), which the wait functions treat as "no
// token will come"; below that, the nanosecond count stays under 1e18 and fits an int64_t.
base::Duration DurationFromTokens(double tokens, double limit) {
  double seconds = tokens / limit;
  if (!std::isfinite(seconds) || seconds > 1e9) return base::Duration::max();
  return base::Duration(static_cast<int64_t>(seconds * 1e9));
}

// Rounded up to a whole nanosecond, and at least one: a wait for a fraction of a token that
// rounded down to nothing would only look again at the same count.
base::Duration WaitForTokens(double tokens, double limit) {
  if (limit <= 0) return base::Duration::max();
  double seconds = tokens / limit;
  if (!std::isfinite(seconds) || seconds > 1e9) return base::Duration::max();
  return base::Duration(std::max<int64_t>(1, static_cast<int64_t>(std::ceil(seconds * 1e9))));
}
// Whether a member whose last token came at a (never: absent) goes before one whose came at b;
// equal times go by uid, so two members never wait for each other.
bool GoesFirst(const std::optional<base::Time>& a, int64_t a_user, const std::optional<base::Time>& b, int64_t b_user) {
  // An absent time sorts first: -1 when only a is absent, 1 when only b is. With both absent, uid
  // 1000 goes before uid 1001.
  int order = !a ? (b ? -1 : 0) : (!b ? 1 : a->Compare(*b));
  return order != 0 ? order < 0 : a_user < b_user;
}
}  // namespace

Caller Caller::ForUser(std::optional<int64_t> uid) {
  // Callers without credentials all share the key -1, so they are queued and counted as one
  // member.
  if (!uid) return Member(-1);
  return *uid == 0 ? Root() : Member(*uid);
}

base::Context WithCaller(const base::Context& ctx, Caller caller) {
  return base::WithValue(ctx, CallerKey::kCaller, caller);
}

Caller CallerOf(const base::Context& ctx) { return ctx.Value<Caller>(CallerKey::kCaller).value_or(Caller::Daemon()); }

TokenBucket::TokenBucket(double limit, int burst, base::Clock& clock)
    : limit_(limit), burst_(burst), tokens_(burst), last_(clock.Now()), clock_(clock) {}

double TokenBucket::Advance(base::Time now) const {
  // If the clock reads earlier than last_, elapsed becomes zero, so a step backwards never takes
  // tokens away.
  base::Time last = now.Before(last_) ? now : last_;
  double elapsed = std::chrono::duration<double>(now.Sub(last)).count();
  double tokens = tokens_ + elapsed * limit_;
  // The infinite limit is tested by itself because zero elapsed time times infinity is NaN, and
  // NaN > burst_ is false.
  if (limit_ == kInf || tokens > burst_) tokens = burst_;
  return tokens;
}

double TokenBucket::Limit() const {
  std::lock_guard lk(mu_);
  return limit_;
}

double TokenBucket::Tokens() const {
  std::lock_guard lk(mu_);
  return Advance(clock_.Now());
}

void TokenBucket::SetLimit(double limit) {
  std::lock_guard lk(mu_);
  base::Time now = clock_.Now();
  // Time already passed is credited at the old rate before limit_ changes; otherwise the next
  // Advance would price that stretch at the new rate.
  tokens_ = Advance(now);
  last_ = now;
  limit_ = limit;
}

base::Result<void> TokenBucket::Wait(const base::Context& ctx, const Caller& caller) {
  if (caller.kind == Caller::Kind::kMember) return WaitAsMember(ctx, caller.user);
  return WaitFirst(ctx);
}

// Books the token first and sleeps afterwards, letting tokens_ go negative as a queue. With limit
// 2 and 0.5 tokens, the first caller leaves -0.5 and sleeps 0.25 s; a second at the same moment
// leaves -1.5 and sleeps 0.75 s.
base::Result<void> TokenBucket::WaitFirst(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  base::Duration max_wait = base::Duration::max();
  if (auto deadline = ctx.Deadline()) max_wait = *deadline - std::chrono::steady_clock::now();

  base::Duration wait{0};
  {
    std::lock_guard lk(mu_);
    if (limit_ == kInf) return {};
    base::Time now = clock_.Now();
    double tokens = Advance(now) - 1;
    if (tokens < 0) wait = limit_ > 0 ? DurationFromTokens(-tokens, limit_) : base::Duration::max();
    // This check comes before tokens_ is written, so a refused request leaves the bucket as it
    // was. A deadline already past makes max_wait negative, which refuses even a zero wait.
    if (wait > max_wait) return base::Fail(ErrWaitExceedsDeadline);
    tokens_ = tokens;
    last_ = now;
  }
  if (wait <= base::Duration{0}) return {};
  // With no token ever due, only the context can end the wait, and that counts as not having
  // slept.
  bool slept = wait == base::Duration::max() ? (ctx.Wait(), false) : clock_.Sleep(ctx, wait);
  if (!slept) {
    // The token was never used: give it back.
    std::lock_guard lk(mu_);
    // Tokens may have accrued up to the burst during the sleep, so the returned one is capped.
    tokens_ = std::min<double>(tokens_ + 1, burst_);
    return base::Fail(ctx.Err() ? ctx.Err() : base::ErrCanceled);
  }
  return {};
}

// Loops until enough tokens are present, taking none before that. Each pass recomputes the need,
// since other members, the daemon or SetLimit may have changed the bucket during the sleep.
base::Result<void> TokenBucket::WaitAsMember(const base::Context& ctx, int64_t user) {
  {
    std::lock_guard lk(mu_);
    ++waiting_[user].count;
  }
  // Runs on every way out. The loop's lock sits in an inner block, so it is released before this
  // guard locks the same non-recursive mutex. Erasing the entry at zero also forgets last_grant,
  // so the member next returns as one that never had a token.
  base::ScopeGuard leave([&] {
    std::lock_guard lk(mu_);
    auto it = waiting_.find(user);
    if (--it->second.count == 0) waiting_.erase(it);
  });
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    base::Duration max_wait = base::Duration::max();
    if (auto deadline = ctx.Deadline()) max_wait = *deadline - std::chrono::steady_clock::now();
    base::Duration wait{0};
    {
      std::lock_guard lk(mu_);
      // The reference stays valid because this request's own count keeps the entry in the map.
      Waiting& mine = waiting_[user];
      base::Time now = clock_.Now();
      if (limit_ == kInf) {
        mine.last_grant = now;
        return {};
      }
      // Members that waited longer since their last token go first: each of them leaves one
      // more token for the others.
      int ahead = 0;
      for (const auto& [other, w] : waiting_) {
        if (other == user) continue;
        ahead += GoesFirst(w.last_grant, other, mine.last_grant, user) ? 1 : 0;
      }
      // A member's only request does not threaten the reserve; a second one at once does.
      auto flood = under_way_.find(user);
      // Both counts include this request itself, so 1 means no other. A missing under_way_ entry
      // is accepted for a Wait made without BeginRequest.
      const bool alone = mine.count <= 1 && (flood == under_way_.end() || flood->second <= 1);
      // With burst 10 the reserve is 5: a flooding member with one other ahead needs 5 + 1 + 1 = 7
      // tokens, a lone one 2. At 4 tokens and limit 2, the flooding one sleeps 1.5 s and looks
      // again.
      double need = (alone ? 0 : Reserve()) + 1 + ahead;
      double tokens = Advance(now);
      if (tokens >= need) {
        tokens_ = tokens - 1;
        last_ = now;
        mine.last_grant = now;
        return {};
      }
      wait = WaitForTokens(need - tokens, limit_);
    }
    if (wait > max_wait) return base::Fail(ErrWaitExceedsDeadline);
    bool slept = wait == base::Duration::max() ? (ctx.Wait(), false) : clock_.Sleep(ctx, wait);
    if (!slept) return base::Fail(ctx.Err() ? ctx.Err() : base::ErrCanceled);
  }
}

void TokenBucket::BeginRequest(const Caller& caller) {
  if (caller.kind != Caller::Kind::kMember) return;
  std::lock_guard lk(mu_);
  ++under_way_[caller.user];
}

void TokenBucket::EndRequest(const Caller& caller) {
  if (caller.kind != Caller::Kind::kMember) return;
  std::lock_guard lk(mu_);
  auto it = under_way_.find(caller.user);
  // Idle members are dropped so the map does not grow with each uid seen; an unmatched call does
  // nothing.
  if (it != under_way_.end() && --it->second <= 0) under_way_.erase(it);
}

// orig_limit_ is read once here, so a second 429 during a slowdown still restores the starting
// rate and not the lowered one. It reads through limiter_, which is declared earlier and so
// already initialised; the parameter has been moved from by then.
RateLimiter::RateLimiter(std::shared_ptr<TokenBucket> limiter, std::shared_ptr<RoundTripper> transport,
                         logging::LoggerPtr logger, base::Clock& clock, util::RandomReader rnd)
    : limiter_(std::move(limiter)),
      transport_(transport ? std::move(transport) : DefaultTransport()),
      logger_(logger->WithField("component", "rate_limiter")),
      orig_limit_(limiter_->Limit()),
      clock_(clock),
      rnd_(std::move(rnd)) {}

RateLimiter::~RateLimiter() {
  std::lock_guard lk(mu_);
  for (auto& r : restorations_) r.timer->Stop();
}

base::Result<void> RateLimiter::Set429Timeout(base::Duration min, base::Duration max) {
  if (min >= max) return base::Fail(base::NewError("rate limiter 429 timeout: min >= max"));
  min429_timeout_ = min;
  max429_timeout_ = max;
  return {};
}

base::Result<Response> RateLimiter::RoundTrip(const Request& req) {
  const Caller caller = CallerOf(req.ctx);
  limiter_->BeginRequest(caller);
  // Ends the registration on every return, so the request counts as under way through both the
  // wait and the transport call.
  base::ScopeGuard under_way([&] { limiter_->EndRequest(caller); });
  if (auto w = limiter_->Wait(req.ctx, caller); !w) return base::Fail(base::Make<NotSentError>(w.error()));
  auto resp = transport_->RoundTrip(req);
  if (!resp) return resp;
  if (resp->status == 429) {
    base::Duration t = util::AddRandDur(min429_timeout_, (max429_timeout_ - min429_timeout_).count(), *logger_, rnd_);
    logger_->WithField("timeout", base::FormatDuration(t))->Error(kTooManyRequests);
    // One token per timeout: 600 s gives a limit of 1/600 per second.
    limiter_->SetLimit(t > base::Duration{0} ? 1.0 / std::chrono::duration<double>(t).count() : TokenBucket::kInf);
    auto limiter = limiter_;
    double orig = orig_limit_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The callback holds the bucket and the flag by shared pointer and never touches this object.
    // It only sets the flag; the list entry is removed under mu_ by a later 429.
    auto timer = clock_.AfterFunc(t, [limiter, orig, done] {
      limiter->SetLimit(orig);
      done->store(true);
    });
    std::lock_guard lk(mu_);
    std::erase_if(restorations_, [](const Restoration& r) { return r.done->load(); });
    restorations_.push_back(Restoration{std::move(timer), std::move(done)});
  }
  return resp;
}

std::shared_ptr<RateLimiter> NewRateLimiter(std::shared_ptr<TokenBucket> limiter,
                                            std::shared_ptr<RoundTripper> transport, logging::LoggerPtr logger,
                                            base::Clock& clock, util::RandomReader rnd) {
  return std::make_shared<RateLimiter>(std::move(limiter), std::move(transport), std::move(logger), clock,
                                       std::move(rnd));
}

}  // namespace httputil::middleware
