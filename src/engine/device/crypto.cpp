#include "engine/device/crypto.h"

#include <errno.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

namespace engine::device {
namespace {

constexpr size_t kBlake2sBlockSize = 64;

// A failing primitive on valid input means a broken library; nothing sensible can continue.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "engine crypto: %s failed\n", what);
  std::abort();
}

struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2s_mac = nullptr;
  EVP_CIPHER* chacha = nullptr;

  Algorithms() {
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!blake2s || !blake2s_mac || !chacha) Fatal("fetching BLAKE2s and ChaCha20-Poly1305");
    if (sodium_init() < 0) Fatal("sodium_init");
  }
};

const Algorithms& Algs() {
  static const Algorithms* algs = new Algorithms();  // lives for the whole process
  return *algs;
}

// The contexts of one thread, made on first use and reused for every message.
struct ThreadContexts {
  EVP_MD_CTX* md = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;

  ThreadContexts() {
    const Algorithms& a = Algs();
    md = EVP_MD_CTX_new();
    mac = EVP_MAC_CTX_new(a.blake2s_mac);
    seal = EVP_CIPHER_CTX_new();
    open = EVP_CIPHER_CTX_new();
    if (!md || !mac || !seal || !open) Fatal("allocating contexts");
    if (EVP_EncryptInit_ex2(seal, a.chacha, nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(open, a.chacha, nullptr, nullptr, nullptr) != 1) {
      Fatal("ChaCha20-Poly1305 init");
    }
    size_t out_size = kBlake2sMacSize;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size), OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(mac, params) != 1) Fatal("BLAKE2s MAC size");
  }
  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac);
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

ThreadContexts& Ctx() {
  thread_local ThreadContexts ctx;
  return ctx;
}

void CounterNonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// Messages shorter than this are sealed and opened by libsodium's one-shot calls, which set
// nothing up; longer ones by OpenSSL, whose wider vector code wins from here on even with its
// per-call set-up (bench/engine, aead_bench.cpp).
constexpr size_t kOneShotBelow = 1024;

void Seal(EVP_CIPHER_CTX* c, std::span<uint8_t> out, const uint8_t* key, const uint8_t* nonce, ConstBytes in,
          ConstBytes ad) {
  if (out.size() != in.size() + kAEADTagSize) Fatal("seal: output size");
  if (in.size() < kOneShotBelow) {
    if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + in.size(), nullptr, in.data(),
                                                           in.size(), ad.data(), ad.size(), nullptr, nonce, key) != 0)
      Fatal("seal");
    return;
  }
  int n = 0;
  if (EVP_EncryptInit_ex2(c, nullptr, key, nonce, nullptr) != 1) Fatal("seal init");
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) Fatal("seal ad");
  if (!in.empty() && EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) {
    Fatal("seal update");
  }
  if (EVP_EncryptFinal_ex(c, out.data() + in.size(), &n) != 1) Fatal("seal final");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAEADTagSize, out.data() + in.size()) != 1) Fatal("seal tag");
}

bool Open(EVP_CIPHER_CTX* c, std::span<uint8_t> out, const uint8_t* key, const uint8_t* nonce, ConstBytes in,
          ConstBytes ad) {
  if (in.size() < kAEADTagSize || out.size() != in.size() - kAEADTagSize) return false;
  size_t text = in.size() - kAEADTagSize;
  if (text < kOneShotBelow) {
    // The tag is checked before anything is decrypted: out stays as it was on failure.
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, in.data(), text, in.data() + text,
                                                              ad.data(), ad.size(), nonce, key) == 0;
  }
  // The tag is taken before decrypting, since out may overwrite in.
  uint8_t tag[kAEADTagSize];
  std::memcpy(tag, in.data() + text, kAEADTagSize);
  int n = 0;
  if (EVP_DecryptInit_ex2(c, nullptr, key, nonce, nullptr) != 1) Fatal("open init");
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) Fatal("open ad");
  if (text > 0 && EVP_DecryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(text)) != 1) Fatal("open update");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAEADTagSize, tag) != 1) Fatal("open tag");
  if (EVP_DecryptFinal_ex(c, out.data() + text, &n) != 1) {
    Wipe(out);
    return false;
  }
  return true;
}

}  // namespace

void Blake2s256(std::span<uint8_t, kBlake2sSize> out, std::initializer_list<ConstBytes> parts) {
  EVP_MD_CTX* c = Ctx().md;
  if (EVP_DigestInit_ex2(c, Algs().blake2s, nullptr) != 1) Fatal("BLAKE2s init");
  for (ConstBytes p : parts) {
    if (EVP_DigestUpdate(c, p.data(), p.size()) != 1) Fatal("BLAKE2s update");
  }
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(c, out.data(), &n) != 1 || n != kBlake2sSize) Fatal("BLAKE2s final");
}

void Blake2sMac128(std::span<uint8_t, kBlake2sMacSize> out, ConstBytes key, std::initializer_list<ConstBytes> parts) {
  EVP_MAC_CTX* c = Ctx().mac;
  if (EVP_MAC_init(c, key.data(), key.size(), nullptr) != 1) Fatal("BLAKE2s MAC init");
  for (ConstBytes p : parts) {
    if (EVP_MAC_update(c, p.data(), p.size()) != 1) Fatal("BLAKE2s MAC update");
  }
  size_t n = 0;
  if (EVP_MAC_final(c, out.data(), &n, out.size()) != 1 || n != kBlake2sMacSize) Fatal("BLAKE2s MAC final");
}

void HmacBlake2s(std::span<uint8_t, kBlake2sSize> out, ConstBytes key, std::initializer_list<ConstBytes> parts) {
  uint8_t block[kBlake2sBlockSize] = {};
  if (key.size() > kBlake2sBlockSize) {
    Blake2s256(std::span<uint8_t, kBlake2sSize>(block, kBlake2sSize), {key});
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[kBlake2sBlockSize];
  for (size_t i = 0; i < kBlake2sBlockSize; ++i) pad[i] = block[i] ^ 0x36;

  EVP_MD_CTX* c = Ctx().md;
  uint8_t inner[kBlake2sSize];
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(c, Algs().blake2s, nullptr) != 1 || EVP_DigestUpdate(c, pad, sizeof pad) != 1) {
    Fatal("HMAC inner");
  }
  for (ConstBytes p : parts) {
    if (EVP_DigestUpdate(c, p.data(), p.size()) != 1) Fatal("HMAC inner update");
  }
  if (EVP_DigestFinal_ex(c, inner, &n) != 1) Fatal("HMAC inner final");

  for (size_t i = 0; i < kBlake2sBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
  Blake2s256(out, {ConstBytes(pad, sizeof pad), ConstBytes(inner, sizeof inner)});
  Wipe(std::span<uint8_t>(block));
  Wipe(std::span<uint8_t>(pad));
  Wipe(std::span<uint8_t>(inner));
}

bool X25519(std::span<uint8_t, kX25519Size> out, std::span<const uint8_t, kX25519Size> scalar,
            std::span<const uint8_t, kX25519Size> point) {
  Algs();
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, scalar.data(), scalar.size());
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, point.data(), point.size());
  EVP_PKEY_CTX* c = priv ? EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr) : nullptr;
  size_t n = kX25519Size;
  // The library refuses an all-zero product (a point of small order); the protocol wants the
  // raw product and decides itself what to do with a zero.
  bool ok = priv && pub && c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer_ex(c, pub, 0) == 1 &&
            EVP_PKEY_derive(c, out.data(), &n) == 1 && n == kX25519Size;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  if (!ok) Wipe(std::span<uint8_t>(out));
  return ok && !ConstantTimeIsZero(out);
}

void X25519Base(std::span<uint8_t, kX25519Size> out, std::span<const uint8_t, kX25519Size> scalar) {
  Algs();
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, scalar.data(), scalar.size());
  size_t n = kX25519Size;
  if (!priv || EVP_PKEY_get_raw_public_key(priv, out.data(), &n) != 1 || n != kX25519Size) Fatal("X25519 public key");
  EVP_PKEY_free(priv);
}

void AeadSeal(std::span<uint8_t> out, std::span<const uint8_t, kAEADKeySize> key, uint64_t counter, ConstBytes in,
              ConstBytes ad) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  Seal(Ctx().seal, out, key.data(), nonce, in, ad);
}

bool AeadOpen(std::span<uint8_t> out, std::span<const uint8_t, kAEADKeySize> key, uint64_t counter, ConstBytes in,
              ConstBytes ad) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  return Open(Ctx().open, out, key.data(), nonce, in, ad);
}

void XAeadSeal(std::span<uint8_t> out, std::span<const uint8_t, kAEADKeySize> key,
               std::span<const uint8_t, kXNonceSize> nonce, ConstBytes in, ConstBytes ad) {
  Algs();
  if (out.size() != in.size() + kAEADTagSize) Fatal("xseal: output size");
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, in.data(), in.size(), ad.data(), ad.size(), nullptr,
                                                 nonce.data(), key.data()) != 0) {
    Fatal("XChaCha20-Poly1305 seal");
  }
}

bool XAeadOpen(std::span<uint8_t> out, std::span<const uint8_t, kAEADKeySize> key,
               std::span<const uint8_t, kXNonceSize> nonce, ConstBytes in, ConstBytes ad) {
  Algs();
  if (in.size() < kAEADTagSize || out.size() != in.size() - kAEADTagSize) return false;
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, in.data(), in.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

base::Result<void> RandomBytes(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno, "getrandom"));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

void Wipe(std::span<uint8_t> buf) {
  if (!buf.empty()) sodium_memzero(buf.data(), buf.size());
}

bool ConstantTimeEqual(ConstBytes a, ConstBytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ConstantTimeIsZero(ConstBytes a) { return sodium_is_zero(a.data(), a.size()) == 1; }

}  // namespace engine::device
