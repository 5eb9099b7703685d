// The IPC client connection that the command-line client and the routing helper open to the
// daemon. Only a forward declaration of the channel lives here, so including this header does
// not pull gRPC into a translation unit; typed stubs ("ipc/vpn.grpc.pb.h") are made in .cpp
// files on conn().
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace grpc {
class ChannelInterface;
}  // namespace grpc

namespace rpc {

class Client {
 public:
  // The connection that typed stubs are made on (`Vpn::NewStub(client.conn())`). Empty after
  // Close.
  const std::shared_ptr<grpc::ChannelInterface>& conn() const { return conn_; }

  // Gives up this client's hold on the connection; it closes once no stub holds it either.
  base::Result<> Close();

 private:
  explicit Client(std::shared_ptr<grpc::ChannelInterface> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<grpc::ChannelInterface> conn_;

  friend base::Result<Client> NewClient(std::string_view target);
};

// Makes a plaintext connection to "unix://" followed by an absolute socket path. The
// connection is made lazily: this fails only for a target that cannot name a socket; a daemon
// that is not running shows up as status 14 UNAVAILABLE on the first call.
base::Result<Client> NewClient(std::string_view target);

// For a program that makes its calls and then ends (the command-line client): the transport's
// runtime stays up until the process exits, so closing the last connection does not wait for
// the runtime's threads to wind down. Such a program ends with std::_Exit once its output is
// flushed; the kernel reclaims the rest.
void KeepTransportUntilExit();

}  // namespace rpc
