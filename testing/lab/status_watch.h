// The daemon's state as a client application sees it: the states its Status.Listen stream sends
// (one at the start and one after every login or VPN event), read over a lab's socket from the
// host and kept in order, so a test can await a state instead of sleeping. One watch lasts as
// long as one daemon process; after a restart, make a new one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing::lab {

// The daemon's VPN statuses (VPNStatus of the IPC schema).
enum class Vpn {
  kNotConnected = 0,
  kConnecting = 1,
  kConnected = 2,
  kDisconnecting = 3,
  kDisconnected = 4,
  kFailed = 5
};

struct DaemonState {
  Vpn vpn = Vpn::kNotConnected;
  bool logged_in = false;
  std::string protocol;
  std::chrono::steady_clock::time_point at;  // when the watch received it
};

class StatusWatch {
 public:
  // Starts reading at once; a daemon that does not answer ends the watch.
  explicit StatusWatch(const std::string& socket);
  ~StatusWatch();
  StatusWatch(const StatusWatch&) = delete;
  StatusWatch& operator=(const StatusWatch&) = delete;

  // The index of the first state at or after `from` that satisfies `want`; nothing when none
  // came within the limit or the stream ended without one.
  std::optional<size_t> WaitFor(const std::function<bool(const DaemonState&)>& want, std::chrono::milliseconds limit,
                                size_t from = 0) const;
  // States received so far.
  size_t Count() const;
  // A copy of the states received so far, in order.
  std::vector<DaemonState> States() const;
  // Whether the stream has ended (the daemon went away, or never answered).
  bool Ended() const;
  // The VPN statuses received, for failure messages ("Connecting, Connected, Failed, ...").
  std::string History() const;

  struct Call;

 private:
  void Read(const std::string& socket);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<DaemonState> seen_;
  bool ended_ = false;
  std::unique_ptr<Call> call_;
  std::thread thread_;
};

const char* VpnName(Vpn v);

}  // namespace testing::lab
