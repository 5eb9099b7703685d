// The cryptographic primitives of the handshake and the cookies: BLAKE2s (hash, keyed MAC and
// HMAC), X25519, ChaCha20-Poly1305 and XChaCha20-Poly1305, the random source and wiping.
// Every operation reuses contexts kept per thread, so no cipher or hash context is made per
// message and any number of threads may call at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>

#include "base/error.h"

namespace engine::device {

inline constexpr size_t kBlake2sSize = 32;
inline constexpr size_t kBlake2sMacSize = 16;
inline constexpr size_t kX25519Size = 32;
inline constexpr size_t kAEADKeySize = 32;
inline constexpr size_t kAEADTagSize = 16;
inline constexpr size_t kXNonceSize = 24;

using Bytes32 = std::array<uint8_t, 32>;
using Bytes16 = std::array<uint8_t, 16>;
using ConstBytes = std::span<const uint8_t>;

// BLAKE2s-256 of the concatenated parts.
void Blake2s256(std::span<uint8_t, kBlake2sSize> out, std::initializer_list<ConstBytes> parts);
// BLAKE2s keyed with key (at most 32 bytes) with a 16-byte output.
void Blake2sMac128(std::span<uint8_t, kBlake2sMacSize> out, ConstBytes key, std::initializer_list<ConstBytes> parts);
// HMAC over BLAKE2s-256 of the concatenated parts.
void HmacBlake2s(std::span<uint8_t, kBlake2sSize> out, ConstBytes key, std::initializer_list<ConstBytes> parts);

// The Curve25519 product of scalar (clamped by the multiplication itself) and point. The raw
// product is written also when it is all zero; false then.
bool X25519(std::span<uint8_t, kX25519Size> out, std::span<const uint8_t, kX25519Size> scalar,
            std::span<const uint8_t, kX25519Size> point);
// The product of scalar and the base point.
void X25519Base(std::span<uint8_t, kX25519Size> out, std::span<const uint8_t, kX25519Size> scalar);

// ChaCha20-Poly1305 with the 12-byte nonce of four zero bytes and the little-endian counter.
// out holds in.size() + 16 bytes; out and in may start at the same address. key_id, when not 0,
// names the key for good (NewAeadKeyId): a thread whose cipher context last used that key keeps
// its key set up and only takes the new nonce.
void AeadSeal(std::span<uint8_t> out, std::span<const uint8_t, kAEADKeySize> key, uint64_t counter, ConstBytes in,
              ConstBytes ad, uint64_t key_id = 0);
// out holds in.size() - 16 bytes (in includes the tag); false when in does not authenticate.
bool AeadOpen(std::span<uint8_t> out, std::span<const uint8_t, kAEADKeySize> key, uint64_t counter, ConstBytes in,
              ConstBytes ad, uint64_t key_id = 0);
// A key name no other key of the process had or will have; never 0.
uint64_t NewAeadKeyId();

// XChaCha20-Poly1305 with a 24-byte nonce; the same buffer rules as above.
void XAeadSeal(std::span<uint8_t> out, std::span<const uint8_t, kAEADKeySize> key,
               std::span<const uint8_t, kXNonceSize> nonce, ConstBytes in, ConstBytes ad);
bool XAeadOpen(std::span<uint8_t> out, std::span<const uint8_t, kAEADKeySize> key,
               std::span<const uint8_t, kXNonceSize> nonce, ConstBytes in, ConstBytes ad);

// A cryptographic random source; the engine's seam for tests that need chosen bytes.
using RandomSource = std::function<base::Result<void>(std::span<uint8_t>)>;
// Fills buf from the kernel's random source.
base::Result<void> RandomBytes(std::span<uint8_t> buf);

// Zeroes buf in a way the compiler cannot drop.
void Wipe(std::span<uint8_t> buf);
template <size_t N>
void Wipe(std::array<uint8_t, N>& a) {
  Wipe(std::span<uint8_t>(a));
}
// Compares in time independent of the contents.
bool ConstantTimeEqual(ConstBytes a, ConstBytes b);
bool ConstantTimeIsZero(ConstBytes a);

}  // namespace engine::device
