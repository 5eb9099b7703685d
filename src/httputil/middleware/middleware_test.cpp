#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "base/context.h"
#include "httputil/middleware/pin.h"
#include "httputil/middleware/ratelimit.h"
#include "httputil/middleware/resolver.h"
#include "httputil/middleware/transport.h"
#include "testing/fakebackend/fakebackend.h"
#include "testing/fakedns/server.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/logcapture/capture.h"

namespace httputil::middleware {
namespace {

using namespace std::chrono_literals;
namespace fb = testing::fakebackend;
namespace fakedns = testing::fakedns;

std::unique_ptr<fakedns::Server> StartDNS() {
  auto s = fakedns::Server::Start(base::IPAddrPort(base::IPAddr::From4(127, 0, 0, 1), 0));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// Counts what reaches it and answers with a fixed status.
class CountingTransport final : public RoundTripper {
 public:
  explicit CountingTransport(int status = 200) : status_(status) {}
  base::Result<Response> RoundTrip(const Request&) override {
    ++count;
    Response r;
    r.status = status_.load();
    return r;
  }
  std::atomic<int> count{0};
  std::atomic<int> status_;
};

Request Get(base::Context ctx = base::Background(), std::string url = "https://backend.test/v1/x") {
  Request r;
  r.ctx = std::move(ctx);
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

// A random source that always yields zero bytes, so every drawn back-off is its minimum.
util::RandomReader Zeros() {
  return [](std::span<uint8_t> b) -> base::Result<void> {
    std::fill(b.begin(), b.end(), 0);
    return {};
  };
}

std::shared_ptr<Transport> TrustingTransport(const fb::Backend& server) {
  auto t = std::make_shared<Transport>();
  t->CAFile = server.CAFile();
  return t;
}

TEST(RateLimiter, ThirteenthRequestOfABurstWaitsForTheNextToken) {
  fakeclock::FakeClock clock;
  auto bucket = std::make_shared<TokenBucket>(kSharedRate, kSharedBurst, clock);
  auto inner = std::make_shared<CountingTransport>();
  auto limiter = NewRateLimiter(bucket, inner, logging::Nop(), clock, Zeros());

  for (int i = 0; i < 12; ++i) ASSERT_TRUE(limiter->RoundTrip(Get()));
  EXPECT_EQ(inner->count, 12);

  auto thirteenth = std::async(std::launch::async, [&] { return limiter->RoundTrip(Get()); });
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_EQ(inner->count, 12) << "the thirteenth request went out without a token";
  clock.Advance(5s);
  EXPECT_EQ(inner->count, 12);
  clock.Advance(1s);
  ASSERT_TRUE(thirteenth.get());
  EXPECT_EQ(inner->count, 13);
}

TEST(RateLimiter, WaitEndsWithTheContext) {
  fakeclock::FakeClock clock;
  auto bucket = std::make_shared<TokenBucket>(kSharedRate, 1, clock);
  auto inner = std::make_shared<CountingTransport>();
  auto limiter = NewRateLimiter(bucket, inner, logging::Nop(), clock, Zeros());
  ASSERT_TRUE(limiter->RoundTrip(Get()));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return limiter->RoundTrip(Get(c)); });
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_TRUE(NotSentForTheRateLimit(r.error())) << "the request was held back, not sent";
  EXPECT_EQ(inner->count, 1);

  // A request that went out and failed is no such case.
  class Failing final : public RoundTripper {
   public:
    base::Result<Response> RoundTrip(const Request&) override {
      return base::Fail(base::NewError("connection refused"));
    }
  };
  auto unlimited = NewRateLimiter(std::make_shared<TokenBucket>(TokenBucket::kInf, 1, clock),
                                  std::make_shared<Failing>(), logging::Nop(), clock, Zeros());
  auto sent = unlimited->RoundTrip(Get());
  ASSERT_FALSE(sent);
  EXPECT_FALSE(NotSentForTheRateLimit(sent.error()));
}

TEST(RateLimiter, TooManyRequestsSlowsTheBucketUntilRestored) {
  fakeclock::FakeClock clock;
  testing::logcapture::Capture logs;
  auto bucket = std::make_shared<TokenBucket>(kSharedRate, kSharedBurst, clock);
  auto inner = std::make_shared<CountingTransport>(429);
  auto limiter = NewRateLimiter(bucket, inner, logs.Logger(), clock, Zeros());

  auto r = limiter->RoundTrip(Get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429) << "the 429 itself reaches the caller";
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0],
            "ERRO[0000] too many requests                        component=rate_limiter timeout=10m0s\n");
  EXPECT_DOUBLE_EQ(bucket->Limit(), 1.0 / 600);

  // Tokens already in the bucket still pass at once.
  inner->status_ = 200;
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(limiter->RoundTrip(Get()));
  EXPECT_EQ(inner->count, 12);

  // The next token is ten minutes away: a request with 50 s left fails at once, unsent.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50s);
  auto late = limiter->RoundTrip(Get(ctx));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrWaitExceedsDeadline));
  EXPECT_EQ(late.error().Text(), "rate: Wait(n=1) would exceed context deadline");
  EXPECT_TRUE(NotSentForTheRateLimit(late.error()));
  EXPECT_EQ(inner->count, 12);
  cancel();

  clock.Advance(10min);
  EXPECT_DOUBLE_EQ(bucket->Limit(), kSharedRate);
}

TEST(RateLimiter, EachRestorationSetsTheOriginalRate) {
  fakeclock::FakeClock clock;
  auto bucket = std::make_shared<TokenBucket>(kSharedRate, kSharedBurst, clock);
  auto inner = std::make_shared<CountingTransport>(429);
  auto limiter = NewRateLimiter(bucket, inner, logging::Nop(), clock, Zeros());

  ASSERT_TRUE(limiter->Set429Timeout(15min, 15min + 1ns));
  ASSERT_TRUE(limiter->RoundTrip(Get()));
  clock.Advance(1min);
  ASSERT_TRUE(limiter->Set429Timeout(11min, 11min + 1ns));
  ASSERT_TRUE(limiter->RoundTrip(Get()));
  EXPECT_DOUBLE_EQ(bucket->Limit(), 1.0 / (11 * 60));

  clock.Advance(11min);  // 12 min after the first 429: the second one's restoration
  EXPECT_DOUBLE_EQ(bucket->Limit(), kSharedRate);
  clock.Advance(3min);  // 15 min after the first: set to the same value again
  EXPECT_DOUBLE_EQ(bucket->Limit(), kSharedRate);
}

// Remembers whom each request that went out was made for.
class CallerLog final : public RoundTripper {
 public:
  base::Result<Response> RoundTrip(const Request& req) override {
    std::lock_guard lk(mu);
    callers.push_back(CallerOf(req.ctx));
    sent.notify_all();
    Response r;
    r.status = 200;
    return r;
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return callers.size();
  }
  // True once n requests went out; false after 10 s.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return sent.wait_for(lk, 10s, [&] { return callers.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable sent;
  std::vector<Caller> callers;
};

TEST(RateLimiter, MembersLeaveTheReserveToTheDaemonAndRoot) {
  fakeclock::FakeClock clock;
  auto bucket = std::make_shared<TokenBucket>(kSharedRate, kSharedBurst, clock);
  auto inner = std::make_shared<CallerLog>();
  auto limiter = NewRateLimiter(bucket, inner, logging::Nop(), clock, Zeros());
  const base::Context member = WithCaller(base::Background(), Caller::Member(1000));
  // The member floods: another of its requests hangs at the backend all along.
  bucket->BeginRequest(Caller::Member(1000));

  // A member's burst ends at the reserve; its next request waits rather than take from it.
  for (int i = 0; i < kSharedBurst - bucket->Reserve(); ++i) ASSERT_TRUE(limiter->RoundTrip(Get(member)));
  auto waiting = std::async(std::launch::async, [&] { return limiter->RoundTrip(Get(member)); });
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_EQ(inner->Count(), 6u);

  // The daemon's own requests and root's go out at once, while the member waits. A request that
  // had to wait for the next token would fail at once: it is 6 s away, the deadline 5 s.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  for (const Caller& c :
       {Caller::Daemon(), Caller::Root(), Caller::Daemon(), Caller::Root(), Caller::Daemon(), Caller::ForUser(0)}) {
    auto r = limiter->RoundTrip(Get(WithCaller(ctx, c)));
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(inner->Count(), 12u);

  // The member's token comes once the bucket holds more than the reserve again: 7 tokens, 42 s.
  clock.Advance(41s);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(inner->Count(), 12u);
  clock.Advance(2s);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(waiting.get());
  EXPECT_EQ(inner->Count(), 13u);
  EXPECT_EQ(inner->callers.back(), Caller::Member(1000));
}

TEST(RateLimiter, AMembersSingleRequestTakesTheNextTokenLikeAnyOther) {
  // A member using the command-line client as intended: one request at a time. It neither waits
  // for the reserve to fill (seven tokens, 42 s, beyond any command's deadline) nor goes before a
  // request of the daemon's that is already waiting.
  fakeclock::FakeClock clock;
  auto bucket = std::make_shared<TokenBucket>(kSharedRate, kSharedBurst, clock);
  auto inner = std::make_shared<CallerLog>();
  auto limiter = NewRateLimiter(bucket, inner, logging::Nop(), clock, Zeros());
  const base::Context member = WithCaller(base::Background(), Caller::Member(1000));
  {
    // One after another, the whole burst: a reserve held back would fail the seventh at once.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
    const base::Context in_turn = WithCaller(ctx, Caller::Member(1000));
    for (int i = 0; i < kSharedBurst; ++i) ASSERT_TRUE(limiter->RoundTrip(Get(in_turn))) << "request " << i + 1;
  }
  EXPECT_EQ(inner->Count(), 12u);

  auto daemon = std::async(std::launch::async, [&] { return limiter->RoundTrip(Get(base::Background())); });
  ASSERT_TRUE(clock.BlockUntil(1));
  auto mine = std::async(std::launch::async, [&] { return limiter->RoundTrip(Get(member)); });
  ASSERT_TRUE(clock.BlockUntil(2));
  clock.Advance(6s + 1ms);
  ASSERT_TRUE(inner->WaitFor(13));
  ASSERT_TRUE(daemon.get());
  EXPECT_EQ(inner->callers.back(), Caller::Daemon());
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(6s + 1ms);
  ASSERT_TRUE(inner->WaitFor(14));
  ASSERT_TRUE(mine.get());
  EXPECT_EQ(inner->callers.back(), Caller::Member(1000));
}

TEST(RateLimiter, AMembersTokenBeyondItsDeadlineFailsAtOnce) {
  fakeclock::FakeClock clock;
  auto bucket = std::make_shared<TokenBucket>(kSharedRate, kSharedBurst, clock);
  auto inner = std::make_shared<CountingTransport>();
  auto limiter = NewRateLimiter(bucket, inner, logging::Nop(), clock, Zeros());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  const base::Context member = WithCaller(ctx, Caller::ForUser(std::nullopt));
  EXPECT_EQ(CallerOf(member), Caller::Member(-1)) << "unknown credentials count as a member";
  bucket->BeginRequest(Caller::Member(-1));  // flooding, as above

  for (int i = 0; i < kSharedBurst - bucket->Reserve(); ++i) ASSERT_TRUE(limiter->RoundTrip(Get(member)));
  auto late = limiter->RoundTrip(Get(member));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrWaitExceedsDeadline));
  EXPECT_EQ(late.error().Text(), "rate: Wait(n=1) would exceed context deadline");
  EXPECT_TRUE(NotSentForTheRateLimit(late.error()));
  EXPECT_EQ(inner->count, 6);
}

TEST(RateLimiter, AMemberWaitingLongerGoesBeforeAnotherMembersNextRequest) {
  // Waiters that woke together would take the tokens in any order: several rounds, so that a
  // bucket without turns cannot give the order below by chance.
  for (int round = 0; round < 4; ++round) {
    fakeclock::FakeClock clock;
    auto bucket = std::make_shared<TokenBucket>(kSharedRate, kSharedBurst, clock);
    auto inner = std::make_shared<CallerLog>();
    auto limiter = NewRateLimiter(bucket, inner, logging::Nop(), clock, Zeros());
    const base::Context flood = WithCaller(base::Background(), Caller::Member(1000));
    const base::Context other = WithCaller(base::Background(), Caller::Member(1001));
    // Both members flood (a request of each hangs at the backend), so both leave the reserve.
    bucket->BeginRequest(Caller::Member(1000));
    bucket->BeginRequest(Caller::Member(1001));
    const size_t burst = static_cast<size_t>(kSharedBurst - bucket->Reserve());
    for (size_t i = 0; i < burst; ++i) ASSERT_TRUE(limiter->RoundTrip(Get(flood)));

    std::vector<std::future<base::Result<Response>>> calls;
    for (const auto& c : {flood, flood, flood, other}) {
      calls.push_back(std::async(std::launch::async, [&, c] { return limiter->RoundTrip(Get(c)); }));
    }
    const size_t waiting = calls.size();
    ASSERT_TRUE(clock.BlockUntil(waiting));
    // One token every 6 s: a waiting request of the flooding member first (the lower uid, neither
    // served yet), then the other member's, then the flood's again.
    for (size_t served = 1; served <= waiting; ++served) {
      clock.Advance(6s + 1ms);
      ASSERT_TRUE(inner->WaitFor(burst + served));
      ASSERT_EQ(inner->Count(), burst + served);
      if (served < waiting) {
        ASSERT_TRUE(clock.BlockUntil(waiting - served));
      }
    }
    for (auto& c : calls) ASSERT_TRUE(c.get());
    std::vector<Caller> last(inner->callers.begin() + static_cast<ptrdiff_t>(burst), inner->callers.end());
    EXPECT_EQ(last, (std::vector<Caller>{Caller::Member(1000), Caller::Member(1001), Caller::Member(1000),
                                         Caller::Member(1000)}))
        << "round " << round;
  }
}

TEST(RateLimiter, Set429TimeoutNeedsMinBelowMax) {
  fakeclock::FakeClock clock;
  auto limiter = NewRateLimiter(std::make_shared<TokenBucket>(1, 1, clock), std::make_shared<CountingTransport>(),
                                logging::Nop(), clock);
  for (auto [min, max] : {std::pair{5min, 5min}, std::pair{6min, 5min}}) {
    auto r = limiter->Set429Timeout(min, max);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "rate limiter 429 timeout: min >= max");
  }
}

TEST(PeerVerifier, AcceptsOnlyTheExpectedKeyOfATrustedServer) {
  fb::Backend good;
  good.Reply("GET", "/ping", fb::Json(200, "{}"));
  fb::Backend untrusted(fb::Options{.untrusted_issuer = true});
  untrusted.Reply("GET", "/ping", fb::Json(200, "{}"));
  KeyDigest wrong = good.KeyDigest();
  wrong[0] ^= 1;

  struct Case {
    const char* name;
    fb::Backend* server;
    KeyDigest digest;
    bool ok;
    const base::Error* want;  // identity of the failure, when it is the pin's
  };
  Case cases[] = {
      {"matching key", &good, good.KeyDigest(), true, nullptr},
      {"other key", &good, wrong, false, &ErrUntrustedPeer},
      {"matching key, untrusted chain", &untrusted, untrusted.KeyDigest(), false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = NewPeerVerifier(TrustingTransport(*c.server), c.digest);
    Client client(std::make_shared<PeerVerifier>(transport));
    auto r = client.Do(Get(base::Background(), c.server->URL() + "/ping"));
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (c.ok) {
      EXPECT_EQ(r->status, 200);
      continue;
    }
    if (c.want != nullptr) {
      EXPECT_TRUE(base::Is(r.error(), *c.want));
      EXPECT_EQ(r.error().Text(), "Get \"" + c.server->URL() + "/ping\": dial tls: untrusted peer");
    } else {
      EXPECT_FALSE(base::Is(r.error(), ErrUntrustedPeer)) << "the chain check must refuse first";
      EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
    }
  }
  EXPECT_EQ(good.Requests().size(), 1u);
  EXPECT_TRUE(untrusted.Requests().empty());
}

TEST(PeerVerifier, RefusesAPeerWithoutCertificates) {
  EXPECT_EQ(VerifyConnection(KeyDigest{})(TLSState{}), ErrNoPeerCertificates);
  EXPECT_EQ(ErrNoPeerCertificates.Text(), "dial tls: no peer certificates");
}

TEST(PeerVerifier, HostNameIsCheckedBeforeTheKey) {
  fb::Backend server(fb::Options{.dns_names = {"other.test"}, .ip_addresses = {}});
  auto dns = StartDNS();
  dns->Set("backend.test", fakedns::Record{.a = {"127.0.0.1"}});
  auto t = TrustingTransport(server);
  t->Lookup = StaticDNSAt(dns->Addr());
  Client client(NewPeerVerifier(t, server.KeyDigest()));
  auto r = client.Do(Get(base::Background(), server.URLFor("backend.test") + "/ping"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Is(r.error(), ErrUntrustedPeer)) << r.error().Text();
}

TEST(StaticDNS, NamesAreResolvedByTheGivenServer) {
  fb::Backend server;
  server.Reply("GET", "/ping", fb::Json(200, R"({"ok":true})"));
  auto dns = StartDNS();
  dns->Set("backend.test", fakedns::Record{.a = {"127.0.0.1"}});
  auto t = TrustingTransport(server);
  t->Lookup = StaticDNSAt(dns->Addr());

  auto r = Client(t).Do(Get(base::Background(), server.URLFor("backend.test") + "/ping"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(dns->Queries(), (std::vector<fakedns::Query>{{.name = "backend.test", .type = 1}}));

  auto missing = Client(t).Do(Get(base::Background(), server.URLFor("nowhere.test") + "/ping"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("lookup nowhere.test on " + dns->Addr().String() + ": no such host"),
            std::string::npos)
      << missing.error().Text();
}

TEST(StaticDNS, DefaultServerIsPort53OfTheFirstFixedResolver) {
  // No server answers on the real address here; a cancelled context keeps the probe local.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = StaticDNS()(ctx, "backend.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "lookup backend.test on 1.1.1.1:53: context canceled");
}

TEST(SharedClient, PinnedRateLimitedExchange) {
  fb::Backend server;
  server.Reply("GET", "/ping", fb::Json(200, "{}"));
  fakeclock::FakeClock clock;
  auto shared = NewSharedClient(SharedClientOptions{
      .digest = server.KeyDigest(), .logger = logging::Nop(), .clock = &clock, .base = TrustingTransport(server)});
  EXPECT_EQ(shared.client->Timeout(), 50s);
  auto r = shared.client->Do(Get(base::Background(), server.URL() + "/ping"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_NEAR(shared.bucket->Tokens(), 11, 1e-9);
}

TEST(DefaultClient, HasTheSharedClientsLimits) {
  auto c = DefaultClient();
  EXPECT_EQ(c->Timeout(), kRequestTimeout);
  auto t = std::dynamic_pointer_cast<Transport>(c->Transport());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->TLSHandshakeTimeout, kTLSHandshakeTimeout);
  EXPECT_EQ(t->MaxBodySize, kDefaultMaxBodySize);
  EXPECT_NE(t, DefaultTransport()) << "the limits belong to a copy";
}

}  // namespace
}  // namespace httputil::middleware
