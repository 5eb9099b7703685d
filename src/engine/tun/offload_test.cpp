/*
 * Builds IPv4 and IPv6 packets from a small description and runs them through ChecksumAdd,
 * SplitPacket and Coalesce, checking the bytes that come out. Packet writes the headers and
 * payload, and SegmentHeader describes the same shape as a virtio-net header, so the two must be
 * made from one Shape. Split output is judged by ExpectValid, which sums the checksums again, and
 * in the round trip also by merging it back and comparing it with the input. The helpers share
 * ChecksumAdd with the code under test, so that function is first checked against a plain
 * word-by-word sum.
 */
#include "engine/tun/offload.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace engine::tun {
namespace {

// Room before each packet for the header put in front of it; it must be at least kMaxHeaderSize,
// which is 10.
constexpr size_t kOffset = 16;

// Stores v in network byte order. Nothing checks the range: at + 1 must lie inside b.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}

// Unfolded sum of the pseudo-header, to be carried on over the upper layer. It reads only the
// addresses, bytes 12 to 19 for IPv4 and 8 to 39 for IPv6, so ip may hold the IP header alone. The
// length takes 16 bits for IPv4 and 32 for IPv6.
uint64_t Pseudo(const std::vector<uint8_t>& ip, bool v6, uint8_t proto, size_t l4len) {
  std::vector<uint8_t> p;
  if (v6) {
    p.assign(ip.begin() + 8, ip.begin() + 40);
    p.insert(p.end(), {static_cast<uint8_t>(l4len >> 24), static_cast<uint8_t>(l4len >> 16),
                       static_cast<uint8_t>(l4len >> 8), static_cast<uint8_t>(l4len), 0, 0, 0, proto});
  } else {
    p.assign(ip.begin() + 12, ip.begin() + 20);
    p.insert(p.end(), {0, proto, static_cast<uint8_t>(l4len >> 8), static_cast<uint8_t>(l4len)});
  }
  return ChecksumAdd(0, p);
}

// The defaults give a 1052-byte TCP/IPv4 packet: 20 + 32 + 1000. The tests use designated
// initializers, which must follow the order of declaration, so reordering fields can break them.
struct Shape {
  bool v6 = false;
  uint8_t proto = 6;
  size_t payload = 1000;
  uint8_t tcp_flags = 0x18;  // ACK, PSH
  uint32_t seq = 1000;
  uint16_t src_port = 40000;
  uint16_t id = 77;
  bool df = true;
};

size_t IpHeader(const Shape& s) { return s.v6 ? 40 : 20; }
size_t L4Header(const Shape& s) { return s.proto == 6 ? 32 : 8; }  // TCP with timestamps

// A packet of the given shape. With partial, its upper checksum field holds the pseudo-header
// sum, as the kernel leaves it for the reader to complete; otherwise the complete checksum.
std::vector<uint8_t> Packet(const Shape& s, bool partial) {
  const size_t iphl = IpHeader(s), l4hl = L4Header(s), l4len = l4hl + s.payload;
  // Zero-filled, which the sums below rely on: a checksum is computed while its own field still
  // counts as 0.
  std::vector<uint8_t> p(iphl + l4len);
  if (s.v6) {
    p[0] = 0x60;
    Put16(p, 4, static_cast<uint16_t>(l4len));
    p[6] = s.proto;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<uint8_t>(0x20 + i), p[24 + i] = static_cast<uint8_t>(0x40 + i);
  } else {
    p[0] = 0x45;
    Put16(p, 2, static_cast<uint16_t>(p.size()));
    Put16(p, 4, s.id);
    Put16(p, 6, s.df ? 0x4000 : 0);
    p[8] = 64;
    p[9] = s.proto;
    Put32(p, 12, 0x0A000001);
    Put32(p, 16, 0x0A000002);
    // The sum is taken over words as they lie in memory, so the result is copied back as it is; a
    // byte swap through Put16 would spoil it on a little-endian host.
    uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, std::span(p.data(), 20))));
    std::memcpy(&p[10], &c, 2);
  }
  Put16(p, iphl, s.src_port);
  Put16(p, iphl + 2, 443);
  if (s.proto == 6) {
    Put32(p, iphl + 4, s.seq);
    Put32(p, iphl + 8, 555);
    p[iphl + 12] = 0x80;  // 32-byte header
    p[iphl + 13] = s.tcp_flags;
    Put16(p, iphl + 14, 512);
    p[iphl + 20] = 1, p[iphl + 21] = 1, p[iphl + 22] = 8, p[iphl + 23] = 10;  // NOP NOP TS
    Put32(p, iphl + 24, 123456);
    Put32(p, iphl + 28, 654321);
  } else {
    Put16(p, iphl + 4, static_cast<uint16_t>(l4len));
  }
  // The bytes depend on seq as well as on position, so packets with different sequence numbers
  // usually carry different payloads.
  for (size_t i = 0; i < s.payload; ++i) p[iphl + l4hl + i] = static_cast<uint8_t>(i * 13 + s.seq);
  const size_t field = iphl + (s.proto == 6 ? 16 : 6);
  uint64_t pseudo = Pseudo(p, s.v6, s.proto, l4len);
  // The partial value is folded but not complemented. Summing the upper layer with this value left
  // in its field then includes the pseudo-header, and the complement of that sum is the finished
  // checksum.
  uint16_t c = partial ? ChecksumFold(pseudo)
                       : static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(pseudo, std::span(&p[iphl], l4len))));
  std::memcpy(&p[field], &c, 2);
  return p;
}

// Both checksums of a packet hold.
void ExpectValid(std::span<const uint8_t> p) {
  const bool v6 = (p[0] >> 4) == 6;
  const size_t iphl = v6 ? 40 : 20;
  const uint8_t proto = v6 ? p[6] : p[9];
  std::vector<uint8_t> ip(p.begin(), p.begin() + static_cast<ptrdiff_t>(iphl));
  if (!v6) {
    // Data summed together with its own complemented checksum folds to all ones, so the field need
    // not be cleared first.
    EXPECT_EQ(ChecksumFold(ChecksumAdd(0, std::span(p.data(), 20))), 0xFFFF) << "IPv4 header";
  }
  // The length comes from the span, not from the header, so a packet reported too long or too
  // short normally fails the sum.
  const size_t l4len = p.size() - iphl;
  EXPECT_EQ(ChecksumFold(ChecksumAdd(Pseudo(ip, v6, proto, l4len), p.subspan(iphl))), 0xFFFF) << "upper layer";
}

// The spans point into the vectors of store: those must not be resized, and a copy of this struct
// would still point at the buffers of the original.
struct Buffers {
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> spans;
  explicit Buffers(size_t n, size_t size = 2048) : store(n, std::vector<uint8_t>(size)) {
    for (auto& s : store) spans.emplace_back(s);
  }
};

// The checksum starts where the IP header ends; its field lies 16 bytes into a TCP header and 6
// into a UDP one. For TCP/IPv4 that is csum_start 20, csum_offset 16 and hdr_len 52.
VirtioNetHdr SegmentHeader(const Shape& s, uint16_t mss) {
  VirtioNetHdr h;
  h.flags = kVirtioNeedsCsum;
  h.gso_type = s.proto == 17 ? kGsoUDPL4 : s.v6 ? kGsoTCPv6 : kGsoTCPv4;
  h.hdr_len = static_cast<uint16_t>(IpHeader(s) + L4Header(s));
  h.gso_size = mss;
  h.csum_start = static_cast<uint16_t>(IpHeader(s));
  h.csum_offset = s.proto == 6 ? 16 : 6;
  return h;
}

// The wide sum folds to the plain sum of 16-bit words, whatever the length, the sum it starts
// from and the bytes (all ones carry the most), on the short path and the vector one.
TEST(Offload, ChecksumMatchesTheSumOfSixteenBitWords) {
  std::vector<uint8_t> mixed(1600), ones(1600, 0xFF);
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<uint8_t>(i * 151 + 7);
  std::vector<uint8_t> large(65535);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i % 7 == 0 ? 0xFF : i * 31 + 1);
  struct Case {
    const std::vector<uint8_t>* data;
    size_t from, to;  // lengths tried
    uint64_t start;
  };
  // A start of all ones in 64 bits overflows on the first nonzero word added, so a carry lost off
  // the top would show. The large case goes up to 65535 bytes, the longest an IPv4 packet can be.
  const Case cases[] = {{&mixed, 0, 1600, 0xFFFF},
                        {&ones, 0, 1600, 0xFFFFFFFFFFFFFFFF},
                        {&mixed, 1, 1600, 0},
                        {&large, 65400, 65535, 0xFFFF}};
  for (const Case& c : cases) {
    for (size_t len = c.from; len <= c.to; ++len) {
      const std::vector<uint8_t>& data = *c.data;
      // The reference stays within 16 bits by folding after every word: 0xFFFF + 1 gives 0x10000,
      // which folds to 1.
      uint64_t want = c.start;
      while (want >> 16) want = (want & 0xFFFF) + (want >> 16);
      for (size_t i = 0; i < len; i += 2) {
        // An odd last byte is paired with a zero after it in memory, as the Internet checksum
        // requires.
        uint8_t word[2] = {data[i], i + 1 < len ? data[i + 1] : uint8_t{0}};
        uint16_t w;
        std::memcpy(&w, word, 2);
        want += w;
        want = (want & 0xFFFF) + (want >> 16);
      }
      ASSERT_EQ(ChecksumFold(ChecksumAdd(c.start, std::span(data.data(), len))), ChecksumFold(want)) << len;
    }
  }
}

// A segment split into packets and merged again gives back the segment the kernel handed
// over, header for header; each packet between is a valid packet of its own.
TEST(Offload, SplitSegmentsMergeBackIntoTheSameSegment) {
  struct Case {
    const char* name;
    Shape shape;
    uint16_t mss;
  };
  // Both segment sizes make 1420-byte packets: 20 + 32 + 1368 and 40 + 32 + 1348. The first case
  // gives 8 packets, seven full ones and a last of 10000 - 7 * 1368 = 424 bytes. The 64 KB case
  // fills an IPv4 packet to its 65535-byte limit and gives 48.
  const Case cases[] = {
      {"TCP/IPv4, shorter last", {.payload = 10000}, 1368},
      {"TCP/IPv4 without DF", {.payload = 5472, .df = false}, 1368},
      {"TCP/IPv6, equal packets", {.v6 = true, .payload = 1348 * 4}, 1348},
      {"TCP/IPv4, one packet's worth", {.payload = 700}, 1368},
      {"TCP/IPv4, 64 KB", {.payload = 65535 - 52}, 1368},
      {"TCP/IPv4, odd last", {.payload = 2 * 1368 + 77}, 1368},
      {"TCP/IPv6, odd last", {.v6 = true, .payload = 1348 + 1001}, 1348},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> segment = Packet(c.shape, true);
    const VirtioNetHdr h = SegmentHeader(c.shape, c.mss);
    const size_t count = (c.shape.payload + c.mss - 1) / c.mss;
    // Two buffers more than needed, so the split ends because the segment is used up, not for want
    // of room; next is then back at 0.
    Buffers out(count + 2);
    std::vector<size_t> sizes(out.spans.size());
    size_t next = 0;
    auto n = SplitPacket(h, segment, next, out.spans, kOffset, sizes);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_EQ(*n, count);
    EXPECT_EQ(next, 0u);

    std::vector<std::span<uint8_t>> packets;
    for (size_t i = 0; i < count; ++i) {
      std::span<const uint8_t> p(out.spans[i].data() + kOffset, sizes[i]);
      ExpectValid(p);
      const size_t iphl = IpHeader(c.shape);
      // Sequence numbers advance by payload bytes: packet 2 of the first case starts at 1000 + 2 *
      // 1368 = 3736.
      EXPECT_EQ(base::LoadBE32(p.data() + iphl + 4), c.shape.seq + i * c.mss) << "packet " << i;
      const bool last = i + 1 == count;
      EXPECT_EQ((p[iphl + 13] & 0x08) != 0, last) << "PSH only on the last, packet " << i;
      if (!c.shape.v6) {
        EXPECT_EQ(base::LoadBE16(p.data() + 4), c.shape.id + i);
      }
      // The span keeps the kOffset bytes in front, because Coalesce takes whole buffers and finds
      // the packet at the offset.
      packets.push_back(out.spans[i].first(kOffset + sizes[i]));
    }

    std::vector<iovec> iovs(count);
    std::vector<WriteUnit> units(count);
    ASSERT_EQ(Coalesce(packets, kOffset, iovs, units), 1u);
    EXPECT_EQ(units[0].packets, count);
    // Joins the pieces in order, as writev would hand them to the kernel.
    std::vector<uint8_t> written;
    for (size_t i = 0; i < units[0].iovs; ++i) {
      auto* b = static_cast<const uint8_t*>(iovs[i].iov_base);
      written.insert(written.end(), b, b + iovs[i].iov_len);
    }
    // One virtio-net header and one set of packet headers remain; those of the later packets must
    // not be written.
    ASSERT_EQ(written.size(), kVirtioNetHdrSize + segment.size());
    EXPECT_EQ(units[0].bytes, written.size());
    VirtioNetHdr got = VirtioNetHdr::Decode(written.data());
    if (count == 1) {
      // Alone, a packet goes as it is, for the kernel to check like any other.
      EXPECT_EQ(got.gso_type, kGsoNone);
      EXPECT_EQ(got.flags, 0);
      // The byte comparison below would not hold here: the split completed the checksum, while
      // segment still has the partial sum.
      continue;
    }
    EXPECT_EQ(got.flags, h.flags);
    EXPECT_EQ(got.gso_type, h.gso_type);
    EXPECT_EQ(got.hdr_len, h.hdr_len);
    EXPECT_EQ(got.gso_size, h.gso_size);
    EXPECT_EQ(got.csum_start, h.csum_start);
    EXPECT_EQ(got.csum_offset, h.csum_offset);
    // This covers the rewritten fields too: the IP length and header checksum, the PSH flag, and
    // the TCP checksum turned back into the pseudo-header sum for the full length.
    EXPECT_TRUE(std::equal(segment.begin(), segment.end(), written.begin() + kVirtioNetHdrSize));
  }
}

// Only what the kernel could have sent as one segment is merged.
TEST(Offload, RunsEndWhereThePacketsStopFollowingOn) {
  struct Case {
    const char* name;
    std::vector<Shape> packets;
    bool corrupt_second = false;
    std::vector<size_t> units;  // packets per unit
  };
  // Plain ACK by default, since PSH would end a run. A packet is followed on by the one whose seq
  // is its own plus its payload.
  auto data = [](uint32_t seq, size_t payload = 1000, uint8_t flags = 0x10) {
    return Shape{.payload = payload, .tcp_flags = flags, .seq = seq};
  };
  // These variants keep seq 2000, so they would follow data(1000) but for the property changed
  // here.
  Shape other_flow = data(2000);
  other_flow.src_port = 40001;
  Shape v6 = data(2000);
  v6.v6 = true;
  Shape udp = data(2000);
  udp.proto = 17;
  Shape no_df = data(2000);
  no_df.df = false;
  no_df.id = 99;  // not the next ID
  Shape first_no_df = data(1000);
  first_no_df.df = false;
  // In the gap case 1000 + 1000 is not 2500, so a new run starts there, and 2500 + 1000 = 3500
  // continues it: {1, 2}. With another flow in between, the third packet follows the first in
  // sequence yet stays apart. The plain packets share ID 77 and still merge, so IDs matter only
  // without DF, where 99 after 77 ends the run.
  const Case cases[] = {
      {"following on", {data(1000), data(2000), data(3000)}, false, {3}},
      {"gap in sequence", {data(1000), data(2500), data(3500)}, false, {1, 2}},
      {"other flow", {data(1000), other_flow, data(2000)}, false, {1, 1, 1}},
      {"PSH ends the run", {data(1000), data(2000, 1000, 0x18), data(3000)}, false, {2, 1}},
      {"PSH on the first stands alone", {data(1000, 1000, 0x18), data(2000)}, false, {1, 1}},
      {"shorter ends the run", {data(1000), data(2000, 500), data(2500)}, false, {2, 1}},
      {"longer never joins", {data(1000, 500), data(1500)}, false, {1, 1}},
      {"FIN never merges", {data(1000), data(2000, 1000, 0x11)}, false, {1, 1}},
      {"bare ACK never merges", {data(1000), data(2000, 0)}, false, {1, 1}},
      {"IP version changes", {data(1000), v6}, false, {1, 1}},
      {"UDP is left alone", {data(1000), udp}, false, {1, 1}},
      {"IDs must count up without DF", {first_no_df, no_df}, false, {1, 1}},
      {"bad checksum stays out", {data(1000), data(2000), data(3000)}, true, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> store;
    std::vector<std::span<uint8_t>> bufs;
    for (const Shape& s : c.packets) {
      std::vector<uint8_t> b(kOffset);
      auto p = Packet(s, false);
      b.insert(b.end(), p.begin(), p.end());
      store.push_back(std::move(b));
    }
    // Flips the last payload byte after the checksum was computed. The third packet must not join
    // the bad second one either, hence three units.
    if (c.corrupt_second) store[1].back() ^= 0xFF;
    for (auto& b : store) bufs.emplace_back(b);
    std::vector<iovec> iovs(bufs.size());
    std::vector<WriteUnit> units(bufs.size());
    size_t u = Coalesce(bufs, kOffset, iovs, units);
    std::vector<size_t> got;
    for (size_t i = 0; i < u; ++i) got.push_back(units[i].packets);
    EXPECT_EQ(got, c.units);
  }
}

TEST(Offload, UdpSegmentsAndPartialChecksumsAreCompleted) {
  Shape udp{.proto = 17, .payload = 3000};
  std::vector<uint8_t> segment = Packet(udp, true);
  Buffers out(2);
  std::vector<size_t> sizes(2);
  size_t next = 0;
  // Two buffers for three datagrams: the third comes with the next call.
  auto n = SplitPacket(SegmentHeader(udp, 1200), segment, next, out.spans, kOffset, sizes);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  // The index of the first datagram not yet handed out. The caller keeps it and passes the same
  // header and segment again.
  EXPECT_EQ(next, 2u);
  for (size_t i = 0; i < 2; ++i) {
    ExpectValid(std::span<const uint8_t>(out.spans[i].data() + kOffset, sizes[i]));
    EXPECT_EQ(sizes[i], 20 + 8 + 1200u);
  }
  n = SplitPacket(SegmentHeader(udp, 1200), segment, next, out.spans, kOffset, sizes);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(next, 0u);
  // What remains of the payload: 3000 - 2 * 1200 = 600. It lands in the first buffer, over the
  // datagram of the previous call.
  EXPECT_EQ(sizes[0], 20 + 8 + 600u);
  ExpectValid(std::span<const uint8_t>(out.spans[0].data() + kOffset, sizes[0]));

  // One packet whose checksum the kernel left to complete.
  Shape tcp{.payload = 300};
  std::vector<uint8_t> one = Packet(tcp, true);
  VirtioNetHdr h = SegmentHeader(tcp, 0);
  // The checksum flag and offsets stay set, so the packet is completed but not split, and a
  // segment size of 0 is accepted.
  h.gso_type = kGsoNone;
  n = SplitPacket(h, one, next, out.spans, kOffset, sizes);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(sizes[0], one.size());
  ExpectValid(std::span<const uint8_t>(out.spans[0].data() + kOffset, sizes[0]));
}

TEST(Offload, MalformedSegmentsAreRefused) {
  Shape tcp{.payload = 3000};
  std::vector<uint8_t> segment = Packet(tcp, true);
  struct Case {
    const char* name;
    VirtioNetHdr h;
    size_t keep;  // bytes of the segment given
  };
  // The cases start from this header, which fits the segment, and spoil one aspect, so that a
  // refusal points to that aspect.
  VirtioNetHdr ok = SegmentHeader(tcp, 1000);
  VirtioNetHdr zero_mss = ok;
  zero_mss.gso_size = 0;
  VirtioNetHdr v6_type = ok;
  v6_type.gso_type = kGsoTCPv6;
  VirtioNetHdr unknown = ok;
  unknown.gso_type = 3;
  VirtioNetHdr bad_csum = ok;
  // Without segmentation the checksum position is what counts: 60000 lies far beyond the 3052
  // bytes of the packet.
  bad_csum.gso_type = kGsoNone;
  bad_csum.csum_start = 60000;
  const Case cases[] = {
      {"no segment size", zero_mss, segment.size()},
      {"type of the other IP version", v6_type, segment.size()},
      {"unknown type", unknown, segment.size()},
      {"headers cut", ok, 30},
      {"checksum field outside", bad_csum, segment.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffers out(4);
    std::vector<size_t> sizes(4);
    size_t next = 0;
    EXPECT_FALSE(SplitPacket(c.h, std::span(segment.data(), c.keep), next, out.spans, kOffset, sizes));
  }
  // A packet larger than the buffer it should go to.
  Buffers small(4, 600);
  std::vector<size_t> sizes(4);
  size_t next = 0;
  EXPECT_FALSE(SplitPacket(ok, segment, next, small.spans, kOffset, sizes));
}

}  // namespace
}  // namespace engine::tun
