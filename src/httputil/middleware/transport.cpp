/*
 * Builds the process-wide transport that resolves through StaticDNS, a plain client made once over
 * a copy of it, and, on each call, a new client with rate limiter and verifier.
 */
#include "httputil/middleware/transport.h"

#include "httputil/middleware/resolver.h"

namespace httputil::middleware {

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> t = [] {
    auto tr = std::make_shared<Transport>();
    tr->Lookup = StaticDNS();
    return tr;
  }();
  return t;
}

ClientPtr DefaultClient() {
  static const ClientPtr c = [] {
    // Cloned first, so the timeout does not change the shared default transport.
    auto t = DefaultTransport()->Clone();
    t->TLSHandshakeTimeout = kTLSHandshakeTimeout;
    return std::make_shared<const Client>(t, kRequestTimeout);
  }();
  return c;
}

SharedClient NewSharedClient(const SharedClientOptions& opts) {
  auto copy = (opts.base ? opts.base : DefaultTransport())->Clone();
  copy->TLSHandshakeTimeout = kTLSHandshakeTimeout;
  auto verifier = std::make_shared<PeerVerifier>(NewPeerVerifier(copy, opts.digest));
  SharedClient out;
  // The clock is dereferenced here, so opts.clock must not be null.
  out.bucket = std::make_shared<TokenBucket>(opts.rate, kSharedBurst, *opts.clock);
  out.limiter = NewRateLimiter(out.bucket, verifier, opts.logger, *opts.clock);
  out.client = std::make_shared<const Client>(out.limiter, kRequestTimeout);
  return out;
}

}  // namespace httputil::middleware
