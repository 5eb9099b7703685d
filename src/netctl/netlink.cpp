/*
 * Exchanges netlink messages with the kernel through libmnl and turns its refusals into errors.
 * Ack, Request and Dump differ in the flags they add and in who sees the data; all three number
 * the message, send it and leave the waiting to Receive. SendBatch instead drains answers already
 * queued, without blocking, and has BatchAnswers judge each datagram. Only that path fills in the
 * kernel's explanation and the refused message's sequence number; the others report the errno
 * alone.
 */
#include "netctl/netlink.h"

#include <libmnl/libmnl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace netctl {
namespace {

// Dumps come in datagrams sized by the reader's buffer; this is the size the kernel likes best.
constexpr size_t kReceiveSize = 65536;

// Passed through libmnl's void pointer. A null fn means data messages are ignored; err stays empty
// unless fn itself failed.
struct Callback {
  const Socket::MessageFn* fn;
  base::Error err;
};

int DataCallback(const nlmsghdr* nlh, void* data) {
  auto* cb = static_cast<Callback*>(data);
  if (!cb->fn) return MNL_CB_OK;
  if (auto r = (*cb->fn)(nlh); !r) {
    cb->err = r.error();
    return MNL_CB_ERROR;
  }
  return MNL_CB_OK;
}

}  // namespace

// libmnl zeroes both headers, so nlmsg_seq starts at 0, which the senders take as not yet
// numbered. The returned pointers lead into buf and live no longer than it does.
nlmsghdr* PutRequestHeader(MessageBuffer& buf, uint16_t type, size_t fixed, void** hdr) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  *hdr = mnl_nlmsg_put_extra_header(nlh, fixed);
  return nlh;
}

// Entries for absent types are left untouched, so the caller must clear tb first. A repeated type
// keeps its last attribute, and the pointers lead into the message itself.
void ParseAttrsInto(const nlmsghdr* nlh, size_t offset, const nlattr** tb, size_t n) {
  struct Target {
    const nlattr** tb;
    size_t n;
  } target{tb, n};
  mnl_attr_parse(
      nlh, static_cast<unsigned>(offset),
      [](const nlattr* attr, void* data) -> int {
        auto* t = static_cast<Target*>(data);
        uint16_t type = mnl_attr_get_type(attr);
        if (type < t->n) t->tb[type] = attr;
        return MNL_CB_OK;
      },
      &target);
}

base::Error KernelError(int err, std::string explanation, uint32_t seq) {
  return base::Make<KernelErrorNode>(err, std::move(explanation), seq);
}

std::string ExtAckText(const nlmsghdr* nlh) {
  if (!(nlh->nlmsg_flags & NLM_F_ACK_TLVS)) return {};
  if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(nlmsgerr)) return {};
  const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
  // Without NLM_F_CAPPED the refused message follows whole; otherwise only its header.
  size_t offset = sizeof(nlmsgerr);
  if (!(nlh->nlmsg_flags & NLM_F_CAPPED)) {
    // A shorter length would wrap the subtraction below. A refused message of 40 bytes gives an
    // offset of 20 + 24 = 44.
    if (e->msg.nlmsg_len < sizeof(nlmsghdr)) return {};
    offset += e->msg.nlmsg_len - sizeof(nlmsghdr);
  }
  if (offset > nlh->nlmsg_len - NLMSG_HDRLEN) return {};
  std::string text;
  mnl_attr_parse(
      nlh, static_cast<unsigned>(offset),
      [](const nlattr* attr, void* data) -> int {
        // The check for a terminating NUL must come first, since the text is then read as a C
        // string.
        if (mnl_attr_get_type(attr) == NLMSGERR_ATTR_MSG && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0) {
          *static_cast<std::string*>(data) = mnl_attr_get_str(attr);
        }
        return MNL_CB_OK;
      },
      &text);
  return text;
}

base::Result<Socket> Socket::Open(int protocol) {
  mnl_socket* nl = mnl_socket_open2(protocol, SOCK_CLOEXEC);
  if (!nl) return base::Fail(KernelError(errno));
  // Takes ownership before the bind, so a failed bind still closes the socket.
  Socket s(nl);
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return base::Fail(KernelError(errno));
  // Errors then carry only the failed message's header, and the kernel's own explanation.
  int one = 1;
  (void)mnl_socket_setsockopt(nl, NETLINK_CAP_ACK, &one, sizeof one);
  (void)mnl_socket_setsockopt(nl, NETLINK_EXT_ACK, &one, sizeof one);
  return s;
}

Socket::Socket(Socket&& other) noexcept : nl_(std::exchange(other.nl_, nullptr)), seq_(other.seq_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The old socket would leak if it were not closed before its pointer is overwritten.
    if (nl_) mnl_socket_close(nl_);
    nl_ = std::exchange(other.nl_, nullptr);
    seq_ = other.seq_;
  }
  return *this;
}

Socket::~Socket() {
  if (nl_) mnl_socket_close(nl_);
}

int Socket::fd() const { return mnl_socket_get_fd(nl_); }

base::Result<void> Socket::Send(const void* data, size_t len) {
  ssize_t n = mnl_socket_sendto(nl_, data, len);
  if (n < 0) return base::Fail(KernelError(errno));
  return {};
}

base::Result<void> Socket::Receive(uint32_t seq, const MessageFn* fn) {
  std::vector<char> buf(kReceiveSize);
  unsigned portid = mnl_socket_get_portid(nl_);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(KernelError(errno));
    }
    Callback cb{fn, {}};
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, DataCallback, &cb);
    if (rc == MNL_CB_ERROR || rc < 0) {
      // The caller's own failure goes first; errno says nothing about it.
      if (cb.err) return base::Fail(cb.err);
      return base::Fail(KernelError(errno));
    }
    // Reached on an acknowledgement or the end of a dump. Any other result means more datagrams
    // are due, so the loop reads on.
    if (rc == MNL_CB_STOP) return {};
  }
}

base::Result<void> Socket::Ack(nlmsghdr* nlh) {
  nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  // A number the caller has set is kept; Receive accepts only answers that carry it.
  if (nlh->nlmsg_seq == 0) nlh->nlmsg_seq = NextSeq();
  if (auto r = Send(nlh, nlh->nlmsg_len); !r) return r;
  return Receive(nlh->nlmsg_seq, nullptr);
}

base::Result<void> Socket::Request(nlmsghdr* nlh, const MessageFn& fn) {
  // Without the acknowledgement, Receive would block after a single answer, which does not end the
  // exchange by itself.
  nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  if (nlh->nlmsg_seq == 0) nlh->nlmsg_seq = NextSeq();
  if (auto r = Send(nlh, nlh->nlmsg_len); !r) return r;
  return Receive(nlh->nlmsg_seq, &fn);
}

base::Result<void> Socket::Dump(nlmsghdr* nlh, const MessageFn& fn) {
  // No acknowledgement is asked for: the kernel's done message ends a dump.
  nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_DUMP;
  if (nlh->nlmsg_seq == 0) nlh->nlmsg_seq = NextSeq();
  if (auto r = Send(nlh, nlh->nlmsg_len); !r) return r;
  return Receive(nlh->nlmsg_seq, &fn);
}

base::Result<void> Socket::SendBatch(std::span<const char> batch) {
  // A datagram larger than the send buffer is refused outright, so make room for the batch.
  int want = static_cast<int>(batch.size() + 4096);
  int have = 0;
  socklen_t len = sizeof have;
  if (getsockopt(fd(), SOL_SOCKET, SO_SNDBUF, &have, &len) == 0 && have < want) {
    // The forced variant may exceed the system's limit but needs privilege; the plain one is
    // capped at that limit.
    if (setsockopt(fd(), SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0) {
      (void)setsockopt(fd(), SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    }
  }
  if (auto r = Send(batch.data(), batch.size()); !r) return r;

  std::vector<char> buf(kReceiveSize);
  unsigned portid = mnl_socket_get_portid(nl_);
  for (;;) {
    // Must not block: a batch may leave no answers, and an empty queue is the normal end.
    ssize_t n = recv(fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return base::Fail(KernelError(errno));
    }
    if (auto r = BatchAnswers(std::span<const char>(buf.data(), static_cast<size_t>(n))); !r) return r;
    (void)portid;
  }
}

base::Result<void> BatchAnswers(std::span<const char> datagram) {
  // The walk checks lengths itself: libmnl's walk compares them as signed numbers, so a length
  // of 2^31 or more passes its check, and one that rounds up past 2^32 never moves on.
  size_t at = 0;
  // at never passes the datagram's size, so the subtraction cannot wrap.
  while (datagram.size() - at >= sizeof(nlmsghdr)) {
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(datagram.data() + at);
    const size_t len = nlh->nlmsg_len;
    if (len < sizeof(nlmsghdr) || len > datagram.size() - at) break;
    // Sequence numbers are not checked: every message of the batch has its own. An error
    // message too short for its error number is no answer.
    if (nlh->nlmsg_type == NLMSG_ERROR && len >= NLMSG_HDRLEN + sizeof(nlmsgerr)) {
      const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      // Zero is an acknowledgement. The lower bound below also keeps the negation from
      // overflowing: INT32_MIN becomes EPROTO, while -2 becomes 2.
      if (e->error != 0) {
        // The kernel's numbers are negated errnos; anything else is a malformed answer.
        const int err = e->error < 0 && e->error > -4096 ? -e->error : EPROTO;
        return base::Fail(KernelError(err, ExtAckText(nlh), e->msg.nlmsg_seq));
      }
    }
    // The last message may lack its padding: with 37 bytes left and a length of 37, the aligned 40
    // is cut to 37 and the walk ends exactly.
    at += std::min<size_t>(NLMSG_ALIGN(len), datagram.size() - at);
  }
  return {};
}

}  // namespace netctl
