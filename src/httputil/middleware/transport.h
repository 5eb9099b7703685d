// The process's default transport (its lookups go to the fixed resolver) and the assembly of the
// one shared backend client: fresh connection per request, certificate pin, token bucket, and a
// time limit on every exchange.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/time.h"
#include "httputil/http.h"
#include "httputil/middleware/pin.h"
#include "httputil/middleware/ratelimit.h"
#include "httputil/transport.h"
#include "log/logger.h"

namespace httputil::middleware {

inline constexpr double kSharedRate = 1.0 / 6;  // one token every 6 s
inline constexpr int kSharedBurst = 12;
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(50);
inline constexpr base::Duration kTLSHandshakeTimeout = std::chrono::seconds(10);

// Made on first use with the fixed-resolver lookup; every client built on it or on a copy of it
// resolves backend names through the fixed resolver.
std::shared_ptr<Transport> DefaultTransport();
// The client for constructors given no client: over a copy of the default transport with the
// shared client's limits (handshake and whole-request time limits, body size), without the pin
// and the token bucket.
ClientPtr DefaultClient();

struct SharedClientOptions {
  KeyDigest digest{};
  logging::LoggerPtr logger;
  base::Clock* clock = &base::SystemClock();
  // The transport to copy; the default transport when empty (tests give one with their own
  // authority file and resolver).
  std::shared_ptr<Transport> base;
  // Tokens per second of the bucket (its burst stays kSharedBurst).
  double rate = kSharedRate;
};

struct SharedClient {
  ClientPtr client;
  std::shared_ptr<TokenBucket> bucket;
  std::shared_ptr<RateLimiter> limiter;
};

// Each request first waits for a token, then opens a fresh connection, then passes the pin.
SharedClient NewSharedClient(const SharedClientOptions& opts);

}  // namespace httputil::middleware
