// Sizes of the data path's wire format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/device/noise_protocol.h"

namespace engine::device {

// Shorter datagrams carry no message and are dropped.
inline constexpr size_t MinMessageSize = MessageKeepaliveSize;
// Transport content is padded with zeros to a multiple of this.
inline constexpr size_t PaddingMultiple = 16;
inline constexpr size_t IPv4HeaderSize = 20;
inline constexpr size_t IPv6HeaderSize = 40;

// The length that a transport content of size bytes is padded to on a device with this MTU
// (0: unknown): the next multiple of 16, but never beyond the MTU for the part of the content
// that fits in the last MTU-sized piece, so padding never makes a packet the MTU cannot carry.
size_t PaddedSize(size_t size, int32_t mtu);

}  // namespace engine::device
