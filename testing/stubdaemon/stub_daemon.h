// A stand-in for the daemon in tests of its clients: a gRPC server on a Unix socket in a fresh
// temporary directory that answers any method path from a script and records every request.
// It knows no schema: requests and replies are kept as encoded messages, and the templates below
// turn them into the generated types the test uses.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace testing::stubdaemon {

// One scripted answer: status `code` with `message`, or, for code 0, the encoded `messages`
// (one for a unary method, any number for a streaming one).
struct Reply {
  int code = 0;
  std::string message;
  std::vector<std::string> messages;

  template <typename M>
  static Reply Ok(const M& response) {
    return Reply{.messages = {response.SerializeAsString()}};
  }
  static Reply Status(int code, std::string message) { return Reply{.code = code, .message = std::move(message)}; }
};

// One request as received.
struct Call {
  std::string method;  // "/IPRoute/Addr"
  std::string body;    // the encoded request

  template <typename M>
  M As() const {
    M m;
    m.ParseFromString(body);
    return m;
  }
};

class StubDaemon {
 public:
  using Handler = std::function<Reply(const Call&)>;

  // Starts serving on "<fresh temporary directory>/skyfarrow.sock".
  static base::Result<std::unique_ptr<StubDaemon>> Start();
  // Stops serving (calls in progress are cancelled) and removes the directory.
  ~StubDaemon();
  StubDaemon(const StubDaemon&) = delete;
  StubDaemon& operator=(const StubDaemon&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  // "unix://" followed by the socket path.
  std::string target() const { return "unix://" + socket_path_; }

  // Answers calls of `method` with `replies` in order; the last one repeats. A method without
  // a script or handler answers 12 UNIMPLEMENTED.
  void Script(std::string method, std::vector<Reply> replies);
  void Script(std::string method, Reply reply) { Script(std::move(method), std::vector{reply}); }
  // Answers calls of `method` with whatever `handler` returns; it runs on a server thread.
  void Handle(std::string method, Handler handler);

  // Every request received so far, in arrival order, and those of one method.
  std::vector<Call> Calls() const;
  std::vector<Call> CallsTo(std::string_view method) const;

  // Used by the server's call handler.
  Reply Answer(Call call);

 private:
  class Service;
  StubDaemon() = default;

  std::string dir_;
  std::string socket_path_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Handler>> handlers_;
  std::vector<Call> calls_;
};

}  // namespace testing::stubdaemon
