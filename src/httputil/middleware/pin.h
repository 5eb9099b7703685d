// The certificate pin: after the usual chain and host-name checks, a backend server is accepted
// only when its public key has the digest the daemon was built with.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "httputil/http.h"
#include "httputil/transport.h"

namespace httputil::middleware {

// SHA3-512 of a certificate's DER-encoded SubjectPublicKeyInfo.
using KeyDigest = std::array<uint8_t, 64>;

extern const base::Error ErrNoPeerCertificates;  // "dial tls: no peer certificates"
extern const base::Error ErrUntrustedPeer;       // "dial tls: untrusted peer"

// The digest of the public key of a DER certificate.
base::Result<KeyDigest> PublicKeyDigest(std::string_view der_certificate);

// The connection check: the leaf certificate's key digest must equal expected.
VerifyConnectionFunc VerifyConnection(const KeyDigest& expected);

// Installs the check on transport (a copy of the default transport when none is given) and
// returns that transport.
std::shared_ptr<Transport> NewPeerVerifier(std::shared_ptr<Transport> transport, const KeyDigest& expected);

// Forwards every request unchanged to a transport that carries the check.
class PeerVerifier final : public RoundTripper {
 public:
  explicit PeerVerifier(std::shared_ptr<RoundTripper> transport) : transport_(std::move(transport)) {}
  base::Result<Response> RoundTrip(const Request& req) override { return transport_->RoundTrip(req); }

 private:
  std::shared_ptr<RoundTripper> transport_;
};

}  // namespace httputil::middleware
