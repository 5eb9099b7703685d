// The transport cipher's ways of sealing and opening one packet: the OpenSSL context set up
// with key and nonce for every packet, the context keeping its key so that only the nonce
// changes, libsodium's one-shot calls, and the engine's own AEADKey. Sizes: a full 1420-byte
// packet and a 64-byte one (an ACK).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "engine/device/keypair.h"

namespace engine::device {
namespace {

// Times sealing and opening one packet under different ways of holding the key. The seal
// benchmarks work in place on one buffer of len + 16 bytes, which leaves room for the 16-byte tag
// behind the ciphertext, and raise a counter every round so that no nonce repeats within a run.
// The two OpenSSL ones share Cipher and differ in whether Seal gets the key or null. The byte
// rates count len alone, without the tag.
void Nonce(uint8_t out[12], uint64_t n) {
  std::memset(out, 0, 4);
  // The counter is copied as the machine stores it: on a little-endian one, n = 1 gives four zero
  // bytes, then 01, then seven zeros.
  std::memcpy(out + 4, &n, 8);
}

struct Cipher {
  EVP_CIPHER* alg = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sets the cipher alone, without key or nonce, so that Seal can pass null for it and no packet
  // pays for choosing it.
  Cipher() { EVP_EncryptInit_ex2(ctx, alg, nullptr, nullptr, nullptr); }
  ~Cipher() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(alg);
  }
  void Seal(uint8_t* buf, size_t len, const uint8_t* key, const uint8_t* nonce) {
    int n = 0;
    // Null keeps what the context already holds: the cipher from the constructor and, when key is
    // null, the key of an earlier call, which must therefore have been made.
    EVP_EncryptInit_ex2(ctx, nullptr, key, nonce, nullptr);
    EVP_EncryptUpdate(ctx, buf, &n, buf, static_cast<int>(len));
    EVP_EncryptFinal_ex(ctx, buf + len, &n);
    // The tag exists only after the final step, and goes right behind the ciphertext, so buf must
    // hold len + 16 bytes.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf + len);
  }
};

void BM_SealOpenSSLPerPacketKey(benchmark::State& state) {
  Cipher c;
  const auto len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(len + 16);
  std::array<uint8_t, 32> key{};
  uint8_t nonce[12];
  uint64_t n = 0;
  for (auto _ : state) {
    Nonce(nonce, n++);
    c.Seal(buf.data(), len, key.data(), nonce);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_SealOpenSSLPerPacketKey)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(1420);

void BM_SealOpenSSLKeyKept(benchmark::State& state) {
  Cipher c;
  const auto len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(len + 16);
  std::array<uint8_t, 32> key{};
  EVP_EncryptInit_ex2(c.ctx, nullptr, key.data(), nullptr, nullptr);
  uint8_t nonce[12];
  uint64_t n = 0;
  for (auto _ : state) {
    Nonce(nonce, n++);
    c.Seal(buf.data(), len, nullptr, nonce);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_SealOpenSSLKeyKept)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(1420);

void BM_SealSodiumOneShot(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(len + 16);
  std::array<uint8_t, 32> key{};
  uint8_t nonce[12];
  uint64_t n = 0;
  for (auto _ : state) {
    Nonce(nonce, n++);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + len, nullptr, buf.data(), len, nullptr,
                                                       0, nullptr, nonce, key.data());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_SealSodiumOneShot)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(1420);

// What the data path calls.
void BM_SealAEADKey(benchmark::State& state) {
  const auto len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(len + 16);
  AEADKey key(Bytes32{});
  uint64_t n = 0;
  for (auto _ : state) {
    key.Seal(buf, n++, std::span<const uint8_t>(buf.data(), len));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_SealAEADKey)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(1420);

void BM_OpenAEADKey(benchmark::State& state) {
  const auto len = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> sealed(len + 16);
  std::vector<uint8_t> buf(len + 16);
  AEADKey key(Bytes32{});
  key.Seal(sealed, 7, std::span<const uint8_t>(buf.data(), len));
  for (auto _ : state) {
    // Open writes the plaintext over the ciphertext, so every round needs a new copy of the sealed
    // packet. The copy is timed too: 1436 bytes for a len of 1420.
    std::memcpy(buf.data(), sealed.data(), sealed.size());
    bool ok = key.Open(std::span<uint8_t>(buf.data(), len), 7, buf);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_OpenAEADKey)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(1420);

}  // namespace
}  // namespace engine::device
