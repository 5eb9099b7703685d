// The frames of a pcap file as tcpdump writes it, and the IPv4 headers in them: what the lab's
// leak tests need to tell what crossed a link, without a capture library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace testing::lab {

struct Frame {
  uint32_t link_type = 0;  // the file's link-layer type (1 Ethernet, 101 raw IP, 113/276 Linux cooked)
  std::string data;        // the captured bytes
};

// An IPv4 packet found in a frame; the ports are those of UDP and TCP (0 for other protocols).
struct IPv4 {
  std::string source, destination;  // dotted text
  uint8_t protocol = 0;
  uint16_t source_port = 0, destination_port = 0;
  std::string_view payload;  // past the transport header for UDP and TCP, past the IP header otherwise
};

// Reads a whole pcap file (either byte order, micro- or nanosecond stamps). Bounded: frames of
// at most 256 KiB, at most a million of them.
base::Result<std::vector<Frame>> ReadPcap(const std::string& path);

// The IPv4 packet a frame carries, if any (Ethernet without VLAN tags, raw IP, Linux cooked).
std::optional<IPv4> ParseIPv4(const Frame& frame);

}  // namespace testing::lab
