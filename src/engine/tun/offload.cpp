#include "engine/tun/offload.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/bytes.h"

namespace engine::tun {

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr size_t kIPv4HeaderSize = 20;
constexpr size_t kIPv6HeaderSize = 40;
constexpr size_t kTCPHeaderSize = 20;
constexpr size_t kUDPHeaderSize = 8;
constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10, kURG = 0x20, kCWR = 0x80;
// The largest IP packet a merged segment may become.
constexpr size_t kMaxMerged = 65535;

void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void StoreBE32(uint8_t* p, uint32_t v) {
  StoreBE16(p, static_cast<uint16_t>(v >> 16));
  StoreBE16(p + 2, static_cast<uint16_t>(v));
}
void StoreSum(uint8_t* p, uint16_t folded) { std::memcpy(p, &folded, 2); }

// The sum of the pseudo-header of an upper-layer packet of length len.
uint64_t PseudoSum(const uint8_t* ip, bool v6, uint8_t proto, size_t len) {
  uint8_t tail[4] = {0, 0, 0, proto};
  if (v6) {
    uint8_t l[4];
    StoreBE32(l, static_cast<uint32_t>(len));
    uint64_t s = ChecksumAdd(0, std::span(ip + 8, 32));
    s = ChecksumAdd(s, std::span<const uint8_t>(l, 4));
    return ChecksumAdd(s, std::span<const uint8_t>(tail, 4));
  }
  StoreBE16(tail + 2, static_cast<uint16_t>(len));
  tail[0] = 0;
  tail[1] = proto;
  uint64_t s = ChecksumAdd(0, std::span(ip + 12, 8));
  return ChecksumAdd(s, std::span<const uint8_t>(tail, 4));
}

void FinishIPv4Checksum(uint8_t* ip, size_t ihl) {
  ip[10] = ip[11] = 0;
  StoreSum(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, std::span(ip, ihl)))));
}

}  // namespace

VirtioNetHdr VirtioNetHdr::Decode(const uint8_t* p) {
  VirtioNetHdr h;
  h.flags = p[0];
  h.gso_type = p[1];
  std::memcpy(&h.hdr_len, p + 2, 2);
  std::memcpy(&h.gso_size, p + 4, 2);
  std::memcpy(&h.csum_start, p + 6, 2);
  std::memcpy(&h.csum_offset, p + 8, 2);
  return h;
}

void VirtioNetHdr::Encode(uint8_t* p) const {
  p[0] = flags;
  p[1] = gso_type;
  std::memcpy(p + 2, &hdr_len, 2);
  std::memcpy(p + 4, &gso_size, 2);
  std::memcpy(p + 6, &csum_start, 2);
  std::memcpy(p + 8, &csum_offset, 2);
}

namespace {

// a + b with the end-around carry of one's-complement addition.
uint64_t AddCarry(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s + (s < a ? 1 : 0);
}

// Whole 64-bit words into two wide accumulators (no carry is lost below 2^64 words): the
// one's-complement sum of 16-bit words equals that of wider words once folded.
uint64_t ChecksumAddScalar(uint64_t sum, const uint8_t* p, size_t n) {
  unsigned __int128 a = sum, b = 0;
  for (; n >= 16; p += 16, n -= 16) {
    uint64_t w[2];
    std::memcpy(w, p, 16);
    a += w[0];
    b += w[1];
  }
  // The tail keeps its place in its words; the rest of them is zero.
  for (size_t k = 0; n > 0; k += 8) {
    const size_t m = std::min<size_t>(n, 8);
    uint64_t w = 0;
    std::memcpy(&w, p + k, m);
    a += w;
    n -= m;
  }
  a += b;
  return AddCarry(static_cast<uint64_t>(a), static_cast<uint64_t>(a >> 64));
}

#if defined(__x86_64__)
// 64 bytes a round: each 32-bit word widened into a 64-bit lane, so no carry is lost before
// 2^32 rounds; the sum of 32-bit words folds like that of 16-bit words. About three times the
// scalar rate on a full-sized packet. Sums the first n / 64 * 64 bytes.
[[gnu::target("avx2")]] uint64_t ChecksumAddWide(const uint8_t* p, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i lo = zero, hi = zero;
  for (; n >= 64; p += 64, n -= 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    lo = _mm256_add_epi64(lo, _mm256_unpacklo_epi32(a, zero));
    hi = _mm256_add_epi64(hi, _mm256_unpackhi_epi32(a, zero));
    lo = _mm256_add_epi64(lo, _mm256_unpacklo_epi32(b, zero));
    hi = _mm256_add_epi64(hi, _mm256_unpackhi_epi32(b, zero));
  }
  alignas(32) uint64_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), lo);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4), hi);
  uint64_t s = 0;
  for (uint64_t lane : lanes) s = AddCarry(s, lane);
  return s;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
#if defined(__x86_64__)
  // Below this the set-up and the final reduction cost more than they save.
  constexpr size_t kWideFrom = 256;
  if (n >= kWideFrom && HasAvx2()) {
    const size_t wide = n / 64 * 64;
    sum = AddCarry(sum, ChecksumAddWide(p, wide));
    p += wide;  // a multiple of 64: the rest keeps its words' places
    n -= wide;
  }
#endif
  return ChecksumAddScalar(sum, p, n);
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

base::Result<size_t> SplitPacket(const VirtioNetHdr& h, std::span<const uint8_t> pkt, size_t& next,
                                 std::span<const std::span<uint8_t>> out, size_t offset, std::span<size_t> sizes) {
  const size_t room = std::min(out.size(), sizes.size());
  if (room == 0) return size_t{0};
  const uint8_t gso = h.gso_type & ~kGsoECN;
  if (gso == kGsoNone) {
    next = 0;
    if (out[0].size() < offset + pkt.size()) return base::Fail(base::NewError("packet larger than its buffer"));
    uint8_t* dst = out[0].data() + offset;
    std::memcpy(dst, pkt.data(), pkt.size());
    if (h.flags & kVirtioNeedsCsum) {
      const size_t start = h.csum_start, field = start + h.csum_offset;
      if (field + 2 > pkt.size()) return base::Fail(base::NewError("checksum outside the packet"));
      StoreSum(dst + field,
               static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, std::span(dst + start, pkt.size() - start)))));
    }
    sizes[0] = pkt.size();
    return size_t{1};
  }

  const bool tcp = gso == kGsoTCPv4 || gso == kGsoTCPv6;
  if (!tcp && gso != kGsoUDPL4) return base::Fail(base::Errorf("unknown segmentation type {}", gso));
  if (pkt.empty()) return base::Fail(base::NewError("empty segment"));
  const bool v6 = (pkt[0] >> 4) == 6;
  if ((gso == kGsoTCPv4 && v6) || (gso == kGsoTCPv6 && !v6) || (!v6 && (pkt[0] >> 4) != 4)) {
    return base::Fail(base::NewError("segment of the wrong IP version"));
  }
  const uint8_t proto = tcp ? kProtoTCP : kProtoUDP;
  size_t iphl = kIPv6HeaderSize;
  if (v6) {
    if (pkt.size() < kIPv6HeaderSize || pkt[6] != proto) return base::Fail(base::NewError("unexpected IPv6 header"));
  } else {
    iphl = size_t{pkt[0] & 0x0Fu} * 4;
    if (iphl < kIPv4HeaderSize || pkt.size() < iphl || pkt[9] != proto) {
      return base::Fail(base::NewError("unexpected IPv4 header"));
    }
  }
  size_t l4hl = kUDPHeaderSize;
  if (tcp) {
    if (pkt.size() < iphl + kTCPHeaderSize) return base::Fail(base::NewError("segment shorter than its headers"));
    l4hl = static_cast<size_t>(pkt[iphl + 12] >> 4) * 4;
    if (l4hl < kTCPHeaderSize) return base::Fail(base::NewError("bad TCP header length"));
  }
  const size_t hdrs = iphl + l4hl;
  const size_t mss = h.gso_size;
  if (pkt.size() <= hdrs || mss == 0) return base::Fail(base::NewError("segment without payload or size"));
  const size_t payload = pkt.size() - hdrs;
  const size_t count = (payload + mss - 1) / mss;
  const uint16_t id = v6 ? 0 : base::LoadBE16(pkt.data() + 4);
  const uint32_t seq = tcp ? base::LoadBE32(pkt.data() + iphl + 4) : 0;

  // Every checksum is summed from the segment and from values in registers, never read back
  // from the packet being written: a read of bytes just stored in other widths waits until the
  // stores before it reach the cache, and those include the whole payload copied into a buffer
  // that is usually cold. The parts the packets share are summed once: the headers with their
  // changing fields left out, and the pseudo-header's addresses.
  std::array<uint8_t, 120> fixed{};  // an IP and a TCP header of 60 bytes each at most
  std::memcpy(fixed.data(), pkt.data(), hdrs);
  uint8_t* fixed_l4 = fixed.data() + iphl;
  if (!v6) fixed[2] = fixed[3] = fixed[4] = fixed[5] = fixed[10] = fixed[11] = 0;  // length, id, checksum
  if (tcp) {
    std::memset(fixed_l4 + 4, 0, 4);  // sequence number
    fixed_l4[12] = fixed_l4[13] = 0;  // header length and flags
    fixed_l4[16] = fixed_l4[17] = 0;  // checksum
  } else {
    std::memset(fixed_l4 + 4, 0, 4);  // length, checksum
  }
  const uint64_t ip_sum = v6 ? 0 : ChecksumAdd(0, std::span<const uint8_t>(fixed.data(), iphl));
  const uint64_t l4_sum = ChecksumAdd(0, std::span<const uint8_t>(fixed_l4, l4hl));
  const uint64_t addr_sum = v6 ? ChecksumAdd(0, pkt.subspan(8, 32)) : ChecksumAdd(0, pkt.subspan(12, 8));
  const uint8_t data_offset = tcp ? pkt[iphl + 12] : 0;
  const uint8_t flags = tcp ? pkt[iphl + 13] : 0;
  // A 16-bit big-endian field as the sum sees it (bytes in memory order).
  auto word = [](uint32_t v) { return uint64_t{__builtin_bswap16(static_cast<uint16_t>(v))}; };

  size_t written = 0;
  size_t i = next;
  for (; i < count && written < room; ++i, ++written) {
    const size_t chunk = std::min(mss, payload - i * mss);
    if (out[written].size() < offset + hdrs + chunk)
      return base::Fail(base::NewError("segment larger than its buffer"));
    std::span<const uint8_t> data = pkt.subspan(hdrs + i * mss, chunk);
    uint8_t* dst = out[written].data() + offset;
    std::memcpy(dst, pkt.data(), hdrs);
    std::memcpy(dst + hdrs, data.data(), chunk);
    const size_t l4len = l4hl + chunk;
    if (v6) {
      StoreBE16(dst + 4, static_cast<uint16_t>(l4len));
    } else {
      const auto total = static_cast<uint16_t>(hdrs + chunk), ident = static_cast<uint16_t>(id + i);
      StoreBE16(dst + 2, total);
      StoreBE16(dst + 4, ident);
      StoreSum(dst + 10, static_cast<uint16_t>(~ChecksumFold(AddCarry(AddCarry(ip_sum, word(total)), word(ident)))));
    }
    uint64_t sum = AddCarry(addr_sum, word(proto));
    sum = v6 ? AddCarry(AddCarry(sum, word(static_cast<uint32_t>(l4len) >> 16)), word(static_cast<uint32_t>(l4len)))
             : AddCarry(sum, word(static_cast<uint32_t>(l4len)));
    sum = AddCarry(sum, l4_sum);
    uint8_t* l4 = dst + iphl;
    size_t field = 6;
    if (tcp) {
      const uint32_t s = seq + static_cast<uint32_t>(i * mss);
      uint8_t f = flags;
      if (i + 1 < count) f &= static_cast<uint8_t>(~(kFIN | kPSH));
      if (i > 0) f &= static_cast<uint8_t>(~kCWR);
      StoreBE32(l4 + 4, s);
      l4[13] = f;
      sum = AddCarry(AddCarry(sum, word(s >> 16)), word(s));
      sum = AddCarry(sum, word((uint32_t{data_offset} << 8) | f));
      field = 16;
    } else {
      StoreBE16(l4 + 4, static_cast<uint16_t>(l4len));
      sum = AddCarry(sum, word(static_cast<uint32_t>(l4len)));
    }
    uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(sum, data)));
    if (!tcp && c == 0) c = 0xFFFF;  // zero would mean "no checksum"
    StoreSum(l4 + field, c);
    sizes[written] = hdrs + chunk;
  }
  next = i < count ? i : 0;
  return written;
}

namespace {

// A packet that may take part in a merged segment, as far as its own headers say.
struct TcpPacket {
  uint8_t* ip = nullptr;
  size_t len = 0;
  bool v6 = false;
  size_t iphl = 0;
  size_t tcphl = 0;
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
  bool checked = false;  // checksums verified
  bool ok = false;
};

TcpPacket Parse(std::span<uint8_t> pkt) {
  TcpPacket t;
  if (pkt.empty()) return t;
  t.ip = pkt.data();
  t.len = pkt.size();
  const uint8_t* p = pkt.data();
  if ((p[0] >> 4) == 4) {
    // No options, no fragment, the length exact.
    if (t.len < kIPv4HeaderSize + kTCPHeaderSize || p[0] != 0x45 || p[9] != kProtoTCP) return t;
    if ((base::LoadBE16(p + 6) & 0x3FFF) != 0 || base::LoadBE16(p + 2) != t.len) return t;
    t.iphl = kIPv4HeaderSize;
  } else if ((p[0] >> 4) == 6) {
    if (t.len < kIPv6HeaderSize + kTCPHeaderSize || p[6] != kProtoTCP) return t;
    if (base::LoadBE16(p + 4) + kIPv6HeaderSize != t.len) return t;
    t.v6 = true;
    t.iphl = kIPv6HeaderSize;
  } else {
    return t;
  }
  const uint8_t* tcp = p + t.iphl;
  t.tcphl = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (t.tcphl < kTCPHeaderSize || t.iphl + t.tcphl > t.len) return t;
  t.payload = t.len - t.iphl - t.tcphl;
  t.seq = base::LoadBE32(tcp + 4);
  t.flags = tcp[13];
  // Only plain data with an acknowledgement merges; PSH may end a run.
  if (t.payload == 0 || (t.flags & (kFIN | kSYN | kRST | kURG | kCWR)) || !(t.flags & kACK)) return t;
  t.ok = true;
  return t;
}

bool ChecksumsValid(TcpPacket& t) {
  if (t.checked) return true;
  if (!t.v6 && ChecksumFold(ChecksumAdd(0, std::span(t.ip, t.iphl))) != 0xFFFF) return false;
  const size_t l4 = t.len - t.iphl;
  uint64_t s = ChecksumAdd(PseudoSum(t.ip, t.v6, kProtoTCP, l4), std::span(t.ip + t.iphl, l4));
  if (ChecksumFold(s) != 0xFFFF) return false;
  t.checked = true;
  return true;
}

// Whether p follows on head's run of `count` packets that so far holds `payload` bytes.
bool Follows(const TcpPacket& head, size_t count, size_t payload, const TcpPacket& p) {
  if (!p.ok || p.v6 != head.v6 || p.tcphl != head.tcphl || p.payload > head.payload) return false;
  if (head.iphl + head.tcphl + payload + p.payload > kMaxMerged) return false;
  if (p.seq != head.seq + static_cast<uint32_t>(payload)) return false;
  const uint8_t* a = head.ip;
  const uint8_t* b = p.ip;
  if (head.v6) {
    if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 6, b + 6, 34) != 0) return false;
  } else {
    // Version to TOS, flags to protocol, and the addresses; without DF the IDs must count up.
    if (std::memcmp(a, b, 2) != 0 || std::memcmp(a + 6, b + 6, 4) != 0 || std::memcmp(a + 12, b + 12, 8) != 0) {
      return false;
    }
    const bool df = base::LoadBE16(a + 6) & 0x4000;
    if (!df && base::LoadBE16(b + 4) != static_cast<uint16_t>(base::LoadBE16(a + 4) + count)) return false;
  }
  const uint8_t* ta = a + head.iphl;
  const uint8_t* tb = b + p.iphl;
  // Ports, acknowledgement, header length, window and options equal; flags but PSH equal.
  if (std::memcmp(ta, tb, 4) != 0 || std::memcmp(ta + 8, tb + 8, 5) != 0 || std::memcmp(ta + 14, tb + 14, 2) != 0) {
    return false;
  }
  if ((ta[13] & ~kPSH) != (tb[13] & ~kPSH) || (ta[13] & kPSH)) return false;
  return std::memcmp(ta + kTCPHeaderSize, tb + kTCPHeaderSize, head.tcphl - kTCPHeaderSize) == 0;
}

}  // namespace

size_t Coalesce(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<iovec> iovs,
                std::span<WriteUnit> units) {
  const size_t n = std::min({bufs.size(), iovs.size(), units.size()});
  size_t u = 0;
  for (size_t i = 0; i < n;) {
    std::span<uint8_t> first = bufs[i].subspan(offset);
    uint8_t* hdr = bufs[i].data() + offset - kVirtioNetHdrSize;
    VirtioNetHdr vh;  // none: the kernel checks the packet as it would any other
    size_t count = 1;
    size_t payload = 0;
    TcpPacket head = Parse(first);
    if (head.ok && i + 1 < n && ChecksumsValid(head)) {
      payload = head.payload;
      for (size_t j = i + 1; j < n; ++j) {
        TcpPacket p = Parse(bufs[j].subspan(offset));
        if (!Follows(head, count, payload, p) || !ChecksumsValid(p)) break;
        payload += p.payload;
        ++count;
        const bool last = p.payload < head.payload || (p.flags & kPSH);
        if (last) break;
      }
    }
    iovs[i] = iovec{hdr, kVirtioNetHdrSize + first.size()};
    size_t bytes = iovs[i].iov_len;
    for (size_t k = 1; k < count; ++k) {
      std::span<uint8_t> p = bufs[i + k].subspan(offset + head.iphl + head.tcphl);
      iovs[i + k] = iovec{p.data(), p.size()};
      bytes += p.size();
    }
    if (count > 1) {
      // The first packet's headers now describe the whole segment; the kernel completes the
      // checksum from the pseudo-header sum left in its field.
      uint8_t* ip = head.ip;
      uint8_t* tcp = ip + head.iphl;
      const size_t total = head.iphl + head.tcphl + payload;
      if (head.v6) {
        StoreBE16(ip + 4, static_cast<uint16_t>(total - kIPv6HeaderSize));
      } else {
        StoreBE16(ip + 2, static_cast<uint16_t>(total));
        FinishIPv4Checksum(ip, head.iphl);
      }
      std::span<uint8_t> last = bufs[i + count - 1].subspan(offset);
      tcp[13] |= static_cast<uint8_t>(last[head.iphl + 13] & kPSH);
      StoreSum(tcp + 16, ChecksumFold(PseudoSum(ip, head.v6, kProtoTCP, total - head.iphl)));
      vh.flags = kVirtioNeedsCsum;
      vh.gso_type = head.v6 ? kGsoTCPv6 : kGsoTCPv4;
      vh.hdr_len = static_cast<uint16_t>(head.iphl + head.tcphl);
      vh.gso_size = static_cast<uint16_t>(head.payload);
      vh.csum_start = static_cast<uint16_t>(head.iphl);
      vh.csum_offset = 16;
    }
    vh.Encode(hdr);
    units[u++] = WriteUnit{.first_packet = i, .packets = count, .first_iov = i, .iovs = count, .bytes = bytes};
    i += count;
  }
  return u;
}

}  // namespace engine::tun
