// How the daemon's services join the server: each service registers a typed handler for each of
// its methods under the method's full path, and the server runs every call, unary or
// streaming, through one path: it reads the request, writes the call log, applies admission,
// runs the handler and sends its result. A path that nothing registered answers 12
// UNIMPLEMENTED before any of that.
//
// Heavy: includes the Protocol Buffers runtime; only the rpc package's .cpp files include it.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rpc/call.h"

namespace rpc {

// Where a handler's messages go: for a unary call the one response, for a stream each message
// in turn. Send fails once the client is gone.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Result<void> Send(const google::protobuf::Message& message) = 0;
};

// A stream handler's typed end of its sink.
template <typename Resp>
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}
  base::Result<void> Send(const Resp& message) { return sink_.Send(message); }

 private:
  Sink& sink_;
};

// One served method.
struct Method {
  std::string path;
  bool stream = false;
  // An empty request of the method's type, to parse into.
  const google::protobuf::Message* request_prototype = nullptr;
  std::function<base::Result<void>(const Call&, const google::protobuf::Message&, Sink&)> run;
};

// The server's table of methods, filled once before serving starts. A failed handler's error is
// sent as its status (rpc/errors.h): a StatusError with its code, any other error as 2 UNKNOWN.
class Registrar {
 public:
  template <typename Req, typename Resp>
  using UnaryFn = std::function<base::Result<void>(const Call&, const Req&, Resp&)>;
  template <typename Req, typename Resp>
  using StreamFn = std::function<base::Result<void>(const Call&, const Req&, Writer<Resp>&)>;

  template <typename Req, typename Resp>
  void Unary(std::string path, UnaryFn<Req, Resp> fn) {
    Add(Method{
        .path = std::move(path),
        .stream = false,
        .request_prototype = &Req::default_instance(),
        .run = [fn = std::move(fn)](const Call& call, const google::protobuf::Message& req,
                                    Sink& sink) -> base::Result<void> {
          Resp resp;
          if (auto r = fn(call, static_cast<const Req&>(req), resp); !r) return r;
          return sink.Send(resp);
        },
    });
  }

  template <typename Req, typename Resp>
  void Stream(std::string path, StreamFn<Req, Resp> fn) {
    Add(Method{
        .path = std::move(path),
        .stream = true,
        .request_prototype = &Req::default_instance(),
        .run = [fn = std::move(fn)](const Call& call, const google::protobuf::Message& req,
                                    Sink& sink) -> base::Result<void> {
          Writer<Resp> writer(sink);
          return fn(call, static_cast<const Req&>(req), writer);
        },
    });
  }

  // A path registered twice keeps its first handler.
  void Add(Method method);
  const std::vector<Method>& methods() const { return methods_; }
  const Method* Find(std::string_view path) const;

 private:
  std::vector<Method> methods_;
};

// The message of the 12 UNIMPLEMENTED answer for a path that nothing serves: a method of a
// served service that has no handler names itself ("method Begin not implemented"), as the
// generated services would; any other path gets the transport's bare answer (empty).
std::string UnimplementedMessage(std::string_view path);

}  // namespace rpc
