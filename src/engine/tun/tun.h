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
// 4 bytes before the offset that Read and Write take; the offset must be at least 4.
inline constexpr size_t kPacketInfoSize = 4;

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
};

struct Options {
  base::Clock* clock = nullptr;             // paces the link probe; the system clock when none
  std::string clone_path = "/dev/net/tun";  // the TUN clone device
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
