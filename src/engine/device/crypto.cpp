/*
 * Wraps OpenSSL and libsodium into the hashes, MACs, key agreement and ciphers the protocol needs.
 * Algorithms are looked up once per process and contexts are made once per thread, so the
 * functions need no locks and allocate little per message. Transport packets go to libsodium when
 * short and straight to the OpenSSL provider's functions when long, where a named key can stay set
 * up between packets. A failing library call on valid input ends the process, while input that
 * does not authenticate is reported as false.
 */
#include "engine/device/crypto.h"

#include <errno.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <sodium.h>

namespace engine::device {
namespace {

// HMAC pads or shortens its key to this size.
constexpr size_t kBlake2sBlockSize = 64;

// A failing primitive on valid input means a broken library; nothing sensible can continue.
[[noreturn]] void Fatal(const char* what) {
  // Goes to stderr directly, since the process ends on the next line.
  std::fprintf(stderr, "engine crypto: %s failed\n", what);
  std::abort();
}

// The provider's own functions of its ChaCha20-Poly1305. The generic cipher calls in front of
// them look up the nonce and key lengths through the parameter interface on every call, which
// for a 1420-byte packet costs a good share of the sealing itself; the lengths here are fixed.
struct ChaChaPoly {
  // The provider's own context, which newctx needs to create a cipher context.
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_ctx_params = nullptr;
};

// Whether one of an algorithm's colon-separated names is name.
bool HasName(const char* names, std::string_view name) {
  // In "AES:foo" the pieces run from 0 to 3 and from 4 to 7; the next start, 8, lies past the end
  // and stops the loop. The comparison ignores case because OpenSSL treats algorithm names that
  // way.
  std::string_view all(names);
  for (size_t at = 0; at <= all.size();) {
    size_t end = all.find(':', at);
    if (end == std::string_view::npos) end = all.size();
    std::string_view one = all.substr(at, end - at);
    if (one.size() == name.size() &&
        std::equal(one.begin(), one.end(), name.begin(),
                   [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); }))
      return true;
    at = end + 1;
  }
  return false;
}

// The functions of the implementation that fetching chacha found.
ChaChaPoly ProviderFunctions(const EVP_CIPHER* chacha) {
  ChaChaPoly f;
  // Asking the fetched cipher for its provider makes sure the functions come from the
  // implementation that was actually chosen.
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(chacha);
  f.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  int no_cache = 0;
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_cache);
  for (const OSSL_ALGORITHM* a = algs; a && a->algorithm_names; ++a) {
    // A provider lists many ciphers, so everything but the fetched one is passed over.
    if (!HasName(a->algorithm_names, EVP_CIPHER_get0_name(chacha))) continue;
    // A dispatch table ends with function id 0. The entries come in no promised order, hence the
    // switch, and the OSSL_FUNC_ helpers cast each one to its proper type.
    for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; ++d) {
      switch (d->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX: f.newctx = OSSL_FUNC_cipher_newctx(d); break;
        case OSSL_FUNC_CIPHER_FREECTX: f.freectx = OSSL_FUNC_cipher_freectx(d); break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT: f.einit = OSSL_FUNC_cipher_encrypt_init(d); break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT: f.dinit = OSSL_FUNC_cipher_decrypt_init(d); break;
        case OSSL_FUNC_CIPHER_UPDATE: f.update = OSSL_FUNC_cipher_update(d); break;
        case OSSL_FUNC_CIPHER_FINAL: f.final = OSSL_FUNC_cipher_final(d); break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: f.get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(d); break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: f.set_ctx_params = OSSL_FUNC_cipher_set_ctx_params(d); break;
        default: break;
      }
    }
    break;
  }
  // The pointers have been copied into f, so the table can be handed back.
  OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  // Checked once here, so that the packet path can call the pointers without testing them.
  if (!f.newctx || !f.freectx || !f.einit || !f.dinit || !f.update || !f.final || !f.get_ctx_params ||
      !f.set_ctx_params) {
    Fatal("finding ChaCha20-Poly1305's functions");
  }
  return f;
}

// Fetching by name is slow, so it happens once and the results are shared read-only by all
// threads.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2s_mac = nullptr;
  EVP_CIPHER* chacha = nullptr;  // held for as long as its provider's functions are used
  ChaChaPoly chacha_poly;

  Algorithms() {
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    // Has to precede ProviderFunctions, which reads the fetched cipher.
    if (!blake2s || !blake2s_mac || !chacha) Fatal("fetching BLAKE2s and ChaCha20-Poly1305");
    chacha_poly = ProviderFunctions(chacha);
    // libsodium returns 1 when it was already initialised, so a negative value alone means
    // failure.
    if (sodium_init() < 0) Fatal("sodium_init");
  }
};

const Algorithms& Algs() {
  // The static makes the first call set things up exactly once, even with threads racing. It is
  // never freed because ThreadContexts destructors still call Algs() while threads and the process
  // wind down.
  static const Algorithms* algs = new Algorithms();  // lives for the whole process
  return *algs;
}

// A transport cipher context of the provider, with the name of the key it holds set up (0:
// none or unnamed).
struct CipherContext {
  void* ctx = nullptr;
  // Stands in for comparing key bytes: equal non-zero ids mean the key schedule in ctx can be used
  // again.
  uint64_t key_id = 0;
};

// The contexts of one thread, made on first use and reused for every message.
struct ThreadContexts {
  EVP_MD_CTX* md = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  // Sealing and opening have a context each, so traffic in both directions does not keep pushing
  // out the other's key.
  CipherContext seal;
  CipherContext open;

  ThreadContexts() {
    const Algorithms& a = Algs();
    md = EVP_MD_CTX_new();
    mac = EVP_MAC_CTX_new(a.blake2s_mac);
    seal.ctx = a.chacha_poly.newctx(a.chacha_poly.provctx);
    open.ctx = a.chacha_poly.newctx(a.chacha_poly.provctx);
    if (!md || !mac || !seal.ctx || !open.ctx) Fatal("allocating contexts");
    // BLAKE2s MACs are 32 bytes by default. The 16-byte size is set once and stays with the
    // context through later inits.
    size_t out_size = kBlake2sMacSize;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size), OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(mac, params) != 1) Fatal("BLAKE2s MAC size");
  }
  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac);
    // These contexts came from the provider directly, so they go back through its own freectx and
    // not through the EVP calls.
    Algs().chacha_poly.freectx(seal.ctx);
    Algs().chacha_poly.freectx(open.ctx);
  }
};

ThreadContexts& Ctx() {
  // One set per thread means no locking, but also that two computations must not be interleaved on
  // the same context.
  thread_local ThreadContexts ctx;
  return ctx;
}

constexpr size_t kNonceSize = 12;

// Four zero bytes, then the counter low byte first: counter 0x0102 gives 00 00 00 00 02 01 and six
// more zeros.
void CounterNonce(uint8_t nonce[kNonceSize], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// Messages shorter than this are sealed and opened by libsodium's one-shot calls, which set
// nothing up; longer ones by OpenSSL, whose wider vector code wins from here on even with its
// per-call set-up (bench/engine, aead_bench.cpp).
constexpr size_t kOneShotBelow = 1024;

// Sets the nonce, and the key unless c already holds the key named key_id: setting a key
// costs a key schedule, and the nonce alone is what changes from packet to packet.
void Prepare(CipherContext& c, bool seal, const uint8_t* key, const uint8_t* nonce, uint64_t key_id) {
  const ChaChaPoly& f = Algs().chacha_poly;
  // Id 0 never matches, so an unnamed key is set up every time. An id must stand for one key for
  // good: if it were reused for another, the old key would silently stay in use.
  const bool kept = key_id != 0 && c.key_id == key_id;
  // A null key tells the provider to keep the one it has and take just the new nonce.
  const uint8_t* k = kept ? nullptr : key;
  const size_t k_size = kept ? 0 : kAEADKeySize;
  c.key_id = 0;  // until the set-up succeeded
  int ok = seal ? f.einit(c.ctx, k, k_size, nonce, kNonceSize, nullptr)
                : f.dinit(c.ctx, k, k_size, nonce, kNonceSize, nullptr);
  if (ok != 1) Fatal(seal ? "seal init" : "open init");
  c.key_id = key_id;
}

// The tag, read after sealing or set before the check of an open.
bool TagParam(void* c, bool get, uint8_t* tag) {
  const ChaChaPoly& f = Algs().chacha_poly;
  // The parameter points at tag itself, so a get writes into the caller's buffer and a set reads
  // from it.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAEADTagSize),
                         OSSL_PARAM_construct_end()};
  return (get ? f.get_ctx_params(c, params) : f.set_ctx_params(c, params)) == 1;
}

void Seal(CipherContext& c, std::span<uint8_t> out, const uint8_t* key, const uint8_t* nonce, ConstBytes in,
          ConstBytes ad, uint64_t key_id) {
  // The output is the text followed by the 16-byte tag: 1420 bytes in need exactly 1436 out. A
  // wrong size is a caller's mistake, not bad input, and therefore fatal.
  if (out.size() != in.size() + kAEADTagSize) Fatal("seal: output size");
  // The short path leaves c alone, so a key kept there survives for the next long packet.
  if (in.size() < kOneShotBelow) {
    if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + in.size(), nullptr, in.data(),
                                                           in.size(), ad.data(), ad.size(), nullptr, nonce, key) != 0)
      Fatal("seal");
    return;
  }
  const ChaChaPoly& f = Algs().chacha_poly;
  size_t n = 0;
  Prepare(c, true, key, nonce, key_id);
  // A null output marks the bytes as associated data, which has to go in before the text.
  if (!ad.empty() && f.update(c.ctx, nullptr, &n, 0, ad.data(), ad.size()) != 1) Fatal("seal ad");
  if (f.update(c.ctx, out.data(), &n, in.size(), in.data(), in.size()) != 1 || n != in.size()) Fatal("seal update");
  // Writes no further bytes but completes the tag, so it has to run before the tag is read.
  if (f.final(c.ctx, out.data() + in.size(), &n, 0) != 1) Fatal("seal final");
  if (!TagParam(c.ctx, true, out.data() + in.size())) Fatal("seal tag");
}

bool Open(CipherContext& c, std::span<uint8_t> out, const uint8_t* key, const uint8_t* nonce, ConstBytes in,
          ConstBytes ad, uint64_t key_id) {
  // The length comes with the message, so a bad one is refused like a bad tag instead of ending
  // the process.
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
  const ChaChaPoly& f = Algs().chacha_poly;
  size_t n = 0;
  Prepare(c, false, key, nonce, key_id);
  if (!ad.empty() && f.update(c.ctx, nullptr, &n, 0, ad.data(), ad.size()) != 1) Fatal("open ad");
  if (f.update(c.ctx, out.data(), &n, text, in.data(), text) != 1 || n != text) Fatal("open update");
  // The tag has to be in place before final, which does the comparison.
  if (!TagParam(c.ctx, false, tag)) Fatal("open tag");
  if (f.final(c.ctx, out.data() + text, &n, 0) != 1) {
    // On this path the text was decrypted before the tag was checked, so the unauthenticated
    // result must not be left for the caller. After a failed in-place open the ciphertext is gone
    // too.
    Wipe(out);
    return false;
  }
  return true;
}

}  // namespace

// The parts are hashed as one run of bytes with no separators: "ab","c" and "a","bc" give the same
// result, so callers need fixed lengths or labels to keep them apart.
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
  // Each init starts afresh with the given key. BLAKE2s takes at most 32 key bytes; a longer key
  // fails here and ends the process.
  if (EVP_MAC_init(c, key.data(), key.size(), nullptr) != 1) Fatal("BLAKE2s MAC init");
  for (ConstBytes p : parts) {
    if (EVP_MAC_update(c, p.data(), p.size()) != 1) Fatal("BLAKE2s MAC update");
  }
  size_t n = 0;
  if (EVP_MAC_final(c, out.data(), &n, out.size()) != 1 || n != kBlake2sMacSize) Fatal("BLAKE2s MAC final");
}

// The usual HMAC built on BLAKE2s, unlike Blake2sMac128, which uses the hash's own keyed mode; the
// two are not interchangeable. out is written last, after the key and parts have been read, so it
// may overlap them.
void HmacBlake2s(std::span<uint8_t, kBlake2sSize> out, ConstBytes key, std::initializer_list<ConstBytes> parts) {
  uint8_t block[kBlake2sBlockSize] = {};
  // A key over 64 bytes is replaced by its 32-byte hash; 64 or fewer are used as they are. The
  // rest of the block stays zero.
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

  // Built from block again, because pad held the inner key until now.
  for (size_t i = 0; i < kBlake2sBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
  // This restarts the same thread's digest context, which is possible because the inner hash has
  // been finished and copied out.
  Blake2s256(out, {ConstBytes(pad, sizeof pad), ConstBytes(inner, sizeof inner)});
  // All three buffers derive from the key, so none should remain on the stack.
  Wipe(std::span<uint8_t>(block));
  Wipe(std::span<uint8_t>(pad));
  Wipe(std::span<uint8_t>(inner));
}

bool X25519(std::span<uint8_t, kX25519Size> out, std::span<const uint8_t, kX25519Size> scalar,
            std::span<const uint8_t, kX25519Size> point) {
  // Called for its one-time set-up, which the libsodium call at the end relies on.
  Algs();
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, scalar.data(), scalar.size());
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, point.data(), point.size());
  EVP_PKEY_CTX* c = priv ? EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr) : nullptr;
  // Goes in as the buffer's size and comes out as the number of bytes written.
  size_t n = kX25519Size;
  // The library refuses an all-zero product (a point of small order); the protocol wants the
  // raw product and decides itself what to do with a zero.
  bool ok = priv && pub && c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer_ex(c, pub, 0) == 1 &&
            EVP_PKEY_derive(c, out.data(), &n) == 1 && n == kX25519Size;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  // With this, out is all zero whenever the function returns false, whether a call failed or the
  // product itself was zero.
  if (!ok) Wipe(std::span<uint8_t>(out));
  return ok && !ConstantTimeIsZero(out);
}

void X25519Base(std::span<uint8_t, kX25519Size> out, std::span<const uint8_t, kX25519Size> scalar) {
  Algs();
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, scalar.data(), scalar.size());
  size_t n = kX25519Size;
  // The library derives the public key while importing the scalar. No peer's input is involved, so
  // a failure is fatal here, unlike in X25519.
  if (!priv || EVP_PKEY_get_raw_public_key(priv, out.data(), &n) != 1 || n != kX25519Size) Fatal("X25519 public key");
  EVP_PKEY_free(priv);
}

// The counter is the whole nonce, so it must never repeat under one key: a repeat would expose the
// relation between two texts and allow forgeries. A key_id of 0 asks for no key reuse.
void AeadSeal(std::span<uint8_t> out, std::span<const uint8_t, kAEADKeySize> key, uint64_t counter, ConstBytes in,
              ConstBytes ad, uint64_t key_id) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  Seal(Ctx().seal, out, key.data(), nonce, in, ad, key_id);
}

bool AeadOpen(std::span<uint8_t> out, std::span<const uint8_t, kAEADKeySize> key, uint64_t counter, ConstBytes in,
              ConstBytes ad, uint64_t key_id) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  return Open(Ctx().open, out, key.data(), nonce, in, ad, key_id);
}

uint64_t NewAeadKeyId() {
  static std::atomic<uint64_t> last{0};
  // The first id is 1, which leaves 0 for unnamed keys. Relaxed order is enough because the ids
  // need to be distinct and order nothing else.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void XAeadSeal(std::span<uint8_t> out, std::span<const uint8_t, kAEADKeySize> key,
               std::span<const uint8_t, kXNonceSize> nonce, ConstBytes in, ConstBytes ad) {
  // libsodium must be initialised before use, and this may be the thread's first crypto call.
  Algs();
  // The 24-byte nonce is long enough to be drawn at random, so no counter is needed here.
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
  // Too short for a tag, or an out that does not fit the text, counts as a failed open.
  if (in.size() < kAEADTagSize || out.size() != in.size() - kAEADTagSize) return false;
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, in.data(), in.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

base::Result<void> RandomBytes(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from what is done. An empty buffer succeeds without a call.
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
  // sodium_memzero is used because a plain memset of a buffer about to go out of scope may be
  // optimised away. An empty span may have a null pointer.
  if (!buf.empty()) sodium_memzero(buf.data(), buf.size());
}

bool ConstantTimeEqual(ConstBytes a, ConstBytes b) {
  // Different lengths return at once, so timing may reveal the length but not where the bytes
  // differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Reads every byte whatever the values, so the time taken does not depend on them; an empty input
// counts as zero.
bool ConstantTimeIsZero(ConstBytes a) { return sodium_is_zero(a.data(), a.size()) == 1; }

}  // namespace engine::device
