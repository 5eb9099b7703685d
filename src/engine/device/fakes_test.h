// In-memory stand-ins for the TUN device and the bind, for tests of the device's lifecycle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "engine/conn/linux_bind.h"
#include "engine/rwcancel/rwcancel.h"
#include "engine/tun/tun.h"

namespace engine::device::testfakes {

// A TUN device that carries no packets. mu_ guards closed_; tests steer it through Send, mtu and
// mtu_error while the device's own threads are using it.
class FakeTun final : public tun::Device {
 public:
  base::Result<void> Close() override {
    std::lock_guard lk(mu_);
    // A repeated Close returns before the counter, so closes counts the change to closed and not
    // the calls.
    if (closed_) return {};
    closed_ = true;
    ++closes;
    events_.Close();
    // Wakes the readers blocked in Read. closed_ is already set, so their wait condition holds
    // once they get the lock.
    cv_.notify_all();
    return {};
  }
  base::Channel<tun::Event> Events() override { return events_; }
  int File() override { return -1; }
  base::Result<void> Flush() override { return {}; }
  base::Result<int> MTU() override {
    // Looked at on each call, so a test can make the MTU unreadable between two events.
    if (mtu_error) return base::Fail(base::NewError("no such device"));
    return mtu.load();
  }
  base::Result<std::string> Name() override { return std::string("fake0"); }
  // Blocks until the device is closed, like a TUN device without traffic.
  base::Result<size_t> Read(std::span<uint8_t>, size_t) override {
    std::unique_lock lk(mu_);
    // The condition covers spurious wake-ups and a Close that came before the wait began.
    cv_.wait(lk, [&] { return closed_; });
    return base::Fail(rwcancel::ErrClosed);
  }
  base::Result<size_t> Write(std::span<uint8_t> buf, size_t offset) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(rwcancel::ErrClosed);
    // Reports the packet after offset as written in full, plus the packet-info header: 116 bytes
    // with offset 16 give 100 + kPacketInfoSize. offset must not exceed buf.size(), or the
    // subtraction wraps.
    return buf.size() - offset + tun::kPacketInfoSize;
  }

  void Send(tun::Event e) { (void)events_.Send(e); }

  std::atomic<int> mtu{1420};
  std::atomic<bool> mtu_error{false};
  int closes = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  base::Channel<tun::Event> events_{5};
};

// A bind whose receive functions wait until it is closed.
class FakeBind final : public conn::Bind {
 public:
  base::Result<void> Close() override {
    std::lock_guard lk(mu_);
    open_ = false;
    ++closes;
    cv_.notify_all();
    return {};
  }
  base::Result<conn::OpenResult> Open(uint16_t port) override {
    std::lock_guard lk(mu_);
    // Opening twice is an error, so the device has to close the bind before it reopens it.
    if (open_) return base::Fail(conn::ErrBindAlreadyOpen);
    if (fail_open) return base::Fail(base::ErrnoError(EADDRINUSE, "bind"));
    open_ = true;
    ++opens;
    conn::OpenResult r;
    // A request for port 0 gets 51820, a fixed number the tests can compare with; another port is
    // returned as asked.
    r.port = port ? port : 51820;
    // The function captures this, so the bind must outlive its receivers. It delivers no datagram
    // and returns ErrNetClosed once Close has cleared open_.
    r.fns.push_back({"v4", [this](std::span<uint8_t>, std::shared_ptr<conn::Endpoint>&) -> base::Result<size_t> {
                       std::unique_lock lk(mu_);
                       cv_.wait(lk, [&] { return !open_; });
                       return base::Fail(conn::ErrNetClosed);
                     }});
    return r;
  }
  base::Result<std::shared_ptr<conn::Endpoint>> ParseEndpoint(std::string_view s) override {
    return conn::ParseLinuxEndpoint(s);
  }
  base::Result<void> Send(std::span<const uint8_t>, conn::Endpoint&) override {
    std::lock_guard lk(mu_);
    ++sends;
    return {};
  }
  base::Result<void> SetMark(uint32_t mark) override {
    std::lock_guard lk(mu_);
    marks.push_back(mark);
    return {};
  }
  bool IsOpen() {
    std::lock_guard lk(mu_);
    return open_;
  }

  std::atomic<bool> fail_open{false};
  // Changed under mu_ but read by the tests without it, so read them after the call that changes
  // them has returned.
  int opens = 0;
  int closes = 0;
  int sends = 0;
  std::vector<uint32_t> marks;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace engine::device::testfakes
