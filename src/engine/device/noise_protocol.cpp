/*
 * Runs the WireGuard handshake and turns its result into session keys. One device's
 * CreateMessageInitiation feeds the other's ConsumeMessageInitiation, CreateMessageResponse
 * answers and ConsumeMessageResponse finishes, after which BeginSymmetricSession on each side
 * derives a Keypair and puts it in the peer's slots. Both sides must mix the same bytes into hash
 * and chain_key, because each sealed field is authenticated against the hash so far. Where locks
 * nest, the static identity comes first, then the handshake, then the keypairs. The MAC fields are
 * only carried by Marshal and Unmarshal, neither filled nor checked.
 */
#include "engine/device/noise_protocol.h"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/bytes.h"
#include "engine/device/device.h"
#include "engine/device/noise_helpers.h"
#include "engine/device/peer.h"

namespace engine::device {

const base::Error ErrECDHAllZeros = base::NewError("ECDH returned all zeros");
const base::Error ErrInitiationNotConsumed = base::NewError("handshake initiation must be consumed first");

namespace {

ConstBytes Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The hash of the construction name serves twice: as the first chaining key and as the start of
// the running hash.
struct InitialValues {
  Bytes32 chain_key;
  Bytes32 hash;
  InitialValues() {
    Blake2s256(chain_key, {Text(NoiseConstruction)});
    MixHash(hash, chain_key, Text(WGIdentifier));
  }
};

const InitialValues& Initial() {
  static const InitialValues v;
  return v;
}

// Works in place because KDF1 is done with the key before it writes its output. The old chaining
// key cannot be recovered from the new one.
void MixKey(Bytes32& chain_key, ConstBytes data) { KDF1(chain_key, chain_key, data); }
void MixHashInPlace(Bytes32& h, ConstBytes data) { MixHash(Sum(h), h, data); }

// Writes fields back to back.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : out_(out) {}
  template <size_t N>
  void Put(const std::array<uint8_t, N>& a) {
    // Not bounds-checked: the fields put must add up to the buffer. For MessageInitiation that is
    // 4 + 4 + 32 + 48 + 28 + 16 + 16 = 148 bytes.
    std::memcpy(out_.data() + at_, a.data(), N);
    at_ += N;
  }
  void Put32(uint32_t v) {
    base::StoreLE32(out_.data() + at_, v);
    at_ += 4;
  }

 private:
  std::span<uint8_t> out_;
  size_t at_ = 0;
};

// Takes fields back in the order Writer put them. It does not check bounds either, so each
// Unmarshal compares the exact size before making one.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  template <size_t N>
  void Get(std::array<uint8_t, N>& a) {
    std::memcpy(a.data(), in_.data() + at_, N);
    at_ += N;
  }
  uint32_t Get32() {
    uint32_t v = base::LoadLE32(in_.data() + at_);
    at_ += 4;
    return v;
  }

 private:
  std::span<const uint8_t> in_;
  size_t at_ = 0;
};

}  // namespace

const Bytes32& InitialChainKey() { return Initial().chain_key; }
const Bytes32& InitialHash() { return Initial().hash; }

std::string String(HandshakeState s) {
  switch (s) {
    case HandshakeState::handshakeZeroed: return "handshakeZeroed";
    case HandshakeState::handshakeInitiationCreated: return "handshakeInitiationCreated";
    case HandshakeState::handshakeInitiationConsumed: return "handshakeInitiationConsumed";
    case HandshakeState::handshakeResponseCreated: return "handshakeResponseCreated";
    case HandshakeState::handshakeResponseConsumed: return "handshakeResponseConsumed";
  }
  return fmt::format("Handshake(UNKNOWN:{})", static_cast<int>(s));
}

// This record splits its first four bytes into three fields. With Reserved and Identifier zero
// they read 1, 0, 0, 0, like the little-endian 32-bit type of the other messages.
void MessageInitiation::Marshal(std::span<uint8_t, MessageInitiationSize> out) const {
  out[0] = Type;
  out[1] = static_cast<uint8_t>(Reserved);
  out[2] = static_cast<uint8_t>(Reserved >> 8);
  out[3] = Identifier;
  Writer w(out.subspan(4));
  w.Put32(Sender);
  w.Put(Ephemeral.bytes);
  w.Put(Static);
  w.Put(Timestamp);
  w.Put(MAC1);
  w.Put(MAC2);
}

bool MessageInitiation::Unmarshal(std::span<const uint8_t> in, MessageInitiation& m) {
  if (in.size() != MessageInitiationSize) return false;
  m.Type = in[0];
  m.Reserved = static_cast<uint16_t>(in[1] | in[2] << 8);
  m.Identifier = in[3];
  Reader r(in.subspan(4));
  m.Sender = r.Get32();
  r.Get(m.Ephemeral.bytes);
  r.Get(m.Static);
  r.Get(m.Timestamp);
  r.Get(m.MAC1);
  r.Get(m.MAC2);
  return true;
}

void MessageResponse::Marshal(std::span<uint8_t, MessageResponseSize> out) const {
  Writer w(out);
  w.Put32(Type);
  w.Put32(Sender);
  w.Put32(Receiver);
  w.Put(Ephemeral.bytes);
  w.Put(Empty);
  w.Put(MAC1);
  w.Put(MAC2);
}

bool MessageResponse::Unmarshal(std::span<const uint8_t> in, MessageResponse& m) {
  if (in.size() != MessageResponseSize) return false;
  Reader r(in);
  m.Type = r.Get32();
  m.Sender = r.Get32();
  m.Receiver = r.Get32();
  r.Get(m.Ephemeral.bytes);
  r.Get(m.Empty);
  r.Get(m.MAC1);
  r.Get(m.MAC2);
  return true;
}

void MessageCookieReply::Marshal(std::span<uint8_t, MessageCookieReplySize> out) const {
  Writer w(out);
  w.Put32(Type);
  w.Put32(Receiver);
  w.Put(Nonce);
  w.Put(Cookie);
}

bool MessageCookieReply::Unmarshal(std::span<const uint8_t> in, MessageCookieReply& m) {
  if (in.size() != MessageCookieReplySize) return false;
  Reader r(in);
  m.Type = r.Get32();
  m.Receiver = r.Get32();
  r.Get(m.Nonce);
  r.Get(m.Cookie);
  return true;
}

// Leaves the long-term keys and last_timestamp alone, so an old initiation still counts as a
// replay after the handshake is cleared.
void Handshake::Clear() {
  Wipe(local_ephemeral.bytes);
  Wipe(remote_ephemeral.bytes);
  Wipe(chain_key);
  Wipe(hash);
  local_index = 0;
  state = HandshakeState::handshakeZeroed;
}

base::Result<MessageInitiation> Device::CreateMessageInitiation(Peer& peer) {
  std::shared_lock id_lock(static_identity_.mutex);
  Handshake& hs = peer.handshake_;
  std::unique_lock hs_lock(hs.mutex);

  hs.hash = InitialHash();
  hs.chain_key = InitialChainKey();
  auto eph = NewPrivateKey(random_);
  if (!eph) return base::Fail(eph.error());
  hs.local_ephemeral = *eph;

  // The responder begins with its own public key, so an initiation built for one device does not
  // open on another.
  MixHashInPlace(hs.hash, hs.remote_static.bytes);

  MessageInitiation msg;
  msg.Type = MessageInitiationType;
  msg.Ephemeral = hs.local_ephemeral.PublicKey();
  MixKey(hs.chain_key, msg.Ephemeral.bytes);
  MixHashInPlace(hs.hash, msg.Ephemeral.bytes);

  // Encrypt the static key.
  Bytes32 ss = hs.local_ephemeral.SharedSecret(hs.remote_static);
  // Tested here because ss is wiped before the result is acted on. An all-zero secret comes from a
  // low-order public key and would be known to anyone.
  bool zero = ConstantTimeIsZero(ss);
  Bytes32 key;
  KDF2(hs.chain_key, key, hs.chain_key, ss);
  Wipe(ss);
  if (zero) {
    Wipe(key);
    return base::Fail(ErrECDHAllZeros);
  }
  // Nonce 0 is used for every seal in the handshake; that holds only because KDF2 or KDF3 yields a
  // new key for each one.
  AeadSeal(msg.Static, key, 0, static_identity_.public_key.bytes, hs.hash);
  MixHashInPlace(hs.hash, msg.Static);

  // Encrypt the timestamp.
  if (ConstantTimeIsZero(hs.precomputed_static_static)) {
    Wipe(key);
    return base::Fail(ErrECDHAllZeros);
  }
  // This secret takes one of the two static private keys to compute, so a timestamp that opens
  // vouches for the static key sent with it.
  KDF2(hs.chain_key, key, hs.chain_key, hs.precomputed_static_static);
  tai64n::Timestamp ts = tai64n::Stamp(clock_.Now());
  AeadSeal(msg.Timestamp, key, 0, ts.bytes(), hs.hash);
  Wipe(key);

  // A new initiation replaces any handshake in progress, and its index with it.
  index_table_.Delete(hs.local_index);
  // The index is not part of the hash, so it can be drawn after both fields are sealed.
  auto index = index_table_.NewIndexForHandshake(peer.shared_from_this(), &hs);
  if (!index) return base::Fail(index.error());
  hs.local_index = *index;
  msg.Sender = *index;

  MixHashInPlace(hs.hash, msg.Timestamp);
  hs.state = HandshakeState::handshakeInitiationCreated;
  return msg;
}

// Repeats the initiator's steps on local copies and writes to the peer's handshake only after
// every check has passed, so a forged message leaves a handshake in progress intact. Each refusal
// returns null; only replay and flood are logged.
std::shared_ptr<Peer> Device::ConsumeMessageInitiation(const MessageInitiation& msg) {
  if (msg.Type != MessageInitiationType) return nullptr;

  std::shared_lock id_lock(static_identity_.mutex);
  Bytes32 hash;
  Bytes32 chain_key;
  Bytes32 key;
  // Wipes the local copies however this returns.
  struct Wiper {
    Bytes32 &a, &b, &c;
    ~Wiper() {
      Wipe(a);
      Wipe(b);
      Wipe(c);
    }
  } wiper{hash, chain_key, key};

  MixHash(Sum(hash), InitialHash(), static_identity_.public_key.bytes);
  MixHashInPlace(hash, msg.Ephemeral.bytes);
  KDF1(chain_key, InitialChainKey(), msg.Ephemeral.bytes);

  // Decrypt the static key.
  Bytes32 ss = static_identity_.private_key.SharedSecret(msg.Ephemeral);
  bool zero = ConstantTimeIsZero(ss);
  KDF2(chain_key, key, chain_key, ss);
  Wipe(ss);
  if (zero) return nullptr;
  NoisePublicKey peer_pk;
  if (!AeadOpen(peer_pk.bytes, key, 0, msg.Static, hash)) return nullptr;
  MixHashInPlace(hash, msg.Static);

  std::shared_ptr<Peer> peer = LookupPeer(peer_pk);
  if (!peer) return nullptr;
  Handshake& hs = peer->handshake_;

  // Decrypt the timestamp and check it against replay and flooding.
  tai64n::Timestamp ts;
  bool replay;
  bool flood;
  base::Time now = clock_.Now();
  {
    std::shared_lock hs_lock(hs.mutex);
    if (ConstantTimeIsZero(hs.precomputed_static_static)) return nullptr;
    KDF2(chain_key, key, chain_key, hs.precomputed_static_static);
    if (!AeadOpen(ts.bytes(), key, 0, msg.Timestamp, hash)) return nullptr;
    MixHashInPlace(hash, msg.Timestamp);
    replay = !ts.After(hs.last_timestamp);
    // Inclusive: an initiation exactly 20 ms after the last accepted one is still a flood.
    flood = now.Sub(hs.last_initiation_consumption) <= HandshakeInitationRate;
  }
  if (replay) {
    log_.Verbosef("{} - ConsumeMessageInitiation: handshake replay @ {}", peer->String(), ts.String());
    return nullptr;
  }
  if (flood) {
    log_.Verbosef("{} - ConsumeMessageInitiation: handshake flood", peer->String());
    return nullptr;
  }

  std::unique_lock hs_lock(hs.mutex);
  hs.hash = hash;
  hs.chain_key = chain_key;
  hs.remote_index = msg.Sender;
  hs.remote_ephemeral = msg.Ephemeral;
  // Compared again since another thread may have stored later values between the shared and the
  // exclusive lock; neither field may move back.
  if (ts.After(hs.last_timestamp)) hs.last_timestamp = ts;
  if (now.After(hs.last_initiation_consumption)) hs.last_initiation_consumption = now;
  hs.state = HandshakeState::handshakeInitiationConsumed;
  return peer;
}

base::Result<MessageResponse> Device::CreateMessageResponse(Peer& peer) {
  Handshake& hs = peer.handshake_;
  std::unique_lock hs_lock(hs.mutex);
  if (hs.state != HandshakeState::handshakeInitiationConsumed) return base::Fail(ErrInitiationNotConsumed);

  index_table_.Delete(hs.local_index);
  auto index = index_table_.NewIndexForHandshake(peer.shared_from_this(), &hs);
  // On failure this stores 0 rather than keeping the index just deleted.
  hs.local_index = index.value_or(0);
  if (!index) return base::Fail(index.error());

  MessageResponse msg;
  msg.Type = MessageResponseType;
  msg.Sender = hs.local_index;
  msg.Receiver = hs.remote_index;

  auto eph = NewPrivateKey(random_);
  if (!eph) return base::Fail(eph.error());
  hs.local_ephemeral = *eph;
  msg.Ephemeral = hs.local_ephemeral.PublicKey();
  MixHashInPlace(hs.hash, msg.Ephemeral.bytes);
  MixKey(hs.chain_key, msg.Ephemeral.bytes);

  // The initiator reaches both secrets from the other side, first with its ephemeral and then with
  // its static private key, against the public key in msg.Ephemeral.
  Bytes32 ss = hs.local_ephemeral.SharedSecret(hs.remote_ephemeral);
  MixKey(hs.chain_key, ss);
  ss = hs.local_ephemeral.SharedSecret(hs.remote_static);
  MixKey(hs.chain_key, ss);
  Wipe(ss);

  // Add the preshared key.
  Bytes32 tau;
  Bytes32 key;
  KDF3(hs.chain_key, tau, key, hs.chain_key, hs.preshared_key.bytes);
  MixHashInPlace(hs.hash, tau);
  // Nothing is encrypted, so Empty is just the 16-byte tag, which matches only if both sides agree
  // on hash, chaining key and preshared key.
  AeadSeal(msg.Empty, key, 0, {}, hs.hash);
  MixHashInPlace(hs.hash, msg.Empty);
  Wipe(tau);
  Wipe(key);

  hs.state = HandshakeState::handshakeResponseCreated;
  return msg;
}

// Finds the handshake by the index that CreateMessageInitiation handed out. It works on local
// copies, so a bad response leaves the handshake waiting for the real one.
std::shared_ptr<Peer> Device::ConsumeMessageResponse(const MessageResponse& msg) {
  if (msg.Type != MessageResponseType) return nullptr;

  IndexTableEntry lookup = index_table_.Lookup(msg.Receiver);
  if (!lookup.handshake) return nullptr;
  Handshake& hs = *lookup.handshake;

  Bytes32 hash;
  Bytes32 chain_key;
  {
    std::shared_lock id_lock(static_identity_.mutex);
    std::shared_lock hs_lock(hs.mutex);
    if (hs.state != HandshakeState::handshakeInitiationCreated) return nullptr;

    MixHash(Sum(hash), hs.hash, msg.Ephemeral.bytes);
    KDF1(chain_key, hs.chain_key, msg.Ephemeral.bytes);

    Bytes32 ss = hs.local_ephemeral.SharedSecret(msg.Ephemeral);
    MixKey(chain_key, ss);
    Wipe(ss);
    ss = static_identity_.private_key.SharedSecret(msg.Ephemeral);
    MixKey(chain_key, ss);
    Wipe(ss);

    // Add the preshared key.
    Bytes32 tau;
    Bytes32 key;
    KDF3(chain_key, tau, key, chain_key, hs.preshared_key.bytes);
    MixHashInPlace(hash, tau);
    std::array<uint8_t, 0> empty{};
    bool ok = AeadOpen(empty, key, 0, msg.Empty, hash);
    Wipe(tau);
    Wipe(key);
    if (!ok) {
      Wipe(hash);
      Wipe(chain_key);
      return nullptr;
    }
    MixHashInPlace(hash, msg.Empty);
  }

  std::unique_lock hs_lock(hs.mutex);
  hs.hash = hash;
  hs.chain_key = chain_key;
  hs.remote_index = msg.Sender;
  hs.state = HandshakeState::handshakeResponseConsumed;
  Wipe(hash);
  Wipe(chain_key);
  return lookup.peer;
}

// Derives the session keys from the finished handshake and consumes it: a second call fails on the
// state until another handshake completes.
base::Result<void> Peer::BeginSymmetricSession() {
  Handshake& hs = handshake_;
  std::unique_lock hs_lock(hs.mutex);

  Bytes32 send_key;
  Bytes32 recv_key;
  bool is_initiator;
  if (hs.state == HandshakeState::handshakeResponseConsumed) {
    KDF2(send_key, recv_key, hs.chain_key, {});
    is_initiator = true;
  } else if (hs.state == HandshakeState::handshakeResponseCreated) {
    // The outputs are taken in the opposite order to the initiator's, so that one side's send key
    // is the other's receive key.
    KDF2(recv_key, send_key, hs.chain_key, {});
    is_initiator = false;
  } else {
    return base::Fail(base::Errorf("invalid State for keypair derivation: {}", device::String(hs.state)));
  }

  Wipe(hs.chain_key);
  Wipe(hs.hash);
  Wipe(hs.local_ephemeral.bytes);
  hs.state = HandshakeState::handshakeZeroed;

  auto keypair = std::make_shared<Keypair>();
  keypair->send = send_key;
  keypair->receive = recv_key;
  Wipe(send_key);
  Wipe(recv_key);
  keypair->created = device_->clock_.Now();
  keypair->replay_filter.Reset();
  keypair->is_initiator = is_initiator;
  keypair->local_index = hs.local_index;
  keypair->remote_index = hs.remote_index;

  device_->index_table_.SwapIndexForKeypair(hs.local_index, keypair);
  // The index now belongs to the keypair. If it stayed here, the next handshake's Delete would
  // remove the running session from the table.
  hs.local_index = 0;

  std::unique_lock kp_lock(keypairs_.mutex);
  // The response has proved that the peer holds the keys, so the new keypair is used at once. An
  // unconfirmed next is newer than current and becomes previous: current 1, next 2 turns into
  // current 3, previous 2, and 1 is deleted.
  if (is_initiator) {
    std::shared_ptr<Keypair> old_previous = keypairs_.previous;
    if (keypairs_.Next()) {
      std::shared_ptr<Keypair> next = keypairs_.Next();
      keypairs_.StoreNext(nullptr);
      keypairs_.previous = next;
      device_->DeleteKeypair(keypairs_.current);
    } else {
      keypairs_.previous = keypairs_.current;
    }
    device_->DeleteKeypair(old_previous);
    keypairs_.current = keypair;
  } else {
    // The responder cannot yet know that its response arrived, so the keypair waits in next while
    // current goes on sending, until ReceivedWithKeypair promotes it.
    device_->DeleteKeypair(keypairs_.Next());
    keypairs_.StoreNext(keypair);
    device_->DeleteKeypair(keypairs_.previous);
    keypairs_.previous.reset();
  }
  return {};
}

bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& keypair) {
  // Turns away packets under other keypairs without taking the lock; the comparison is repeated
  // under it. A null keypair would equal an empty next, hence the second test.
  if (keypairs_.LoadNext() != keypair.get() || !keypair) return false;
  std::unique_lock lk(keypairs_.mutex);
  if (keypairs_.Next() != keypair) return false;
  device_->DeleteKeypair(keypairs_.previous);
  keypairs_.previous = keypairs_.current;
  keypairs_.current = keypairs_.Next();
  keypairs_.StoreNext(nullptr);
  return true;
}

}  // namespace engine::device
