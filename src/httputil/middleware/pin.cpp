/*
 * Pins a TLS peer to one public key. PublicKeyDigest hashes the key inside a DER certificate,
 * VerifyConnection wraps the comparison in a callback, and NewPeerVerifier hangs that callback on
 * a transport.
 */
#include "httputil/middleware/pin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "httputil/middleware/transport.h"

namespace httputil::middleware {

const base::Error ErrNoPeerCertificates = base::NewError("dial tls: no peer certificates");
const base::Error ErrUntrustedPeer = base::NewError("dial tls: untrusted peer");

base::Result<KeyDigest> PublicKeyDigest(std::string_view der_certificate) {
  const auto* p = reinterpret_cast<const unsigned char*>(der_certificate.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der_certificate.size()));
  if (cert == nullptr) return base::Fail(base::NewError("x509: malformed certificate"));
  unsigned char* spki = nullptr;
  // Only the key is encoded, so a renewed certificate that keeps its key keeps its digest. OpenSSL
  // allocates the buffer because spki starts null.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
  X509_free(cert);
  if (n <= 0) return base::Fail(base::NewError("x509: malformed public key"));
  KeyDigest out{};
  unsigned int len = 0;
  int ok = EVP_Digest(spki, static_cast<size_t>(n), out.data(), &len, EVP_sha3_512(), nullptr);
  OPENSSL_free(spki);
  if (ok != 1 || len != out.size()) return base::Fail(base::NewError("sha3-512 failed"));
  return out;
}

VerifyConnectionFunc VerifyConnection(const KeyDigest& expected) {
  return [expected](const TLSState& state) -> base::Error {
    if (state.peer_certificates.empty()) return ErrNoPeerCertificates;
    auto digest = PublicKeyDigest(state.peer_certificates.front());
    // A leaf that cannot be parsed is refused with the same error as a wrong key.
    if (!digest || CRYPTO_memcmp(digest->data(), expected.data(), expected.size()) != 0) return ErrUntrustedPeer;
    return base::Error();
  };
}

std::shared_ptr<Transport> NewPeerVerifier(std::shared_ptr<Transport> transport, const KeyDigest& expected) {
  // Cloning keeps the check off the default transport itself; a transport passed in is changed in
  // place, replacing the VerifyConnection it had.
  if (!transport) transport = DefaultTransport()->Clone();
  transport->VerifyConnection = VerifyConnection(expected);
  return transport;
}

}  // namespace httputil::middleware
