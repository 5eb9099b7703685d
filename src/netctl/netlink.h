// A netlink socket of one protocol, open for the life of the object: requests with an
// acknowledgement, dumps, and nftables batches. Shared by the packages that talk to the kernel's
// routing, IPsec and packet-filter tables.
#pragma once

#include <linux/netlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

struct mnl_socket;

namespace netctl {

// Room for one request message; netlink messages are 4-byte aligned.
class MessageBuffer {
 public:
  static constexpr size_t kSize = 16384;
  MessageBuffer() : storage_(std::make_unique<Storage>()) {}
  char* data() { return storage_->bytes; }
  size_t size() const { return kSize; }

 private:
  struct Storage {
    alignas(8) char bytes[kSize] = {};
  };
  std::unique_ptr<Storage> storage_;
};

void ParseAttrsInto(const nlmsghdr* nlh, size_t offset, const nlattr** tb, size_t n);

// Attributes of a message by type; types at or above N are ignored.
template <size_t N>
using AttrTable = std::array<const nlattr*, N>;

// Parses the attributes that follow the message's fixed header of `offset` bytes.
template <size_t N>
AttrTable<N> ParseAttrs(const nlmsghdr* nlh, size_t offset) {
  AttrTable<N> tb{};
  ParseAttrsInto(nlh, offset, tb.data(), N);
  return tb;
}

// A request being built in buf: the netlink header and the fixed header of type T after it.
template <typename T>
struct Request {
  nlmsghdr* nlh;
  T* hdr;
};
nlmsghdr* PutRequestHeader(MessageBuffer& buf, uint16_t type, size_t fixed, void** hdr);
template <typename T>
Request<T> NewRequest(MessageBuffer& buf, uint16_t type) {
  void* hdr = nullptr;
  nlmsghdr* nlh = PutRequestHeader(buf, type, sizeof(T), &hdr);
  return {nlh, static_cast<T*>(hdr)};
}

class Socket {
 public:
  // Opens and binds a socket of the protocol (NETLINK_ROUTE, NETLINK_XFRM, NETLINK_NETFILTER).
  static base::Result<Socket> Open(int protocol);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  uint32_t NextSeq() { return ++seq_; }
  int fd() const;

  // Sends the request with NLM_F_ACK added and waits for its answer; a kernel error comes back
  // as an errno error without context, as the kernel gave it.
  base::Result<void> Ack(nlmsghdr* nlh);

  // Sends a request with NLM_F_ACK added, hands each answer to fn, and waits for the
  // acknowledgement.
  using MessageFn = std::function<base::Result<void>(const nlmsghdr*)>;
  base::Result<void> Request(nlmsghdr* nlh, const MessageFn& fn);

  // Sends a dump request (NLM_F_DUMP added) and hands each answer to fn; fn's failure ends the
  // dump with that error.
  base::Result<void> Dump(nlmsghdr* nlh, const MessageFn& fn);

  // Sends a prepared nftables batch in one datagram. The kernel handles the batch while the
  // datagram is sent, so every answer is queued when the send returns; the first error among
  // them fails the call.
  base::Result<void> SendBatch(std::span<const char> batch);

 private:
  explicit Socket(mnl_socket* nl) : nl_(nl) {}
  base::Result<void> Send(const void* data, size_t len);
  // Reads answers to seq until the kernel says done or acknowledges; fn sees data messages.
  base::Result<void> Receive(uint32_t seq, const MessageFn* fn);

  mnl_socket* nl_ = nullptr;
  uint32_t seq_ = 0;
};

// The kernel's error, as it gave it: its text is the errno's text without context, its number is
// found by base::ErrnoOf. The kernel's own explanation, when it sent one, and the sequence number
// of the message it refused travel along for diagnostics.
class KernelErrorNode : public base::ErrnoErrorNode {
 public:
  KernelErrorNode(int err, std::string explanation, uint32_t seq)
      : base::ErrnoErrorNode(err, ""), explanation_(std::move(explanation)), seq_(seq) {}
  const std::string& explanation() const { return explanation_; }
  uint32_t seq() const { return seq_; }

 private:
  std::string explanation_;
  uint32_t seq_;
};

base::Error KernelError(int err, std::string explanation = {}, uint32_t seq = 0);

// The kernel's explanation attached to an error message (extended acknowledgement), if any.
std::string ExtAckText(const nlmsghdr* nlh);

// The first refusal among the kernel's answers to a batch, one datagram of them; success when
// none refuses.
base::Result<void> BatchAnswers(std::span<const char> datagram);

}  // namespace netctl
