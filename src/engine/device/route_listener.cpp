// Keeps each peer's cached source address valid: after every IPv4 route change the listener
// asks the kernel how it would now route to each peer, and clears a cached source whose
// interface is no longer the one the kernel would use.
#include "engine/device/route_listener.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "engine/conn/linux_bind.h"
#include "engine/device/device.h"

namespace engine::device {

namespace {

constexpr size_t kRouteHeader = sizeof(nlmsghdr) + sizeof(rtmsg);  // 28

// Query numbers to the peers asked about; replaced by an empty one at every announcement, so
// replies to an older pass find nothing.
struct QueryTable {
  std::mutex mu;
  // Weak references, so a query still waiting for its answer doesn't keep a removed peer alive;
  // the reply then finds an expired entry and stops.
  std::unordered_map<uint32_t, std::weak_ptr<Peer>> entries;
};

}  // namespace

// The message is a 16-byte netlink header, a 12-byte rtmsg and three 8-byte attributes: 16 + 12 +
// 24 = 52. Header fields and the mark are in host byte order, as netlink wants them, while the
// addresses are copied byte for byte. Fields not set here stay zero.
std::array<uint8_t, RouteQuerySize> RouteQuery(uint32_t seq, const std::array<uint8_t, 4>& dst,
                                               const std::array<uint8_t, 4>& src, uint32_t mark) {
  std::array<uint8_t, RouteQuerySize> q{};
  base::StoreHost<uint32_t>(&q[0], RouteQuerySize);
  base::StoreHost<uint16_t>(&q[4], RTM_GETROUTE);
  base::StoreHost<uint16_t>(&q[6], NLM_F_REQUEST);
  base::StoreHost<uint32_t>(&q[8], seq);
  q[16] = AF_INET;  // rtmsg: family, destination and source lengths
  q[17] = 32;
  q[18] = 32;
  // Each attribute is a 2-byte length, a 2-byte type and a 4-byte value. The length counts its own
  // header, hence 8, and the next attribute starts 8 bytes on: 28, 36, 44.
  auto attr = [&](size_t at, uint16_t type, const uint8_t* value) {
    base::StoreHost<uint16_t>(&q[at], 8);
    base::StoreHost<uint16_t>(&q[at + 2], type);
    std::memcpy(&q[at + 4], value, 4);
  };
  attr(28, RTA_DST, dst.data());
  attr(36, RTA_SRC, src.data());
  uint8_t m[4];
  base::StoreHost<uint32_t>(m, mark);
  attr(44, RTA_MARK, m);
  return q;
}

void WalkRouteMessages(std::span<const uint8_t> datagram, const std::function<bool(uint32_t, uint32_t)>& reply,
                       const std::function<void()>& announce) {
  std::span<const uint8_t> remain = datagram;
  while (remain.size() >= sizeof(nlmsghdr)) {
    uint32_t len = base::LoadHost<uint32_t>(remain.data());
    uint16_t type = base::LoadHost<uint16_t>(remain.data() + 4);
    uint32_t seq = base::LoadHost<uint32_t>(remain.data() + 8);
    // A length below the header size could leave the walk standing still (0 would loop forever),
    // and one beyond the remaining bytes would read past the datagram. Either ends the whole walk.
    if (len > remain.size() || len < sizeof(nlmsghdr)) break;
    if (type == RTM_NEWROUTE || type == RTM_DELROUTE) {
      if (seq >= 1 && seq <= MaxRouteQuerySeq) {
        if (len > kRouteHeader) {
          std::span<const uint8_t> attrs = remain.subspan(kRouteHeader, len - kRouteHeader);
          while (attrs.size() >= 4) {
            uint16_t alen = base::LoadHost<uint16_t>(attrs.data());
            uint16_t atype = base::LoadHost<uint16_t>(attrs.data() + 2);
            if (alen < 4 || alen > attrs.size()) break;
            if (atype == RTA_OIF && alen == 8) {
              // This leaves only the attribute loop; the next message in the datagram is still
              // walked.
              if (!reply(seq, base::LoadHost<uint32_t>(attrs.data() + 4))) break;
            }
            // Attributes are padded to 4 bytes, but the last may lack its padding: with a length
            // of 6 and 6 bytes left, the aligned 8 is cut to 6.
            attrs = attrs.subspan(std::min<size_t>(RTA_ALIGN(alen), attrs.size()));
          }
        }
      } else {
        announce();
      }
    }
    remain = remain.subspan(len);
  }
}

base::Result<std::shared_ptr<rwcancel::RWCancel>> Device::StartRouteListener(const std::shared_ptr<conn::Bind>& bind) {
  // Success with a null pointer: with any other bind no listener runs.
  if (!dynamic_cast<conn::LinuxSocketBind*>(bind.get())) return std::shared_ptr<rwcancel::RWCancel>();
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "socket"));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Joining this group brings the change announcements; answers to the queries arrive on the same
  // socket.
  sa.nl_groups = RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    base::Error err = base::ErrnoError(errno, "bind");
    ::close(fd);
    return base::Fail(err);
  }
  auto cancel = rwcancel::RWCancel::New(fd);
  if (!cancel) {
    ::close(fd);
    return base::Fail(cancel.error());
  }
  std::shared_ptr<rwcancel::RWCancel> shared(std::move(*cancel));
  tasks_.Start([this, fd, shared] { RoutineRouteListener(fd, shared); });
  return shared;
}

void Device::RoutineRouteListener(int fd, std::shared_ptr<rwcancel::RWCancel> cancel) {
  std::mutex table_mu;
  std::shared_ptr<QueryTable> current;
  base::WaitGroup passes;

  // One pass of queries, numbered from 1, over the peers in the map's order. It ends at the
  // first peer it cannot ask about (IPv6, or no cached source interface).
  auto query_pass = [this, &cancel](const std::shared_ptr<QueryTable>& table) {
    // Locks nest here as peer map, peer, table. The reply handler releases the table before it
    // locks a peer, so the two can't block each other.
    std::shared_lock lk(peers_.mutex);
    uint32_t seq = 1;
    for (auto& [pk, peer] : peers_.key_map) {
      std::array<uint8_t, RouteQuerySize> query;
      {
        std::shared_lock pl(peer->mu_);
        auto* ep = dynamic_cast<conn::LinuxSocketEndpoint*>(peer->endpoint_.get());
        if (!ep) continue;
        if (ep->IsV6()) return;
        conn::Ipv4Source src = ep->Src4();
        if (src.ifindex == 0) return;
        {
          std::lock_guard tl(table->mu);
          // Stored before the query is written, since the answer may be handled on the listener's
          // thread at once.
          table->entries[seq] = peer;
        }
        query = RouteQuery(seq, ep->Dst4(), src.src, net_.fwmark.load(std::memory_order_relaxed));
      }
      if (!cancel->Write(query)) return;
      ++seq;
    }
  };

  auto reply = [&](uint32_t seq, uint32_t oif) -> bool {
    std::shared_ptr<QueryTable> table;
    {
      std::lock_guard lk(table_mu);
      table = current;
    }
    if (!table) return false;
    std::shared_ptr<Peer> peer;
    {
      std::lock_guard lk(table->mu);
      auto it = table->entries.find(seq);
      if (it != table->entries.end()) peer = it->second.lock();
    }
    if (!peer) return false;
    bool cleared = false;
    {
      std::unique_lock pl(peer->mu_);
      auto* ep = dynamic_cast<conn::LinuxSocketEndpoint*>(peer->endpoint_.get());
      if (!ep) return false;
      // Both sides are compared as 64-bit values, so a large unsigned index can't pass for a
      // negative one. With a cached interface of 3, an answer of 3 keeps the source and an answer
      // of 2 clears it.
      if (static_cast<int64_t>(oif) != ep->Src4().ifindex) {
        ep->ClearSrc();
        cleared = true;
      }
    }
    if (on_route_checked_) on_route_checked_(*peer, cleared);
    return cleared;
  };

  auto announce = [&] {
    auto table = std::make_shared<QueryTable>();
    {
      std::lock_guard lk(table_mu);
      // Published before the pass starts, so its answers are looked up in this table. An older
      // pass still running keeps filling its own table, which is no longer consulted.
      current = table;
    }
    // Counted before the task starts, so the final wait can't miss it; the task uses this
    // function's locals by reference. Running it as a separate task leaves this thread free to
    // receive the answers.
    passes.Add(1);
    tasks_.Start([&, table] {
      query_pass(table);
      passes.Done();
    });
  };

  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      // Nothing to read yet or an interrupted call waits for readiness and tries again; a false
      // result from that wait, or any other error, ends the listener.
      if ((errno == EAGAIN || errno == EINTR) && cancel->ReadyRead()) continue;
      break;
    }
    WalkRouteMessages(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), reply, announce);
  }
  // The passes write to the socket: it stays open until they are done.
  passes.Wait();
  ::close(fd);
  cancel->Close();
}

}  // namespace engine::device
