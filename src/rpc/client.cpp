#include "rpc/client.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <grpc/grpc.h>
#include <grpc/impl/codegen/grpc_types.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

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
  if (keep_until_exit) {
    // Never destroyed: a closing connection would wind down the transport's threads.
    static auto* kept = new std::vector<std::shared_ptr<grpc::Channel>>();
    static std::mutex mu;
    std::lock_guard lock(mu);
    kept->push_back(channel);
  }
  return Client(std::move(channel), std::string(target.substr(kUnixScheme.size())));
}

bool Client::Connect(std::chrono::milliseconds patience) {
  if (!conn_) return false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return false;
  return conn_->WaitForConnected(std::chrono::system_clock::now() + patience);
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
