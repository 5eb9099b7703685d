/*
 * Follows the daemon's status stream on a background thread and lets test threads wait for a state
 * to appear in the recorded list. The thread appends under mu_ and notifies after each state; when
 * the stream ends, or no client could be made, it sets ended_ so that waiters stop early. The list
 * only grows, so an index returned by WaitFor stays valid for a later search.
 */
#include "testing/lab/status_watch.h"

#include <grpcpp/grpcpp.h>

#include "ipc/status.grpc.pb.h"
#include "rpc/client.h"

namespace testing::lab {

struct StatusWatch::Call {
  grpc::ClientContext ctx;
};

const char* VpnName(Vpn v) {
  switch (v) {
    case Vpn::kNotConnected: return "Not Connected";
    case Vpn::kConnecting: return "Connecting";
    case Vpn::kConnected: return "Connected";
    case Vpn::kDisconnecting: return "Disconnecting";
    case Vpn::kDisconnected: return "Disconnected";
    case Vpn::kFailed: return "Failed";
  }
  return "?";
}

StatusWatch::StatusWatch(const std::string& socket) : call_(std::make_unique<Call>()) {
  // The thread starts after call_ exists, since both Read and the destructor use its context. The
  // socket path is copied because the thread can outlive the argument.
  thread_ = std::thread([this, socket] { Read(socket); });
}

StatusWatch::~StatusWatch() {
  // Cancelling makes a blocked stream read return; without it the join could last as long as the
  // daemon keeps the stream open.
  call_->ctx.TryCancel();
  thread_.join();
}

void StatusWatch::Read(const std::string& socket) {
  auto client = rpc::NewClient("unix://" + socket);
  if (client) {
    auto stub = ::Status::NewStub(client->conn());
    auto reader = stub->Listen(&call_->ctx, ::StatusListenRequest());
    for (::StatusListenResponse resp; reader->Read(&resp);) {
      DaemonState s{.vpn = static_cast<Vpn>(resp.state().vpn_status()),
                    .logged_in = resp.state().login_status() == LOGGED_IN,
                    .protocol = resp.state().peer_protocol(),
                    .at = std::chrono::steady_clock::now()};
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(s));
      cv_.notify_all();
    }
    (void)reader->Finish();
  }
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::optional<size_t> StatusWatch::WaitFor(const std::function<bool(const DaemonState&)>& want,
                                           std::chrono::milliseconds limit, size_t from) const {
  // want runs with mu_ held, so it must not call this watch's methods, which would lock the same
  // mutex again.
  std::unique_lock lk(mu_);
  std::optional<size_t> found;
  cv_.wait_for(lk, limit, [&] {
    for (size_t i = from; i < seen_.size(); ++i) {
      if (want(seen_[i])) {
        found = i;
        return true;
      }
    }
    // Later wake-ups test only new states. The max keeps a start beyond the end: from 5 with 3
    // states seen stays 5.
    from = std::max(from, seen_.size());
    return ended_;
  });
  return found;
}

size_t StatusWatch::Count() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

std::vector<DaemonState> StatusWatch::States() const {
  std::lock_guard lk(mu_);
  return seen_;
}

bool StatusWatch::Ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

std::string StatusWatch::History() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& s : seen_) {
    if (!out.empty()) out += ", ";
    out += VpnName(s.vpn);
  }
  if (ended_) out += out.empty() ? "(ended)" : " (ended)";
  return out;
}

}  // namespace testing::lab
