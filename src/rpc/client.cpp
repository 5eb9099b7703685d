#include "rpc/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <grpc/grpc.h>
#include <grpc/impl/codegen/grpc_types.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/security/credentials.h>

#include "base/unique_fd.h"

namespace rpc {

namespace {

constexpr std::string_view kUnixScheme = "unix://";

// Set by KeepTransportUntilExit, before any connection is made.
std::atomic<bool> keep_until_exit{false};

base::Result<> CheckTarget(std::string_view target) {
  if (!target.starts_with(kUnixScheme)) {
    return base::Fail(base::Errorf("invalid target \"{}\": not a unix:// address", target));
  }
  const std::string_view path = target.substr(kUnixScheme.size());
  if (!path.starts_with('/')) {
    return base::Fail(base::Errorf("invalid target \"{}\": socket path is not absolute", target));
  }
  if (path.find('\0') != std::string_view::npos) {
    return base::Fail(base::Errorf("invalid target \"{}\": socket path holds a NUL byte", target));
  }
  // The kernel keeps socket paths in sun_path, terminator included.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return base::Fail(base::Errorf("invalid target \"{}\": socket path is too long", target));
  }
  return {};
}

// How long a connection made by hand waits for the daemon's first frame before it is left to
// gRPC's own connect: far beyond a daemon that its socket unit starts on a loaded machine.
constexpr std::chrono::milliseconds kFirstWord{5000};

// Never destroyed: a closing connection would wind down the transport's threads.
void Keep(const std::shared_ptr<grpc::Channel>& channel) {
  static auto* kept = new std::vector<std::shared_ptr<grpc::Channel>>();
  static std::mutex mu;
  std::lock_guard lock(mu);
  kept->push_back(channel);
}

}  // namespace

base::Result<Client> NewClient(std::string_view target, const ClientOptions& options) {
  if (auto ok = CheckTarget(target); !ok) return base::Fail(ok.error());
  grpc::ChannelArguments args;
  // A failed connect is tried again soon: on a local socket it fails for a moment only (a full
  // queue), or for as long as no daemon runs, when a retry costs next to nothing. (gRPC's
  // minimum reconnect backoff is also each attempt's time to finish the handshake, so it keeps
  // its default.)
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  if (options.own_connection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(std::string(target), grpc::InsecureChannelCredentials(), args);
  if (!channel) return base::Fail(base::Errorf("cannot create a channel to \"{}\"", target));
  if (keep_until_exit) Keep(channel);
  return Client(std::move(channel), std::string(target.substr(kUnixScheme.size())));
}

bool Client::Connect(std::chrono::milliseconds patience) {
  if (!conn_) return false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return false;
  // The connection is made here, by hand, and handed to gRPC: only the connect itself is tried
  // again. Once it is made, a daemon that closes it (one that fails at start, started by its
  // socket unit for this very connection) fails the call; a second connect would only start that
  // daemon again, and a few calls would use up the unit's start limit.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  const auto until = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(20);
  for (;;) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      // The daemon speaks first (its settings), or closes. One that does neither in time (hung,
      // or a socket nobody serves) is left to gRPC's own connect, whose handshake is bounded.
      pollfd first{fd.Get(), POLLIN, 0};
      int ready;
      do {
        ready = ::poll(&first, 1, static_cast<int>(kFirstWord.count()));
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0) return false;
      grpc::ChannelArguments args;
      auto channel = grpc::CreateCustomInsecureChannelFromFd("unix://" + path_, fd.Release(), args);
      if (!channel) return false;
      if (keep_until_exit) Keep(channel);
      conn_ = std::move(channel);
      return true;
    }
    // A full queue (another user's connect loop) or a daemon between two runs: a moment's wait.
    // Anything else fails the same way again; the call then reports it.
    const int e = errno;
    if (e != EAGAIN && e != ECONNREFUSED && e != EINTR) return false;
    if (std::chrono::steady_clock::now() + pause > until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

void KeepTransportUntilExit() {
  keep_until_exit = true;
  // One reference of the runtime that is never given back.
  static const bool held = [] {
    grpc_init();
    return true;
  }();
  (void)held;
}

base::Result<> Client::Close() {
  conn_.reset();
  return {};
}

}  // namespace rpc
