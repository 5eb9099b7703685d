/*
 * Computes and checks the two MACs at the end of handshake messages and passes cookies between the
 * two sides. The generator stamps a message and remembers its MAC1; the checker may answer with a
 * cookie sealed to that MAC1; once the generator has opened it, later messages carry a MAC2 keyed
 * with the cookie. Init must come first on both sides and with the same public key, since all keys
 * derive from it.
 */
#include "engine/device/cookie.h"

#include <mutex>

namespace engine::device {

namespace {

ConstBytes Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The labels keep the two keys apart although both come from the same public key.
void DeriveKeys(Bytes32& mac1_key, Bytes32& encryption_key, const NoisePublicKey& pk) {
  Blake2s256(mac1_key, {Text(WGLabelMAC1), pk.bytes});
  Blake2s256(encryption_key, {Text(WGLabelCookie), pk.bytes});
}

// Offsets of the two MACs at the end of a handshake message.
size_t Mac1Start(std::span<const uint8_t> msg) { return msg.size() - 2 * kBlake2sMacSize; }
// In a 148-byte message MAC1 starts at 116 and MAC2 at 132. Callers check for at least 32 bytes
// first, because the unsigned subtraction would wrap.
size_t Mac2Start(std::span<const uint8_t> msg) { return msg.size() - kBlake2sMacSize; }

}  // namespace

void CookieChecker::Init(const NoisePublicKey& pk) {
  std::unique_lock lk(mutex_);
  DeriveKeys(mac1_.key, mac2_.encryption_key, pk);
  mac2_.secret_set = base::Time();
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) const {
  if (msg.size() < 2 * kBlake2sMacSize) return false;
  std::shared_lock lk(mutex_);
  size_t a = Mac1Start(msg);
  Bytes16 mac1;
  Blake2sMac128(mac1, mac1_.key, {msg.first(a)});
  return ConstantTimeEqual(mac1, msg.subspan(a, kBlake2sMacSize));
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const {
  if (msg.size() < 2 * kBlake2sMacSize) return false;
  std::shared_lock lk(mutex_);
  // At exactly 120 seconds the secret still counts; after that, or right after Init, no MAC2
  // passes until CreateReply draws a new one.
  if (clock_.Since(mac2_.secret_set) > CookieRefreshTime) return false;
  Bytes16 cookie;
  // The cookie is recomputed from the secret and the source address, so nothing is stored per
  // sender.
  Blake2sMac128(cookie, mac2_.secret, {src});
  size_t b = Mac2Start(msg);
  Bytes16 mac2;
  Blake2sMac128(mac2, cookie, {msg.first(b)});
  return ConstantTimeEqual(mac2, msg.subspan(b, kBlake2sMacSize));
}

base::Result<MessageCookieReply> CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t recv,
                                                            std::span<const uint8_t> src) {
  if (msg.size() < 2 * kBlake2sMacSize) return base::Fail(base::NewError("message too short for a cookie reply"));
  std::shared_lock rlk(mutex_);
  if (clock_.Since(mac2_.secret_set) > CookieRefreshTime) {
    // A shared lock cannot be upgraded, so it is given up before the exclusive one is taken;
    // holding on to it would deadlock.
    rlk.unlock();
    {
      std::unique_lock wlk(mutex_);
      if (auto r = random_(mac2_.secret); !r) return base::Fail(r.error());
      // Set after the draw succeeded, so a failing random source leaves the secret expired.
      mac2_.secret_set = clock_.Now();
    }
    rlk.lock();
  }
  Bytes16 cookie;
  Blake2sMac128(cookie, mac2_.secret, {src});

  MessageCookieReply reply;
  reply.Type = MessageCookieReplyType;
  reply.Receiver = recv;
  if (auto r = random_(reply.Nonce); !r) return base::Fail(r.error());
  // The message's MAC1 is the associated data, which ties the reply to that one message.
  XAeadSeal(reply.Cookie, mac2_.encryption_key, reply.Nonce, cookie, msg.subspan(Mac1Start(msg), kBlake2sMacSize));
  Wipe(cookie);
  return reply;
}

void CookieGenerator::Init(const NoisePublicKey& pk) {
  std::unique_lock lk(mutex_);
  DeriveKeys(mac1_.key, mac2_.encryption_key, pk);
  mac2_.cookie_set = base::Time();
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  if (msg.size() < 2 * kBlake2sMacSize) return;
  size_t a = Mac1Start(msg);
  size_t b = Mac2Start(msg);
  std::unique_lock lk(mutex_);
  std::span<uint8_t, kBlake2sMacSize> mac1(msg.data() + a, kBlake2sMacSize);
  Blake2sMac128(mac1, mac1_.key, {msg.first(a)});
  // Kept because the peer's cookie reply can be opened with this value alone.
  std::copy(mac1.begin(), mac1.end(), mac2_.last_mac1.begin());
  mac2_.has_last_mac1 = true;
  // Without a fresh cookie the MAC2 field stays as the caller left it.
  if (clock_.Since(mac2_.cookie_set) > CookieRefreshTime) return;
  std::span<uint8_t, kBlake2sMacSize> mac2(msg.data() + b, kBlake2sMacSize);
  Blake2sMac128(mac2, mac2_.cookie, {msg.first(b)});
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  std::unique_lock lk(mutex_);
  if (!mac2_.has_last_mac1) return false;
  Bytes16 cookie;
  // Opened into a local, so a forged or outdated reply does not disturb a cookie already held.
  if (!XAeadOpen(cookie, mac2_.encryption_key, reply.Nonce, reply.Cookie, mac2_.last_mac1)) return false;
  mac2_.cookie = cookie;
  mac2_.cookie_set = clock_.Now();
  Wipe(cookie);
  return true;
}

bool CookieGenerator::HoldsCookie() const {
  std::shared_lock lk(mutex_);
  return clock_.Since(mac2_.cookie_set) <= CookieRefreshTime;
}

}  // namespace engine::device
