#!/usr/bin/env python3
"""An independent WireGuard handshake peer for interoperability tests.

Written from the published protocol description (Noise_IKpsk2 over Curve25519,
ChaCha20-Poly1305 and BLAKE2s, with MAC1/MAC2 and XChaCha20-Poly1305 cookies). It reads one
command a line on standard input and answers with one line on standard output; byte strings
travel as hex. Commands:

  keys PRIV REMOTE_PUB PSK        -> ok OWN_PUB (starts a fresh peer)
  initiation SENDER               -> MESSAGE (148 bytes, MACs added)
  consume_initiation MESSAGE      -> ok | fail REASON
  response SENDER                 -> MESSAGE (92 bytes, MACs added; transport keys derived)
  consume_response MESSAGE        -> ok | fail REASON (transport keys derived)
  seal COUNTER PLAIN              -> SEALED (transport send key)
  open COUNTER SEALED             -> PLAIN | fail
  check_macs MESSAGE SOURCE       -> mac1=0|1 mac2=0|1 (as the receiving device)
  cookie_reply MESSAGE SOURCE     -> REPLY (64 bytes, as the receiving device under load)
  consume_cookie REPLY            -> ok | fail (as the sender of the last message)
  quit
"""

import hashlib
import hmac
import os
import struct
import sys
import time

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"
LABEL_MAC1 = b"mac1----"
LABEL_COOKIE = b"cookie--"


def blake_hash(data):
    return hashlib.blake2s(data).digest()


def blake_mac(key, data):
    return hashlib.blake2s(data, digest_size=16, key=key).digest()


def hmac_blake(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def kdf(n, key, data):
    prk = hmac_blake(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = hmac_blake(prk, prev + bytes([i]))
        out.append(prev)
    return out


def aead_seal(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, ad)


def aead_open(key, counter, sealed, ad):
    return ChaCha20Poly1305(key).decrypt(b"\0" * 4 + struct.pack("<Q", counter), sealed, ad)


def rotl32(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))

    def qr(a, b, c, d):
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF
        s[d] = rotl32(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF
        s[b] = rotl32(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF
        s[d] = rotl32(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF
        s[b] = rotl32(s[b] ^ s[c], 7)

    for _ in range(10):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def xaead_seal(key, nonce24, plain, ad):
    sub = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(sub).encrypt(b"\0" * 4 + nonce24[16:], plain, ad)


def xaead_open(key, nonce24, sealed, ad):
    sub = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(sub).decrypt(b"\0" * 4 + nonce24[16:], sealed, ad)


def public_bytes(priv):
    return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def dh(priv, pub):
    return priv.exchange(X25519PublicKey.from_public_bytes(pub))


def tai64n_now():
    ns = time.time_ns()
    return struct.pack(">QI", (1 << 62) + 10 + ns // 1_000_000_000, ns % 1_000_000_000)


class Peer:
    def __init__(self):
        self.static = None
        self.static_pub = None
        self.remote_pub = None
        self.psk = b"\0" * 32
        self.ck = self.h = None
        self.ephemeral = None
        self.sender = 0
        self.remote_index = 0
        self.remote_ephemeral = None
        self.send_key = self.recv_key = None
        self.last_mac1 = None
        self.cookie = None
        self.secret = os.urandom(32)

    def add_macs(self, body):
        mac1 = blake_mac(blake_hash(LABEL_MAC1 + self.remote_pub), body)
        self.last_mac1 = mac1
        mac2 = blake_mac(self.cookie, body + mac1) if self.cookie else b"\0" * 16
        return body + mac1 + mac2

    def own_mac1_ok(self, msg):
        return hmac.compare_digest(blake_mac(blake_hash(LABEL_MAC1 + self.static_pub), msg[:-32]), msg[-32:-16])

    def initial(self, responder_pub):
        ck = blake_hash(CONSTRUCTION)
        h = blake_hash(blake_hash(ck + IDENTIFIER) + responder_pub)
        return ck, h

    def initiation(self, sender):
        ck, h = self.initial(self.remote_pub)
        self.ephemeral = X25519PrivateKey.generate()
        epub = public_bytes(self.ephemeral)
        (ck,) = kdf(1, ck, epub)
        h = blake_hash(h + epub)
        ck, k = kdf(2, ck, dh(self.ephemeral, self.remote_pub))
        static = aead_seal(k, 0, self.static_pub, h)
        h = blake_hash(h + static)
        ck, k = kdf(2, ck, dh(self.static, self.remote_pub))
        stamp = aead_seal(k, 0, tai64n_now(), h)
        h = blake_hash(h + stamp)
        self.ck, self.h, self.sender = ck, h, sender
        return self.add_macs(struct.pack("<I", 1) + struct.pack("<I", sender) + epub + static + stamp)

    def consume_initiation(self, msg):
        if len(msg) != 148 or msg[:4] != b"\x01\0\0\0":
            return "fail type"
        if not self.own_mac1_ok(msg):
            return "fail mac1"
        ck, h = self.initial(self.static_pub)
        sender, epub, static, stamp = struct.unpack("<I", msg[4:8])[0], msg[8:40], msg[40:88], msg[88:116]
        (ck,) = kdf(1, ck, epub)
        h = blake_hash(h + epub)
        ck, k = kdf(2, ck, dh(self.static, epub))
        spub = aead_open(k, 0, static, h)
        if spub != self.remote_pub:
            return "fail static"
        h = blake_hash(h + static)
        ck, k = kdf(2, ck, dh(self.static, spub))
        aead_open(k, 0, stamp, h)
        h = blake_hash(h + stamp)
        self.ck, self.h, self.remote_index, self.remote_ephemeral = ck, h, sender, epub
        return "ok"

    def response(self, sender):
        ck, h = self.ck, self.h
        self.ephemeral = X25519PrivateKey.generate()
        epub = public_bytes(self.ephemeral)
        (ck,) = kdf(1, ck, epub)
        h = blake_hash(h + epub)
        (ck,) = kdf(1, ck, dh(self.ephemeral, self.remote_ephemeral))
        (ck,) = kdf(1, ck, dh(self.ephemeral, self.remote_pub))
        ck, t, k = kdf(3, ck, self.psk)
        h = blake_hash(h + t)
        empty = aead_seal(k, 0, b"", h)
        h = blake_hash(h + empty)
        self.recv_key, self.send_key = kdf(2, ck, b"")
        self.sender = sender
        return self.add_macs(struct.pack("<III", 2, sender, self.remote_index) + epub + empty)

    def consume_response(self, msg):
        if len(msg) != 92:
            return "fail size"
        typ, sender, receiver = struct.unpack("<III", msg[:12])
        if typ != 2 or receiver != self.sender:
            return "fail header"
        if not self.own_mac1_ok(msg):
            return "fail mac1"
        epub, empty = msg[12:44], msg[44:60]
        ck, h = self.ck, self.h
        (ck,) = kdf(1, ck, epub)
        h = blake_hash(h + epub)
        (ck,) = kdf(1, ck, dh(self.ephemeral, epub))
        (ck,) = kdf(1, ck, dh(self.static, epub))
        ck, t, k = kdf(3, ck, self.psk)
        h = blake_hash(h + t)
        aead_open(k, 0, empty, h)
        self.send_key, self.recv_key = kdf(2, ck, b"")
        self.remote_index = sender
        return "ok"

    def check_macs(self, msg, source):
        cookie = blake_mac(self.secret, source)
        mac2 = hmac.compare_digest(blake_mac(cookie, msg[:-16]), msg[-16:])
        return "mac1=%d mac2=%d" % (self.own_mac1_ok(msg), mac2)

    def cookie_reply(self, msg, source):
        cookie = blake_mac(self.secret, source)
        nonce = os.urandom(24)
        sealed = xaead_seal(blake_hash(LABEL_COOKIE + self.static_pub), nonce, cookie, msg[-32:-16])
        return struct.pack("<II", 3, struct.unpack("<I", msg[4:8])[0]) + nonce + sealed

    def consume_cookie(self, reply):
        if len(reply) != 64 or struct.unpack("<I", reply[:4])[0] != 3 or self.last_mac1 is None:
            return "fail"
        self.cookie = xaead_open(blake_hash(LABEL_COOKIE + self.remote_pub), reply[8:32], reply[32:64], self.last_mac1)
        return "ok"


def main():
    peer = Peer()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        try:
            if cmd == "quit":
                return
            if cmd == "keys":
                peer = Peer()
                peer.static = X25519PrivateKey.from_private_bytes(bytes.fromhex(args[0]))
                peer.static_pub = public_bytes(peer.static)
                peer.remote_pub = bytes.fromhex(args[1])
                peer.psk = bytes.fromhex(args[2])
                out = "ok " + peer.static_pub.hex()
            elif cmd == "initiation":
                out = peer.initiation(int(args[0])).hex()
            elif cmd == "consume_initiation":
                out = peer.consume_initiation(bytes.fromhex(args[0]))
            elif cmd == "response":
                out = peer.response(int(args[0])).hex()
            elif cmd == "consume_response":
                out = peer.consume_response(bytes.fromhex(args[0]))
            elif cmd == "seal":
                out = aead_seal(peer.send_key, int(args[0]), bytes.fromhex(args[1]), b"").hex()
            elif cmd == "open":
                out = aead_open(peer.recv_key, int(args[0]), bytes.fromhex(args[1]), b"").hex()
            elif cmd == "check_macs":
                out = peer.check_macs(bytes.fromhex(args[0]), bytes.fromhex(args[1]))
            elif cmd == "cookie_reply":
                out = peer.cookie_reply(bytes.fromhex(args[0]), bytes.fromhex(args[1])).hex()
            elif cmd == "consume_cookie":
                out = peer.consume_cookie(bytes.fromhex(args[0]))
            else:
                out = "fail unknown command"
        except Exception as e:  # an authentication failure or a malformed message
            out = "fail " + type(e).__name__
        print(out, flush=True)


if __name__ == "__main__":
    main()
