// The virtio-net header that a TUN device with offloads puts before every packet, and the two
// transformations around it: splitting a segment of up to 64 KB that the kernel hands over in
// one read into the packets it stands for, and merging consecutive TCP packets of one flow into
// one such segment, so that the kernel takes them with one write and passes them up its stack
// once.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace engine::tun {

inline constexpr size_t kVirtioNetHdrSize = 10;

inline constexpr uint8_t kVirtioNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTCPv4 = 1;
inline constexpr uint8_t kGsoTCPv6 = 4;
inline constexpr uint8_t kGsoUDPL4 = 5;
inline constexpr uint8_t kGsoECN = 0x80;

// Fields in host byte order (the device is never switched to another one).
struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  static VirtioNetHdr Decode(const uint8_t* p);
  void Encode(uint8_t* p) const;
};

// The one's-complement sum of data added to sum, not folded; data's bytes in memory order, so
// the folded result is stored back as it is.
uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> data);
uint16_t ChecksumFold(uint64_t sum);

// Splits the packet pkt that came with header h into the packets it stands for, written to
// out[i] from offset with their lengths in sizes[i], starting with segment `next` (0 at first).
// Returns how many were written; next is then the segment to go on with, or 0 when all are
// out. A packet without segmentation is copied whole, its checksum completed when the kernel
// left that to the reader. An error for a packet that cannot be split (it is to be dropped).
base::Result<size_t> SplitPacket(const VirtioNetHdr& h, std::span<const uint8_t> pkt, size_t& next,
                                 std::span<const std::span<uint8_t>> out, size_t offset, std::span<size_t> sizes);

// A run of packets written as one: iov[first, first + count) of the writer's vector.
struct WriteUnit {
  size_t first_packet = 0;
  size_t packets = 0;
  size_t first_iov = 0;
  size_t iovs = 0;
  size_t bytes = 0;
};

// Groups the packets bufs[i][offset:] for writing: consecutive TCP packets of one flow whose
// sequence numbers follow on, with equal headers but for lengths, and of one segment size (the
// last may be shorter), become one unit, its first packet's headers rewritten to describe the
// whole and the virtio-net header put into the kVirtioNetHdrSize bytes before its offset;
// every other packet is a unit of its own with an empty header. A packet joins a run only
// with valid checksums, since the kernel checks no merged packet again. Fills iovs (one per
// packet) and units; returns the count of units. offset must be at least kVirtioNetHdrSize.
size_t Coalesce(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<iovec> iovs,
                std::span<WriteUnit> units);

}  // namespace engine::tun
