// The daemon's gRPC server on the IPC socket. It builds the IPC services from the daemon's
// services, serves the socket that the start-up made (or inherited), runs every call through
// the call log and admission by login status, and stops gracefully at shut-down.
#pragma once

#include <memory>
#include <variant>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "rpc/dependencies.h"
#include "rpc/listener.h"

namespace rpc {

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting (the socket file is removed), ends open streams at once, lets unary calls
  // in progress finish within the dependencies' ShutdownGrace and then cancels them (with no
  // grace, the default, it cancels them and closes every connection at once), and returns once
  // every call has ended and Done is closed. Safe to call more than once.
  base::Result<void> Close();
  // Closed when serving has ended, by Close or by a failure of the socket.
  base::Channel<std::monostate> Done() const;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend std::unique_ptr<Server> NewServer(const base::Context&, Listener, Dependencies);
};

// Registers the services and starts serving listener. ctx is the daemon's root context: calls
// and streams end when it ends. It cannot fail; a socket that fails later is logged and closes
// Done.
std::unique_ptr<Server> NewServer(const base::Context& ctx, Listener listener, Dependencies deps);

}  // namespace rpc
