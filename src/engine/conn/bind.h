// The device's network side: a Bind carries WireGuard datagrams to and from peers, and an
// Endpoint names one peer's address together with the local address its datagrams arrived on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace engine::conn {

// The orderly end of a receive or send: the bind's socket is closed. Receive tasks compare
// against it by identity and stop without logging.
extern const base::Error ErrNetClosed;          // "use of closed network connection"
extern const base::Error ErrBindAlreadyOpen;    // "bind is already open"
extern const base::Error ErrWrongEndpointType;  // "endpoint type does not correspond with bind type"

// An IPv6 address, or an IPv4 address in IPv4-mapped form.
using IP16 = std::array<uint8_t, 16>;

// The address bytes of an endpoint as the cookie MACs take them; 12 bytes for IPv4, 28 for IPv6.
struct EndpointBytes {
  std::array<uint8_t, 28> data{};
  size_t size = 0;
  std::span<const uint8_t> Span() const { return {data.data(), size}; }
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Forgets the sticky source; the kernel then picks the source by its routes.
  virtual void ClearSrc() = 0;
  virtual IP16 DstIP() const = 0;
  virtual EndpointBytes DstToBytes() const = 0;
  // "a.b.c.d:port" or "[v6]:port" (no zone).
  virtual std::string DstToString() const = 0;
  virtual IP16 SrcIP() const = 0;
  virtual std::string SrcToString() const = 0;

  // The receive path fills one endpoint object per datagram in place; whoever keeps an
  // endpoint past that (a peer roaming to it) keeps a copy, so no datagram allocates.
  virtual std::shared_ptr<Endpoint> Clone() const = 0;
  // The same destination and the same sticky source.
  virtual bool Equal(const Endpoint& other) const = 0;
};

// One receive task's function: receives one datagram into buf and returns its length. ep names
// the sender afterwards; an endpoint of this bind that nobody else holds is filled in place,
// otherwise a new one replaces it.
struct ReceiveFunc {
  std::string name;  // "v4" or "v6", for log lines
  std::function<base::Result<size_t>(std::span<uint8_t> buf, std::shared_ptr<Endpoint>& ep)> fn;
  // Receives up to bufs.size() datagrams with one call, waiting only for the first, and returns
  // their count; sizes[i] and eps[i] describe datagram i as fn's result and ep would. Where the
  // kernel coalesces a burst of one sender, bufs[i] may hold several datagrams back to back:
  // segments[i] is then the size of each (the last may be shorter), 0 for a single datagram;
  // a buffer of 65,535 bytes takes any burst whole. Absent: the receive task calls fn once per
  // datagram.
  std::function<base::Result<size_t>(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                     std::span<size_t> segments, std::span<std::shared_ptr<Endpoint>> eps)>
      batch;

  const std::string& PrettyName() const { return name; }
  base::Result<size_t> operator()(std::span<uint8_t> buf, std::shared_ptr<Endpoint>& ep) const { return fn(buf, ep); }
};

struct OpenResult {
  std::vector<ReceiveFunc> fns;  // IPv4 first, then IPv6; only the sockets that are open
  uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;

  // Closes the sockets and wakes the receive tasks; a closed bind stays closed without error.
  virtual base::Result<void> Close() = 0;
  // Opens the sockets on port (0: any free one).
  virtual base::Result<OpenResult> Open(uint16_t port) = 0;
  // Parses "host:port" with a literal address; never looks a name up.
  virtual base::Result<std::shared_ptr<Endpoint>> ParseEndpoint(std::string_view s) = 0;
  virtual base::Result<void> Send(std::span<const uint8_t> buf, Endpoint& ep) = 0;
  // Sends bufs to ep in order. sent counts the leading buffers that went out; on an error it
  // is the index of the buffer the error belongs to, and nothing after it was sent. The
  // default sends them one by one.
  virtual base::Result<void> SendBatch(std::span<const std::span<const uint8_t>> bufs, Endpoint& ep, size_t& sent) {
    for (sent = 0; sent < bufs.size(); ++sent) {
      if (auto r = Send(bufs[sent], ep); !r) return r;
    }
    return {};
  }
  // Sets the firewall mark of the open sockets.
  virtual base::Result<void> SetMark(uint32_t mark) = 0;
};

}  // namespace engine::conn
