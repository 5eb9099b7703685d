#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <liburing.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "engine/rwcancel/rwcancel.h"
#include "engine/tun/offload.h"
#include "engine/tun/tun.h"

namespace engine::tun {

namespace {

constexpr size_t kIfReqSize = IFNAMSIZ + 64;  // the block every interface ioctl passes
constexpr uint32_t kLinkGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;

// One ioctl by interface name through a datagram socket opened for the call.
base::Result<int32_t> IfIoctl(unsigned long request, const std::string& name, int32_t value) {
  base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return base::Fail(base::ErrnoError(errno, "socket"));
  alignas(8) uint8_t block[kIfReqSize] = {};
  std::memcpy(block, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  std::memcpy(block + IFNAMSIZ, &value, sizeof value);
  if (::ioctl(s.Get(), request, block) < 0) return base::Fail(base::ErrnoError(errno, ""));
  int32_t out;
  std::memcpy(&out, block + IFNAMSIZ, sizeof out);
  return out;
}

// An anonymous mapping of its own: the read ring's 2 MiB go back to the system when the device
// goes, and freeing them does not move the allocator's thresholds for everyone else.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() { Reset(); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  bool Map(size_t size) {
    Reset();
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
    return true;
  }
  void Reset() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  uint8_t* get() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class NativeTun final : public Device {
 public:
  NativeTun(base::UniqueFd file, Options options, bool vnet, std::string mode)
      : fd_(file.Release()),
        clock_(options.clock ? *options.clock : base::SystemClock()),
        vnet_(vnet),
        mode_(std::move(mode)),
        events_(5),
        errors_(5) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    shutdown_ = std::move(ctx);
    shutdown_cancel_ = std::move(cancel);
  }

  ~NativeTun() override {
    base::IgnoreError(Close(), "nothing to report a close error to in a destructor");
    if (listener_.joinable()) listener_.join();
    if (probe_.joinable()) probe_.join();
    // No listener ran: nothing else releases these.
    if (netlink_fd_ >= 0) ::close(netlink_fd_);
    if (fd_ >= 0) ::close(fd_);
    if (ring_inited_) io_uring_queue_exit(&ring_);
    if (reads_.inited) io_uring_queue_exit(&reads_.ring);
  }

  base::Result<void> Init(int mtu) {
    auto tun_cancel = rwcancel::RWCancel::New(fd_);
    if (!tun_cancel) return base::Fail(tun_cancel.error());
    tun_cancel_ = std::move(*tun_cancel);

    auto name = Name();
    if (!name) return base::Fail(name.error());
    auto index = IfIoctl(SIOCGIFINDEX, *name, 0);
    if (!index) return base::Fail(index.error());
    index_ = *index;

    base::UniqueFd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!nl) return base::Fail(base::ErrnoError(errno, "socket"));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = kLinkGroups;
    if (::bind(nl.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      return base::Fail(base::ErrnoError(errno, "bind"));
    }
    auto nl_cancel = rwcancel::RWCancel::New(nl.Get());
    if (!nl_cancel) return base::Fail(nl_cancel.error());
    netlink_fd_ = nl.Release();
    netlink_cancel_ = std::move(*nl_cancel);

    // Batched writes go through io_uring where the kernel allows it; one by one otherwise.
    ring_inited_ = io_uring_queue_init(kRingEntries, &ring_, 0) == 0;
    ring_ok_ = ring_inited_;
    // With offloads one read brings a whole burst already: a plain read into one buffer does.
    if (vnet_) {
      segment_.Map(kVirtioNetHdrSize + kMaxSegment);
    } else {
      InitReadRing();
    }

    listener_ = std::thread([this] { RoutineNetlinkListener(); });
    probe_ = std::thread([this] { RoutineHackListener(); });

    if (auto r = SetMTU(mtu); !r) return base::Fail(r.error());
    return {};
  }

  base::Result<void> Close() override {
    bool expected = false;
    if (!closed_.compare_exchange_strong(expected, true)) return {};
    shutdown_cancel_();
    base::Error cancel_err;
    if (netlink_cancel_) {
      if (auto r = netlink_cancel_->Cancel(); !r) cancel_err = r.error();
    }
    base::Error close_err = CloseFile();
    if (cancel_err) return base::Fail(cancel_err);
    if (close_err) return base::Fail(close_err);
    return {};
  }

  base::Channel<Event> Events() override { return events_; }
  int File() override { return fd_; }
  base::Result<void> Flush() override { return {}; }

  base::Result<int> MTU() override {
    auto name = Name();
    if (!name) return base::Fail(name.error());
    auto mtu = IfIoctl(SIOCGIFMTU, *name, 0);
    if (!mtu)
      return base::Fail(base::WrapWithText(mtu.error(), "failed to get MTU of TUN device: " + mtu.error().Text()));
    return *mtu;
  }

  base::Result<std::string> Name() override {
    std::call_once(name_once_, [this] {
      auto name = NameUncached();
      if (name) {
        name_cache_ = *name;
      } else {
        name_err_ = base::WrapWithText(name.error(), "failed to get name of TUN device: " + name.error().Text());
      }
    });
    if (name_err_) return base::Fail(name_err_);
    return name_cache_;
  }

  base::Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    auto n = ReadPacket(buf, offset, true);
    if (!n) return base::Fail(n.error());
    return **n;
  }

  base::Result<std::optional<size_t>> TryRead(std::span<uint8_t> buf, size_t offset) override {
    return ReadPacket(buf, offset, false);
  }

  base::Result<size_t> ReadPackets(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<size_t> sizes,
                                   bool wait) override {
    if (!vnet_) return Device::ReadPackets(bufs, offset, sizes, wait);
    if (bufs.empty() || sizes.empty()) return size_t{0};
    if (auto err = TakeListenerError()) return base::Fail(*err);
    FileUse use(*this);
    if (!use) return base::Fail(rwcancel::ErrClosed);
    std::lock_guard lk(segment_mu_);
    if (!segment_.get()) return base::Fail(base::ErrnoError(ENOMEM, "read"));
    for (;;) {
      if (segment_next_ == 0) {
        auto n = ReadRaw(segment_.get(), kVirtioNetHdrSize + kMaxSegment, wait);
        if (!n) return base::Fail(n.error());
        if (!*n) return size_t{0};
        segment_len_ = **n;
        if (segment_len_ <= kVirtioNetHdrSize) continue;
      }
      const VirtioNetHdr h = VirtioNetHdr::Decode(segment_.get());
      std::span<const uint8_t> pkt(segment_.get() + kVirtioNetHdrSize, segment_len_ - kVirtioNetHdrSize);
      auto n = SplitPacket(h, pkt, segment_next_, bufs, offset, sizes);
      if (!n) {
        segment_next_ = 0;  // dropped, as the kernel would drop a packet it cannot take apart
        continue;
      }
      if (*n > 0) return *n;
    }
  }

  std::string Mode() const override { return mode_; }

  base::Result<size_t> Write(std::span<uint8_t> buf, size_t offset) override {
    FileUse use(*this);
    if (!use) return base::Fail(rwcancel::ErrClosed);
    return WriteOne(buf, offset);
  }

  // With offloads, consecutive TCP packets of one flow go out as one segment. With io_uring,
  // one system call writes the whole batch; writes the ring could not do at once (EAGAIN) are
  // done one by one after it.
  void WriteBatch(std::span<const std::span<uint8_t>> bufs, size_t offset,
                  std::span<base::Result<size_t>> results) override {
    const size_t n = std::min(bufs.size(), results.size());
    FileUse use(*this);
    if (!use) {
      for (size_t i = 0; i < n; ++i) results[i] = base::Fail(rwcancel::ErrClosed);
      return;
    }
    std::array<iovec, kRingEntries> iovs;
    std::array<WriteUnit, kRingEntries> units;
    for (size_t done = 0; done < n;) {
      const size_t m = std::min<size_t>(n - done, kRingEntries);
      std::span<const std::span<uint8_t>> part = bufs.subspan(done, m);
      size_t u = 0;
      if (vnet_) {
        u = Coalesce(part, offset, iovs, units);
      } else {
        for (size_t i = 0; i < m; ++i) {
          uint8_t* start = Header(part[i], offset);
          iovs[i] = iovec{start, part[i].size() - offset + HeaderSize()};
          units[u++] = WriteUnit{.first_packet = i, .packets = 1, .first_iov = i, .iovs = 1, .bytes = iovs[i].iov_len};
        }
      }
      WriteUnits(iovs, std::span(units.data(), u), results.subspan(done, m));
      done += m;
    }
  }

 private:
  static constexpr unsigned kRingEntries = 64;
  // The largest IP packet, and so the largest segment one read brings.
  static constexpr size_t kMaxSegment = 65535;

  size_t HeaderSize() const { return vnet_ ? kVirtioNetHdrSize : kPacketInfoSize; }

  // Writes each unit, through the ring when there are several; a unit's result goes to each of
  // its packets. The caller holds a FileUse.
  void WriteUnits(std::span<iovec> iovs, std::span<const WriteUnit> units, std::span<base::Result<size_t>> results) {
    auto settle = [&](const WriteUnit& w, const base::Result<size_t>& r) {
      for (size_t k = 0; k < w.packets; ++k) results[w.first_packet + k] = r;
    };
    std::unique_lock lk(ring_mu_);
    if (!ring_ok_ || units.size() < 2) {
      lk.unlock();
      for (const WriteUnit& w : units) settle(w, WriteIov(&iovs[w.first_iov], w.iovs));
      return;
    }
    for (size_t i = 0; i < units.size(); ++i) {
      const WriteUnit& w = units[i];
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_writev(sqe, fd_, &iovs[w.first_iov], static_cast<unsigned>(w.iovs), 0);
      io_uring_sqe_set_data64(sqe, i);
    }
    const size_t m = units.size();
    int r = io_uring_submit_and_wait(&ring_, static_cast<unsigned>(m));
    size_t seen = 0;
    std::array<bool, kRingEntries> settled{};
    if (r >= 0) {
      io_uring_cqe* cqe;
      while (seen < m && io_uring_wait_cqe(&ring_, &cqe) == 0) {
        size_t i = io_uring_cqe_get_data64(cqe);
        int res = cqe->res;
        io_uring_cqe_seen(&ring_, cqe);
        ++seen;
        settled[i] = true;
        const WriteUnit& w = units[i];
        if (res >= 0) {
          settle(w, static_cast<size_t>(res));
        } else if (res == -EAGAIN || res == -EINTR) {
          settle(w, WriteIov(&iovs[w.first_iov], w.iovs));
        } else if (res == -EBADFD) {
          settle(w, base::Fail(rwcancel::ErrClosed));
        } else {
          settle(w, base::Fail(base::ErrnoError(-res, "write")));
        }
      }
    }
    if (seen < m) {
      // The ring failed; it is not used again, and what it did not report is written directly.
      ring_ok_ = false;
      for (size_t i = 0; i < m; ++i) {
        if (!settled[i]) settle(units[i], WriteIov(&iovs[units[i].first_iov], units[i].iovs));
      }
    }
  }

  // One write of iov[0, count), the caller holding a FileUse.
  base::Result<size_t> WriteIov(const iovec* iov, size_t count) {
    for (;;) {
      ssize_t n = ::writev(fd_, iov, static_cast<int>(count));
      if (n >= 0) return static_cast<size_t>(n);
      int e = errno;
      if (e == EAGAIN || e == EINTR) {
        if (!tun_cancel_->ReadyWrite()) return base::Fail(rwcancel::ErrClosed);
        continue;
      }
      if (e == EBADFD) return base::Fail(rwcancel::ErrClosed);
      return base::Fail(base::ErrnoError(e, "write"));
    }
  }

  // An error of the link listener, handed to the next reader once.
  std::optional<base::Error> TakeListenerError() {
    if (pending_errors_.load(std::memory_order_acquire) > 0) {
      if (auto err = errors_.TryRecv()) {
        pending_errors_.fetch_sub(1);
        return *err;
      }
    }
    return std::nullopt;
  }

  // Puts the header before offset; the start of what is written.
  uint8_t* Header(std::span<uint8_t> buf, size_t offset) const {
    if (vnet_) {
      uint8_t* start = buf.data() + offset - kVirtioNetHdrSize;
      VirtioNetHdr{}.Encode(start);  // a whole packet with its checksums: nothing for the kernel to do
      return start;
    }
    uint8_t* start = buf.data() + offset - kPacketInfoSize;
    start[0] = start[1] = 0;
    bool v6 = buf.size() > offset && (buf[offset] >> 4) == 6;
    start[2] = v6 ? 0x86 : 0x08;
    start[3] = v6 ? 0xDD : 0x00;
    return start;
  }

  // One write, the caller holding a FileUse.
  base::Result<size_t> WriteOne(std::span<uint8_t> buf, size_t offset) {
    iovec iov{Header(buf, offset), buf.size() - offset + HeaderSize()};
    return WriteIov(&iov, 1);
  }

  // One packet; none when wait is false and none is waiting.
  base::Result<std::optional<size_t>> ReadPacket(std::span<uint8_t> buf, size_t offset, bool wait) {
    if (vnet_) {
      size_t size = 0;
      auto n = ReadPackets(std::span<const std::span<uint8_t>>(&buf, 1), offset, std::span<size_t>(&size, 1), wait);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return std::optional<size_t>();
      return size;
    }
    if (auto err = TakeListenerError()) return base::Fail(*err);
    FileUse use(*this);
    if (!use) return base::Fail(rwcancel::ErrClosed);
    uint8_t* start = buf.data() + offset - kPacketInfoSize;
    size_t len = buf.size() - offset + kPacketInfoSize;
    if (reads_.inited) return RingRead(start, len, wait);
    auto n = ReadRaw(start, len, wait);
    if (!n) return base::Fail(n.error());
    if (!*n) return std::optional<size_t>();
    return **n < kPacketInfoSize ? 0 : **n - kPacketInfoSize;
  }

  // One read(2) of up to len bytes with whatever header comes first; none when wait is false
  // and nothing is waiting. The caller holds a FileUse.
  base::Result<std::optional<size_t>> ReadRaw(uint8_t* start, size_t len, bool wait) {
    // A reader that has just found nothing waiting waits for readiness before it tries again.
    if (wait && drained_.exchange(false, std::memory_order_relaxed) && !tun_cancel_->ReadyRead()) {
      return base::Fail(rwcancel::ErrClosed);
    }
    for (;;) {
      ssize_t n = ::read(fd_, start, len);
      if (n >= 0) return static_cast<size_t>(n);
      int e = errno;
      if (e == EAGAIN || e == EINTR) {
        if (!wait && e == EAGAIN) {
          drained_.store(true, std::memory_order_relaxed);
          return std::optional<size_t>();
        }
        if (!tun_cancel_->ReadyRead()) return base::Fail(rwcancel::ErrClosed);
        continue;
      }
      if (e == EBADFD) return base::Fail(rwcancel::ErrClosed);
      return base::Fail(base::ErrnoError(e, "read"));
    }
  }

  // Reads through io_uring: every slot has a read armed in the kernel, so a burst of packets
  // is taken with one system call, and an idle reader sleeps in the ring.
  static constexpr unsigned kReadSlots = 32;
  static constexpr size_t kSlotSize = 65536;  // any packet with its header
  static constexpr uint64_t kWakeTag = ~uint64_t{0};

  // The reads are armed by the first reader, not here: the kernel ends a thread's armed reads
  // when the thread ends, and the device may be made by a passing thread.
  void InitReadRing() {
    if (!reads_.slots.Map(kReadSlots * kSlotSize)) return;
    if (io_uring_queue_init(kReadSlots * 2, &reads_.ring, 0) != 0) {
      reads_.slots.Reset();
      return;
    }
    reads_.inited = true;
  }

  // Queues slot's read; submitted with the next submission. The caller holds sq_mu.
  void ArmLocked(uint64_t slot) {
    io_uring_sqe* sqe = io_uring_get_sqe(&reads_.ring);
    if (!sqe) {
      (void)io_uring_submit(&reads_.ring);
      reads_.pending = 0;
      sqe = io_uring_get_sqe(&reads_.ring);
    }
    io_uring_prep_read(sqe, fd_, reads_.slots.get() + slot * kSlotSize, kSlotSize, 0);
    io_uring_sqe_set_data64(sqe, slot);
    ++reads_.pending;
    ++reads_.armed;
  }

  base::Result<std::optional<size_t>> RingRead(uint8_t* start, size_t len, bool wait) {
    std::lock_guard reader(reads_.cq_mu);  // one reader at a time takes completions
    if (!reads_.started) {
      std::lock_guard lk(reads_.sq_mu);
      for (unsigned i = 0; i < kReadSlots; ++i) ArmLocked(i);
      reads_.started = true;
    }
    for (;;) {
      io_uring_cqe* cqe = nullptr;
      if (io_uring_peek_cqe(&reads_.ring, &cqe) != 0) {
        std::unique_lock lk(reads_.sq_mu);
        if (uses_.load(std::memory_order_acquire) & kClosedBit) return base::Fail(rwcancel::ErrClosed);
        const bool flush = reads_.pending > 0;
        reads_.pending = 0;
        if (!wait) {
          if (flush) (void)io_uring_submit(&reads_.ring);
          lk.unlock();
          if (!flush || io_uring_peek_cqe(&reads_.ring, &cqe) != 0) return std::optional<size_t>();
        } else {
          int r = flush ? io_uring_submit(&reads_.ring) : 0;
          lk.unlock();
          if (r >= 0) r = io_uring_wait_cqe(&reads_.ring, &cqe);
          if (r == -EINTR) continue;
          if (r < 0) return base::Fail(base::ErrnoError(-r, "io_uring"));
        }
      }
      const uint64_t slot = io_uring_cqe_get_data64(cqe);
      const int res = cqe->res;
      io_uring_cqe_seen(&reads_.ring, cqe);
      if (slot == kWakeTag) continue;  // Close's wake-up: the next look sees the device closed
      std::lock_guard lk(reads_.sq_mu);
      --reads_.armed;
      if (res == -EBADFD) return base::Fail(rwcancel::ErrClosed);
      if (res >= 0) {
        size_t n = std::min(static_cast<size_t>(res), len);
        std::memcpy(start, reads_.slots.get() + slot * kSlotSize, n);
        ArmLocked(slot);
        return n < kPacketInfoSize ? size_t{0} : n - kPacketInfoSize;
      }
      // A read ended with the thread that armed it (ECANCELED) is armed again by this one.
      if (res == -ECANCELED && (uses_.load(std::memory_order_acquire) & kClosedBit)) {
        return base::Fail(rwcancel::ErrClosed);
      }
      ArmLocked(slot);
      if (res != -EAGAIN && res != -EINTR && res != -ECANCELED) return base::Fail(base::ErrnoError(-res, "read"));
    }
  }

  // Wakes a reader sleeping in the ring (Close).
  void WakeReadRing() {
    if (!reads_.inited) return;
    std::lock_guard lk(reads_.sq_mu);
    io_uring_sqe* sqe = io_uring_get_sqe(&reads_.ring);
    if (!sqe) {
      (void)io_uring_submit(&reads_.ring);
      sqe = io_uring_get_sqe(&reads_.ring);
    }
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data64(sqe, kWakeTag);
    (void)io_uring_submit(&reads_.ring);
    reads_.pending = 0;
  }

  // Ends the armed reads before the descriptor closes: each holds the device open in the
  // kernel, and the interface must go with the descriptor. No reader is in the ring by now.
  void EndReadRing() {
    if (!reads_.inited) return;
    io_uring_sqe* sqe = io_uring_get_sqe(&reads_.ring);
    if (!sqe) {
      (void)io_uring_submit(&reads_.ring);
      sqe = io_uring_get_sqe(&reads_.ring);
    }
    io_uring_prep_cancel_fd(sqe, fd_, IORING_ASYNC_CANCEL_ALL);
    io_uring_sqe_set_data64(sqe, kWakeTag);
    (void)io_uring_submit(&reads_.ring);
    // Each armed read completes (cancelled, or with a packet). A kernel that cannot cancel by
    // descriptor leaves them to the ring's own teardown after a short wait.
    io_uring_cqe* cqe;
    __kernel_timespec wait{.tv_sec = 0, .tv_nsec = 100'000'000};
    for (int idle = 0; reads_.armed > 0 && idle < 10;) {
      if (io_uring_wait_cqe_timeout(&reads_.ring, &cqe, &wait) != 0) {
        ++idle;
        continue;
      }
      if (io_uring_cqe_get_data64(cqe) != kWakeTag) --reads_.armed;
      io_uring_cqe_seen(&reads_.ring, cqe);
    }
    io_uring_queue_exit(&reads_.ring);
    reads_.inited = false;
  }

  // Keeps the descriptor open while a call uses it. Closing waits for the calls in flight, so
  // a number that the kernel hands out again is never read or written by mistake.
  class FileUse {
   public:
    explicit FileUse(NativeTun& t) : t_(t) {
      ok_ = (t_.uses_.fetch_add(1, std::memory_order_acquire) & kClosedBit) == 0;
      if (!ok_) Leave();
    }
    ~FileUse() {
      if (ok_) Leave();
    }
    explicit operator bool() const { return ok_; }

   private:
    void Leave() {
      if (t_.uses_.fetch_sub(1, std::memory_order_release) - 1 == kClosedBit) t_.uses_.notify_all();
    }
    NativeTun& t_;
    bool ok_ = false;
  };
  static constexpr uint64_t kClosedBit = uint64_t{1} << 63;

  base::Error CloseFile() {
    uint64_t v = uses_.fetch_or(kClosedBit, std::memory_order_acq_rel) | kClosedBit;
    if (tun_cancel_) {
      base::IgnoreError(tun_cancel_->Cancel(), "wakes a reader waiting for a packet; closing goes on regardless");
    }
    WakeReadRing();
    while (v != kClosedBit) {
      uses_.wait(v, std::memory_order_acquire);
      v = uses_.load(std::memory_order_acquire);
    }
    EndReadRing();
    if (fd_ < 0) return {};
    if (::close(fd_) < 0) {
      fd_ = -1;
      return base::ErrnoError(errno, "close");
    }
    fd_ = -1;
    return {};
  }

  base::Result<std::string> NameUncached() {
    FileUse use(*this);
    if (!use || fd_ < 0) return base::Fail(base::ErrnoError(EINVAL, ""));
    alignas(8) uint8_t block[kIfReqSize] = {};
    if (::ioctl(fd_, TUNGETIFF, block) < 0) return base::Fail(base::ErrnoError(errno, ""));
    size_t n = 0;
    while (n < sizeof block && block[n] != 0) ++n;
    return std::string(reinterpret_cast<char*>(block), n);
  }

  base::Result<void> SetMTU(int mtu) {
    auto name = Name();
    if (!name) return base::Fail(name.error());
    auto r = IfIoctl(SIOCSIFMTU, *name, mtu);
    if (!r) return base::Fail(base::WrapWithText(r.error(), "failed to set MTU of TUN device: " + r.error().Text()));
    return {};
  }

  void Emit(Event e) { (void)events_.Send(shutdown_, e); }

  void QueueError(base::Error err) {
    if (errors_.TrySend(std::move(err))) pending_errors_.fetch_add(1, std::memory_order_release);
  }

  void RoutineNetlinkListener() {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      ssize_t n = ::recv(netlink_fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        base::Error err = base::ErrnoError(errno, "recvfrom");
        if (rwcancel::RetryAfterError(err)) {
          if (netlink_cancel_->ReadyRead()) continue;
          QueueError(base::WrapWithText(err, "netlink socket closed: " + err.Text()));
        } else {
          QueueError(base::WrapWithText(err, "failed to receive netlink message: " + err.Text()));
        }
        break;
      }
      if (shutdown_.Done()) break;
      LinkEvents(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), index_, [this](Event e) { Emit(e); });
    }
    ::close(std::exchange(netlink_fd_, -1));
    probe_done_.acquire();
    events_.Close();
    netlink_cancel_->Close();
  }

  // The kernel does not always say for certain in its link messages that the link went down,
  // so a write of a bare packet-information header tells the state: EIO while the interface is
  // down; accepted (the kernel drops the empty packet) or EINVAL while it is up. A zero-length
  // write would not do: with the header kept, the kernel refuses it with EINVAL before it looks
  // at the link. With a virtio-net header the kernel looks at the IP version before the link,
  // so the probe is the header and the first byte of an IPv4 packet, which it drops as short.
  void RoutineHackListener() {
    enum { kUnknown, kUp, kDown } last = kUnknown;
    uint8_t probe[kMaxHeaderSize + 1] = {};
    probe[kVirtioNetHdrSize] = 0x40;
    const size_t probe_size = vnet_ ? kVirtioNetHdrSize + 1 : kPacketInfoSize;
    for (;;) {
      int e;
      {
        FileUse use(*this);
        if (!use) break;
        e = ::write(fd_, probe, probe_size) < 0 ? errno : 0;
      }
      if (e == 0 || e == EINVAL) {
        if (last != kUp) Emit(EventUp);
        last = kUp;
      } else if (e == EIO) {
        if (last != kDown) Emit(EventDown);
        last = kDown;
      } else {
        break;
      }
      if (!clock_.Sleep(shutdown_, std::chrono::seconds(1))) break;
    }
    probe_done_.release();
  }

  int fd_;
  base::Clock& clock_;
  const bool vnet_;  // a virtio-net header before every packet, in place of packet information
  const std::string mode_;
  int32_t index_ = 0;
  // With offloads, the segment last read and the next of its packets to hand out (0: none).
  std::mutex segment_mu_;
  Mapping segment_;
  size_t segment_len_ = 0;
  size_t segment_next_ = 0;
  std::unique_ptr<rwcancel::RWCancel> tun_cancel_;
  std::atomic<uint64_t> uses_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> drained_{false};  // the last read without waiting found nothing
  std::mutex ring_mu_;                // guards the ring
  io_uring ring_{};
  bool ring_inited_ = false;
  bool ring_ok_ = false;  // off after the ring failed once
  struct {
    io_uring ring{};
    bool inited = false;
    bool started = false;  // the slots were armed; guarded by cq_mu
    std::mutex cq_mu;      // the completion side: the reader
    std::mutex sq_mu;      // the submission side, and the counts
    Mapping slots;
    unsigned pending = 0;  // reads queued but not submitted
    unsigned armed = 0;    // reads queued or in the kernel
  } reads_;

  base::Channel<Event> events_;
  base::Channel<base::Error> errors_;
  std::atomic<int> pending_errors_{0};
  int netlink_fd_ = -1;
  std::unique_ptr<rwcancel::RWCancel> netlink_cancel_;
  // Released by the probe as it ends; the link listener waits for it before closing events_.
  std::binary_semaphore probe_done_{0};
  base::Context shutdown_;
  base::CancelFunc shutdown_cancel_;
  std::thread listener_;
  std::thread probe_;

  std::once_flag name_once_;
  std::string name_cache_;
  base::Error name_err_;
};

}  // namespace

void LinkEvents(std::span<const uint8_t> datagram, int32_t index, const std::function<void(Event)>& emit) {
  bool was_up = false;
  std::span<const uint8_t> remain = datagram;
  while (remain.size() >= sizeof(nlmsghdr)) {
    uint32_t len = base::LoadHost<uint32_t>(remain.data());
    uint16_t type = base::LoadHost<uint16_t>(remain.data() + 4);
    // A length below one header would stand still; the kernel never sends one.
    if (len > remain.size() || len < sizeof(nlmsghdr)) break;
    if (type == NLMSG_DONE) break;
    if (type == RTM_NEWLINK && len >= sizeof(nlmsghdr) + sizeof(ifinfomsg)) {
      ifinfomsg info;
      std::memcpy(&info, remain.data() + sizeof(nlmsghdr), sizeof info);
      if (info.ifi_index == index) {
        if (info.ifi_flags & IFF_RUNNING) {
          emit(EventUp);
          was_up = true;
        } else if (was_up) {
          emit(EventDown);
        }
        emit(EventMTUUpdate);
      }
    }
    remain = remain.subspan(len);
  }
}

namespace {

#ifndef TUN_F_USO4
constexpr unsigned TUN_F_USO4 = 0x20;
constexpr unsigned TUN_F_USO6 = 0x40;
#endif

// Opens the clone device and creates the interface with flags; the interface goes with the
// descriptor.
base::Result<base::UniqueFd> OpenTUN(std::string_view name, uint16_t flags, const std::string& clone_path) {
  base::UniqueFd fd(::open(clone_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    if (e == ENOENT) {
      return base::Fail(base::Errorf("CreateTUN(\"{}\") failed; {} does not exist", name, clone_path));
    }
    return base::Fail(base::ErrnoError(e, "open " + clone_path));
  }
  if (name.size() >= IFNAMSIZ) {
    base::Error cause = base::ErrnoError(ENAMETOOLONG, "");
    return base::Fail(base::WrapWithText(cause, "interface name too long: " + cause.Text()));
  }
  alignas(8) uint8_t block[kIfReqSize] = {};
  std::memcpy(block, name.data(), name.size());
  std::memcpy(block + IFNAMSIZ, &flags, sizeof flags);
  if (::ioctl(fd.Get(), TUNSETIFF, block) < 0) return base::Fail(base::ErrnoError(errno, ""));
  return fd;
}

// Asks for segments of up to 64 KB (TCP, and UDP where the kernel has it) with checksums left
// to the reader; the offloads granted, for the log, or the refusal.
base::Result<std::string> SetOffloads(int fd) {
  unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd, TUNSETOFFLOAD, base | TUN_F_USO4 | TUN_F_USO6) == 0) return std::string("TSO4, TSO6, USO4, USO6");
  if (::ioctl(fd, TUNSETOFFLOAD, base) == 0) return std::string("TSO4, TSO6");
  return base::Fail(base::ErrnoError(errno, "TUNSETOFFLOAD"));
}

base::Result<std::unique_ptr<Device>> Build(base::UniqueFd fd, int mtu, Options options, bool vnet, std::string mode) {
  int fl = ::fcntl(fd.Get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.Get(), F_SETFL, fl | O_NONBLOCK) < 0) {
    return base::Fail(base::ErrnoError(errno, "setnonblock"));
  }
  auto tun = std::make_unique<NativeTun>(std::move(fd), std::move(options), vnet, std::move(mode));
  // On failure the destructor closes what was acquired and waits for the listeners.
  if (auto r = tun->Init(mtu); !r) return base::Fail(r.error());
  return std::unique_ptr<Device>(std::move(tun));
}

}  // namespace

base::Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu, Options options) {
  std::string refused;
  if (options.offloads) {
    auto fd = OpenTUN(name, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, options.clone_path);
    if (!fd) {
      // A missing clone device or a bad name fails the plain way too.
      if (base::ErrnoOf(fd.error()) != EINVAL) return base::Fail(fd.error());
      refused = fd.error().Text();
    } else if (auto granted = SetOffloads(fd->Get()); granted) {
      return Build(std::move(*fd), mtu, std::move(options), true, "segments of up to 64 KB (" + *granted + ")");
    } else {
      refused = granted.error().Text();
      // The interface goes with this descriptor; it is made again without offloads.
    }
  }
  auto fd = OpenTUN(name, IFF_TUN, options.clone_path);
  if (!fd) return base::Fail(fd.error());
  std::string mode = "one packet per read and write";
  if (!refused.empty()) mode += " (offloads refused: " + refused + ")";
  return Build(std::move(*fd), mtu, std::move(options), false, std::move(mode));
}

base::Result<std::unique_ptr<Device>> CreateTUNFromFile(base::UniqueFd file, int mtu, Options options) {
  // The file's creator chose its format; with virtio-net headers its offloads are asked for here.
  alignas(8) uint8_t block[kIfReqSize] = {};
  bool vnet = false;
  std::string mode = "one packet per read and write";
  if (::ioctl(file.Get(), TUNGETIFF, block) == 0) {
    uint16_t flags;
    std::memcpy(&flags, block + IFNAMSIZ, sizeof flags);
    vnet = (flags & IFF_VNET_HDR) && (flags & IFF_NO_PI);
    if (vnet) {
      auto granted = SetOffloads(file.Get());
      mode = granted ? "segments of up to 64 KB (" + *granted + ")" : "virtio-net headers without offloads";
    }
  }
  auto tun = std::make_unique<NativeTun>(std::move(file), std::move(options), vnet, std::move(mode));
  // On failure the destructor closes what was acquired and waits for the listeners.
  if (auto r = tun->Init(mtu); !r) return base::Fail(r.error());
  return std::unique_ptr<Device>(std::move(tun));
}

}  // namespace engine::tun
