// The HTTPS transport over libcurl. Each exchange opens its own connection and closes it, so no
// connection state (not even a TLS session to resume) outlives a request, and the peer check runs
// on every connection. Only http and https are spoken. Memory that libcurl frees is wiped first,
// so a request body (a password) or an answer (tokens) does not linger in the freed heap. Host names are looked up by the injected lookup function
// and handed to curl, so curl never consults the host's resolver; the TLS peer is checked by the
// usual chain and host-name verification and then by an optional connection check.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/time.h"
#include "httputil/http.h"

namespace httputil {

// What a connection check sees of a finished TLS handshake.
struct TLSState {
  std::string server_name;
  // DER certificates the peer presented, leaf first.
  std::vector<std::string> peer_certificates;
};

// Returns the absent error to accept the peer.
using VerifyConnectionFunc = std::function<base::Error(const TLSState&)>;

// An answer whose body (after any gzip decoding) would pass the transport's MaxBodySize.
extern const base::Error ErrBodyTooLarge;  // "response body too large"

// Far above any answer of the backend, low enough that a hostile server cannot exhaust memory.
inline constexpr size_t kDefaultMaxBodySize = size_t{8} << 20;

// Addresses of a host name, in the order to try them.
using LookupFunc = std::function<base::Result<std::vector<base::IPAddr>>(const base::Context&, std::string_view host)>;

// Initialises libcurl for the process, once, with the allocator that wipes what it frees, and
// reports whether libcurl allocates through it. libcurl takes an allocator only from its very
// first initialisation (an implicit one by curl_easy_init included), so a program calls this
// before anything else may touch libcurl; false means something did.
[[nodiscard]] bool GlobalInit();

class Transport final : public RoundTripper {
 public:
  // Empty: curl resolves on its own (only tests of this package use that).
  LookupFunc Lookup;
  // Limit on connecting and the TLS handshake; zero for none (the request's deadline bounds it).
  base::Duration TLSHandshakeTimeout{0};
  // Run after the chain and host-name checks passed; its error fails the handshake.
  VerifyConnectionFunc VerifyConnection;
  // Trusted roots in a PEM file; empty for the system's.
  std::string CAFile;
  // The most bytes of a response body kept, counted after decoding; a longer answer fails with
  // ErrBodyTooLarge.
  size_t MaxBodySize = kDefaultMaxBodySize;

  // A copy with the same settings; changing the copy leaves this one alone.
  std::shared_ptr<Transport> Clone() const { return std::make_shared<Transport>(*this); }

  base::Result<Response> RoundTrip(const Request& req) override;
};

}  // namespace httputil
