/*
 * Makes key pairs with OpenSSL's X25519. GenerateKeyPair reads the private key from the given
 * random source, clamps it and multiplies the base point by it; failures come back as errors, and
 * the OpenSSL objects are freed by their owners on every path.
 */
#include "tarnwisp/tarnwisp_lowlevel/tarnwisp_lowlevel.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "base/base64.h"

namespace tarnwisp::tarnwisp_lowlevel {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Reports the oldest queued error and drops the rest, so that leftovers are not blamed on a later
// call in this thread.
base::Error OpenSSLError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("{}: {}", what, buf);
}

}  // namespace

KeyPair::~KeyPair() { OPENSSL_cleanse(Private.data(), Private.size()); }

std::string KeyPair::PrivateBase64() const { return base::Base64Encode(Private); }
std::string KeyPair::PublicBase64() const { return base::Base64Encode(Public); }

RandomSource SystemRandom() {
  return [](std::span<uint8_t> out) -> base::Result<size_t> {
    ssize_t n;
    do {
      // A signal may interrupt the call before it delivers anything, hence the repeat. A short
      // count is passed on as it is and left to the caller to judge.
      n = ::getrandom(out.data(), out.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(base::ErrnoError(errno, "getrandom"));
    return static_cast<size_t>(n);
  };
}

void curve25519ClampSecret(Key& secret) {
  secret[0] &= 248;
  // 0xff becomes 127 and 0x00 becomes 64, so the byte ends up between 64 and 127.
  secret[31] = static_cast<uint8_t>((secret[31] & 127) | 64);
}

base::Result<Key> X25519(const Key& scalar, const Key& u) {
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  if (!priv) return base::Fail(OpenSSLError("x25519 private key"));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()));
  if (!peer) return base::Fail(OpenSSLError("x25519 point"));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return base::Fail(OpenSSLError("x25519"));
  }
  Key out{};
  // Holds the buffer's size going in and the number of bytes written coming out.
  size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return base::Fail(OpenSSLError("x25519"));
  }
  return out;
}

base::Result<KeyPair> GenerateKeyPair(const RandomSource& rnd) {
  KeyPair pair;
  auto n = rnd(pair.Private);
  if (!n) return base::Fail(n.error());
  // The bytes not delivered would still be zero, giving a partly predictable key.
  if (*n < pair.Private.size()) return base::Fail(ErrShortRead);
  curve25519ClampSecret(pair.Private);
  // Byte 0 is 9 and the other 31 are zero, which is 9 in little-endian order.
  Key base_point{9};
  auto pub = X25519(pair.Private, base_point);
  if (!pub) return base::Fail(pub.error());
  pair.Public = *pub;
  return pair;
}

}  // namespace tarnwisp::tarnwisp_lowlevel
