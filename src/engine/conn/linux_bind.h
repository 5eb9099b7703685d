// The bind over one IPv4 and one IPv6 UDP socket on the same port. Replies leave from the local
// address the peer's datagram arrived on (the sticky source), chosen per packet with
// packet-information control messages, so roaming between local addresses needs no re-binding.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

#include "engine/conn/bind.h"
#include "engine/conn/rwmutex.h"

namespace engine::conn {

struct Ipv4Source {
  std::array<uint8_t, 4> src{};
  int32_t ifindex = 0;
};

class LinuxSocketEndpoint final : public Endpoint {
 public:
  LinuxSocketEndpoint() = default;
  LinuxSocketEndpoint(const LinuxSocketEndpoint& other);
  LinuxSocketEndpoint& operator=(const LinuxSocketEndpoint& other);

  void ClearSrc() override;
  IP16 DstIP() const override;
  EndpointBytes DstToBytes() const override;
  std::string DstToString() const override;
  IP16 SrcIP() const override;
  std::string SrcToString() const override;
  std::shared_ptr<Endpoint> Clone() const override;
  bool Equal(const Endpoint& other) const override;

  bool IsV6() const;
  std::array<uint8_t, 4> Dst4() const;
  Ipv4Source Src4() const;
  uint16_t Port() const;
  uint32_t ZoneID() const;
  void ClearDst();

 private:
  friend class LinuxSocketBind;
  friend base::Result<std::shared_ptr<Endpoint>> ParseLinuxEndpoint(std::string_view s);

  struct Dst {
    uint16_t port = 0;
    uint32_t zone = 0;               // IPv6 only: scope id, the receiving interface for a received one
    std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes
    bool operator==(const Dst&) const = default;
  };
  struct Src {
    std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes; all zero: none
    int32_t ifindex = 0;             // IPv4 only
    bool operator==(const Src&) const = default;
  };

  // Guards dst_ and src_: senders, the receive path and the route listener reach one endpoint
  // from different tasks.
  mutable std::mutex mu_;
  Dst dst_;
  Src src_;
  bool is_v6_ = false;
};

// The endpoint parser of the Linux bind, usable without a bind.
base::Result<std::shared_ptr<Endpoint>> ParseLinuxEndpoint(std::string_view s);

// The zone of an IPv6 address as a scope id: empty is 0, an interface name its index, otherwise
// a decimal number.
base::Result<uint32_t> ZoneToUint32(std::string_view zone);

class LinuxSocketBind final : public Bind {
 public:
  // Closed: both sockets -1.
  LinuxSocketBind() = default;
  ~LinuxSocketBind() override;

  base::Result<void> Close() override;
  base::Result<OpenResult> Open(uint16_t port) override;
  base::Result<std::shared_ptr<Endpoint>> ParseEndpoint(std::string_view s) override;
  base::Result<void> Send(std::span<const uint8_t> buf, Endpoint& ep) override;
  // Equal datagrams go out as one segmented send where the kernel has UDP segmentation
  // offload, the rest with one sendmmsg per batch.
  base::Result<void> SendBatch(std::span<const std::span<const uint8_t>> bufs, Endpoint& ep, size_t& sent) override;
  base::Result<void> SetMark(uint32_t mark) override;

  struct Target;

 private:
  void TargetOf(const LinuxSocketEndpoint& e, Target& t) const;
  static bool SendEachOnce(Target& t, std::span<const std::span<const uint8_t>> bufs, size_t& went);
  // Names the sender of a datagram received on the IPv4 (IPv6) socket in e, under its lock.
  static void FillFrom(LinuxSocketEndpoint& e, const sockaddr_in& from, msghdr& msg);
  static void FillFrom(LinuxSocketEndpoint& e, const sockaddr_in6& from, msghdr& msg);
  template <typename Addr>
  base::Result<size_t> ReceiveBatch(int LinuxSocketBind::*sock, std::span<const std::span<uint8_t>> bufs,
                                    std::span<size_t> sizes, std::span<size_t> segments,
                                    std::span<std::shared_ptr<Endpoint>> eps);
  // The datagrams of a coalesced burst that a one-datagram receive has not handed out yet.
  struct Leftover {
    std::mutex mu;
    std::vector<uint8_t> bytes;
    size_t at = 0;
    size_t segment = 0;
    std::shared_ptr<Endpoint> ep;
  };
  template <typename Addr>
  base::Result<size_t> ReceiveOne(int LinuxSocketBind::*sock, Leftover& left, std::span<uint8_t> buf,
                                  std::shared_ptr<Endpoint>& ep);
  base::Result<size_t> Receive4(std::span<uint8_t> buf, std::shared_ptr<Endpoint>& ep);
  base::Result<size_t> Receive6(std::span<uint8_t> buf, std::shared_ptr<Endpoint>& ep);

  RWMutex mu_;
  int sock4_ = -1;
  int sock6_ = -1;
  Leftover left4_;
  Leftover left6_;
  std::atomic<bool> segmentation_{true};  // off once the kernel refused a segmented send
};

}  // namespace engine::conn
