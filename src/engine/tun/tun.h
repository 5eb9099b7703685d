// The device's local side: a Linux TUN interface that carries whole IP packets between the
// kernel and the engine, with its MTU and a watcher that turns link changes into events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace engine::tun {

// Bit flags, sent one at a time.
using Event = int;
inline constexpr Event EventUp = 1;         // the interface is running
inline constexpr Event EventDown = 2;       // the link went down
inline constexpr Event EventMTUUpdate = 4;  // link attributes changed, the MTU perhaps among them

// Every packet read or written is preceded by a 4-byte packet-information header, kept in the
// 4 bytes before the offset that Read and Write take; with offloads, by a 10-byte virtio-net
// header in the 10 bytes before it. The offset must be at least kMaxHeaderSize.
inline constexpr size_t kPacketInfoSize = 4;
inline constexpr size_t kMaxHeaderSize = 10;

class Device {
 public:
  virtual ~Device() = default;

  // Closes once; later calls do nothing and return no error.
  virtual base::Result<void> Close() = 0;
  // Link events; closed once the watchers have ended after Close.
  virtual base::Channel<Event> Events() = 0;
  virtual int File() = 0;
  virtual base::Result<void> Flush() = 0;
  virtual base::Result<int> MTU() = 0;
  virtual base::Result<std::string> Name() = 0;
  // Reads one packet into buf from offset (its header into the 4 bytes before) and returns
  // the packet's length. A closed device gives rwcancel::ErrClosed.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf, size_t offset) = 0;
  // Reads one packet as Read does when one is waiting, without waiting; none when none is.
  // The default never finds one, so that callers fall back to Read.
  virtual base::Result<std::optional<size_t>> TryRead(std::span<uint8_t> /*buf*/, size_t /*offset*/) {
    return std::optional<size_t>();
  }
  // Writes the packet buf[offset:] with its header put into the 4 bytes before offset; returns
  // the count the kernel took, header included.
  virtual base::Result<size_t> Write(std::span<uint8_t> buf, size_t offset) = 0;
  // Writes each packet bufs[i][offset:] as Write does, in order, into results[i]. The default
  // writes them one by one.
  virtual void WriteBatch(std::span<const std::span<uint8_t>> bufs, size_t offset,
                          std::span<base::Result<size_t>> results) {
    for (size_t i = 0; i < bufs.size() && i < results.size(); ++i) results[i] = Write(bufs[i], offset);
  }
  // Reads packets into bufs[i] from offset, their lengths into sizes[i], and returns their
  // count: one packet, or where the kernel hands over a segment of up to 64 KB at once, the
  // packets it is split into (those that do not fit come with the next calls). Waits for the
  // first unless wait is false; then 0 when none is waiting. Errors as Read. The default reads
  // one packet with Read or TryRead.
  virtual base::Result<size_t> ReadPackets(std::span<const std::span<uint8_t>> bufs, size_t offset,
                                           std::span<size_t> sizes, bool wait) {
    if (bufs.empty() || sizes.empty()) return size_t{0};
    if (wait) {
      auto n = Read(bufs[0], offset);
      if (!n) return base::Fail(n.error());
      sizes[0] = *n;
      return size_t{1};
    }
    auto n = TryRead(bufs[0], offset);
    if (!n) return base::Fail(n.error());
    if (!*n) return size_t{0};
    sizes[0] = **n;
    return size_t{1};
  }
  // How packets pass between the kernel and this device, for the log.
  virtual std::string Mode() const { return "one packet per read and write"; }
};

struct Options {
  base::Clock* clock = nullptr;             // paces the link probe; the system clock when none
  std::string clone_path = "/dev/net/tun";  // the TUN clone device
  // Asks the kernel for offloads (segments of up to 64 KB per read and write, with a virtio-net
  // header in place of the packet-information header); where it refuses, the device falls back
  // to one packet per read and write.
  bool offloads = true;
};

// Creates the interface name (at most 15 bytes) and sets its MTU.
base::Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu, Options options = {});
// Builds the device around an open TUN descriptor, which it owns from then on.
base::Result<std::unique_ptr<Device>> CreateTUNFromFile(base::UniqueFd file, int mtu, Options options = {});

// The events a datagram of link messages gives for the interface index, in order: for each
// RTM_NEWLINK of the interface, EventUp when it is running (or EventDown when it is not but an
// earlier message of the datagram was), then EventMTUUpdate.
void LinkEvents(std::span<const uint8_t> datagram, int32_t index, const std::function<void(Event)>& emit);

}  // namespace engine::tun
