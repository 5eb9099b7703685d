/*
 * Loads a capture file whole into memory, cuts it into frames and decodes them one at a time.
 * ReadPcap settles the byte order from the first four bytes and gives each frame the file's link
 * type; ParseIPv4 then uses that type, through NetworkOffset, to find where the IP header starts.
 * The byte-reading helpers do no bounds checks, so their callers compare sizes first. The payload
 * ParseIPv4 returns is a view into the frame's data, so the frame must outlive it.
 */
#include "testing/lab/pcap.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace testing::lab {
namespace {

constexpr size_t kMaxFrame = 256 * 1024;
constexpr size_t kMaxFrames = 1'000'000;
constexpr size_t kFileHeader = 24;
constexpr size_t kRecordHeader = 16;

// Unswapped means least significant byte first: d4 c3 b2 a1 in the file gives 0xa1b2c3d4. Going
// through uint8_t keeps bytes above 0x7f from being sign-extended into the higher bits.
uint32_t Load32(std::string_view s, size_t at, bool swapped) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return swapped ? b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3) : b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0);
}

uint16_t Big16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

std::string Dotted(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
  return fmt::format("{}.{}.{}.{}", b(0), b(1), b(2), b(3));
}

// Where the IP header starts in a frame of the link type, if it carries IPv4.
std::optional<size_t> NetworkOffset(const Frame& f) {
  const std::string_view d = f.data;
  switch (f.link_type) {
    case 1:  // Ethernet
      if (d.size() < 14 || Big16(d, 12) != 0x0800) return std::nullopt;
      return 14;
    // There is no link header to test here, so an IPv6 packet gets this far and is turned away by
    // the version check in ParseIPv4.
    case 101:  // raw IP
    case 228:  // raw IPv4
      return 0;
    case 113:  // Linux cooked v1: protocol at 14
      if (d.size() < 16 || Big16(d, 14) != 0x0800) return std::nullopt;
      return 16;
    case 276:  // Linux cooked v2: protocol at 0
      if (d.size() < 20 || Big16(d, 0) != 0x0800) return std::nullopt;
      return 20;
    default: return std::nullopt;
  }
}

}  // namespace

base::Result<std::vector<Frame>> ReadPcap(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("open {}", path));
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < kFileHeader) return base::Fail(base::Errorf("{}: {} bytes, no pcap header", path, file.size()));
  const uint32_t magic = Load32(file, 0, false);
  bool swapped;
  if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d) {
    swapped = false;
  } else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) {
    swapped = true;
  } else {
    return base::Fail(base::Errorf("{}: not a pcap file (magic {:#x})", path, magic));
  }
  const uint32_t link_type = Load32(file, 20, swapped) & 0xffff;
  std::vector<Frame> frames;
  size_t at = kFileHeader;
  while (at < file.size()) {
    // at never passes the file size, so this unsigned subtraction cannot wrap.
    if (file.size() - at < kRecordHeader) return base::Fail(base::Errorf("{}: cut record header at {}", path, at));
    const size_t captured = Load32(file, at + 8, swapped);
    if (captured > kMaxFrame) return base::Fail(base::Errorf("{}: frame of {} bytes at {}", path, captured, at));
    at += kRecordHeader;
    // The last record may be cut when the capture was ended while it was written.
    if (file.size() - at < captured) break;
    if (frames.size() == kMaxFrames) return base::Fail(base::Errorf("{}: more than {} frames", path, kMaxFrames));
    frames.push_back({link_type, file.substr(at, captured)});
    at += captured;
  }
  return frames;
}

std::optional<IPv4> ParseIPv4(const Frame& frame) {
  auto offset = NetworkOffset(frame);
  if (!offset) return std::nullopt;
  std::string_view ip = std::string_view(frame.data).substr(*offset);
  if (ip.size() < 20 || static_cast<uint8_t>(ip[0]) >> 4 != 4) return std::nullopt;
  const size_t header = (static_cast<uint8_t>(ip[0]) & 0x0f) * 4u;
  const size_t total = Big16(ip, 2);
  if (header < 20 || total < header || ip.size() < header) return std::nullopt;
  // Drops link padding: a 40-byte packet in a 60-byte Ethernet frame leaves 46 bytes here, 6 of
  // them padding. A packet cut by the capture keeps what is there.
  ip = ip.substr(0, std::min(total, ip.size()));
  IPv4 p;
  p.source = Dotted(ip, 12);
  p.destination = Dotted(ip, 16);
  p.protocol = static_cast<uint8_t>(ip[9]);
  std::string_view transport = ip.substr(header);
  p.payload = transport;
  // The low 13 bits are the fragment offset. Only the fragment at offset 0 holds the transport
  // header, so in later ones these bytes are data, not ports.
  const bool fragment = (Big16(ip, 6) & 0x1fff) != 0;
  if ((p.protocol == 17 || p.protocol == 6) && !fragment && transport.size() >= 4) {
    p.source_port = Big16(transport, 0);
    p.destination_port = Big16(transport, 2);
    size_t skip = 8;
    if (p.protocol == 6)
      skip = transport.size() >= 13 ? (static_cast<uint8_t>(transport[12]) >> 4) * 4u : transport.size();
    // The header may be longer than the captured bytes; without the min, substr would throw
    // instead of giving an empty payload.
    p.payload = transport.substr(std::min(skip, transport.size()));
  }
  return p;
}

}  // namespace testing::lab
