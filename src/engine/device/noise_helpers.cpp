/*
 * Chains keyed BLAKE2s calls into the HKDF that derives the handshake's keys: KDF1 to KDF3 first
 * condense key and input into prk, then take one to three outputs from it.
 */
#include "engine/device/noise_helpers.h"

namespace engine::device {

namespace {
constexpr uint8_t k1[1] = {0x1};
constexpr uint8_t k2[1] = {0x2};
constexpr uint8_t k3[1] = {0x3};
}  // namespace

void HMAC1(Sum sum, ConstBytes key, ConstBytes in0) { HmacBlake2s(sum, key, {in0}); }

void HMAC2(Sum sum, ConstBytes key, ConstBytes in0, ConstBytes in1) { HmacBlake2s(sum, key, {in0, in1}); }

void KDF1(Sum t0, ConstBytes key, ConstBytes input) {
  Bytes32 prk;
  HMAC1(prk, key, input);
  // key is last read above, so t0 may overwrite it from here on.
  HMAC1(t0, prk, k1);
  Wipe(prk);
}

void KDF2(Sum t0, Sum t1, ConstBytes key, ConstBytes input) {
  Bytes32 prk;
  HMAC1(prk, key, input);
  HMAC1(t0, prk, k1);
  HMAC2(t1, prk, t0, k2);
  Wipe(prk);
}

void KDF3(Sum t0, Sum t1, Sum t2, ConstBytes key, ConstBytes input) {
  Bytes32 prk;
  HMAC1(prk, key, input);
  HMAC1(t0, prk, k1);
  HMAC2(t1, prk, t0, k2);
  HMAC2(t2, prk, t1, k3);
  Wipe(prk);
}

void MixHash(Sum dst, ConstBytes h, ConstBytes data) { Blake2s256(dst, {h, data}); }

}  // namespace engine::device
