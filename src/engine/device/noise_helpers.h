// HMAC and the HKDF of the handshake, over BLAKE2s-256.
#pragma once

#include "engine/device/crypto.h"

namespace engine::device {

using Sum = std::span<uint8_t, kBlake2sSize>;

void HMAC1(Sum sum, ConstBytes key, ConstBytes in0);
void HMAC2(Sum sum, ConstBytes key, ConstBytes in0, ConstBytes in1);

// t0 may be the same memory as key (the chaining key is replaced in place).
void KDF1(Sum t0, ConstBytes key, ConstBytes input);
void KDF2(Sum t0, Sum t1, ConstBytes key, ConstBytes input);
void KDF3(Sum t0, Sum t1, Sum t2, ConstBytes key, ConstBytes input);

// dst = BLAKE2s-256(h || data); dst may be h.
void MixHash(Sum dst, ConstBytes h, ConstBytes data);

}  // namespace engine::device
