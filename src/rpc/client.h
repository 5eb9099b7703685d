// The IPC client connection that the command-line client and the routing helper open to the
// daemon. Only a forward declaration of the channel lives here, so including this header does
// not pull gRPC into a translation unit; typed stubs ("ipc/vpn.grpc.pb.h") are made in .cpp
// files on conn().
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace grpc {
class ChannelInterface;
}  // namespace grpc

namespace rpc {

struct ClientOptions {
  // A connection of this client's own, not shared with other clients of the same target in the
  // process (tests that stand for several programs).
  bool own_connection = false;
};

class Client;
base::Result<Client> NewClient(std::string_view target, const ClientOptions& options = {});

class Client {
 public:
  // The connection that typed stubs are made on (`Vpn::NewStub(client.conn())`). Empty after
  // Close.
  const std::shared_ptr<grpc::ChannelInterface>& conn() const { return conn_; }

  // Gives up this client's hold on the connection; it closes once no stub holds it either.
  base::Result<> Close();

  // Makes the connection now, trying again for at most patience while the connect is refused,
  // reset or finds the daemon's queue full (another user's connect loop can fill it for a
  // moment); false when it is not made in time, and the calls then fail as they would have.
  // Waits not at all when no socket file exists: no daemon is running.
  bool Connect(std::chrono::milliseconds patience);

 private:
  Client(std::shared_ptr<grpc::ChannelInterface> conn, std::string path)
      : conn_(std::move(conn)), path_(std::move(path)) {}
  std::shared_ptr<grpc::ChannelInterface> conn_;
  std::string path_;

  friend base::Result<Client> NewClient(std::string_view target, const ClientOptions& options);
};

// How long the command-line client and the routing helper keep trying to connect.
inline constexpr std::chrono::milliseconds kDialPatience{3000};

// Makes a plaintext connection to "unix://" followed by an absolute socket path. The
// connection is made lazily: this fails only for a target that cannot name a socket; a daemon
// that is not running shows up as status 14 UNAVAILABLE on the first call.
// For a program that makes its calls and then ends (the command-line client): the transport's
// runtime stays up until the process exits, so closing the last connection does not wait for
// the runtime's threads to wind down. Such a program ends with std::_Exit once its output is
// flushed; the kernel reclaims the rest.
void KeepTransportUntilExit();

}  // namespace rpc
