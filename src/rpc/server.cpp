#include "rpc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpc/impl/codegen/grpc_types.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include "httputil/middleware/ratelimit.h"
#include "rpc/admission.h"
#include "rpc/connections.h"
#include "rpc/errors.h"
#include "rpc/frame_gate.h"
#include "rpc/handler_pool.h"
#include "rpc/redact.h"
#include "rpc/service.h"
#include "rpc/services.h"

namespace rpc {

// Calls running at once for one connecting user (the socket peer's uid); more are refused with
// 8 RESOURCE_EXHAUSTED, so a caller opening calls without end cannot make the daemon start
// threads without end. Each user has a budget of their own: a member holding streams open
// starves neither another member nor root's routing calls. Only root and the members of the
// socket's group reach the socket, so the users, and with them the threads, are few.
constexpr size_t kMaxCallsPerUser = 128;
// Handler threads kept waiting for the next call without end: enough for the calls of a busy
// moment. Threads beyond them, started in a burst, serve call after call while the burst lasts
// and end after kHandlerLinger without a call, so held streams leave no threads behind.
constexpr size_t kIdleWorkers = 16;
constexpr std::chrono::milliseconds kHandlerLinger{2000};
// The budget of callers whose credentials are unknown.
constexpr int64_t kUnknownUser = -1;
// The largest request of any service (see MaxRequestSize); gRPC refuses a larger message.
constexpr size_t kMaxRequestSize = 64u << 10;
// Connections accepted between two looks at the wake-up descriptor.
constexpr int kAcceptRound = 1024;

// What one connection may make the transport hold. The daemon's requests are a few hundred bytes
// and its clients send a handful of headers, so each bound sits well above the largest real one
// and far below what a hostile member of the socket's group could otherwise make the daemon keep.
// The memory every connection's transport holds together (read buffers, calls' arenas): past
// it, the transport stops reading and cancels streams rather than let the daemon grow.
constexpr size_t kTransportMemory = 32u << 20;
// A header list as gRPC weighs it (names and values, 32 bytes more for each); a larger one fails
// its stream.
constexpr int kMaxHeaderList = 8 << 10;
// A header block as sent, weighed by the gate before gRPC sees it: a block beyond it closes its
// connection (gRPC would keep it whole, and copy it again for each frame, before weighing it).
constexpr size_t kMaxHeaderBlock = 16 << 10;
// Streams open at once on one connection: the command-line client keeps one or two.
constexpr int kMaxStreamsPerConnection = 16;
// Streams either side has not ended, as the gate counts them: a client that keeps more open is
// one that ignores the bound above, and its connection is closed.
constexpr size_t kMaxOpenStreams = 2 * kMaxStreamsPerConnection;
// A stream's receive window, and with it the unread bytes a stream can make the transport keep.
constexpr int kStreamWindow = 64 << 10;
// Pings a client may send without data in between: the clients send none of their own.
constexpr int kMinPingIntervalMs = 10000;
constexpr int kMaxPingStrikes = 2;

namespace {

std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

grpc::Status ToStatus(const base::Error& err) {
  WireStatus w = ToWire(err);
  // Backend codes travel as they are, beyond the codes gRPC names.
  return grpc::Status(static_cast<grpc::StatusCode>(w.code), w.message);
}

const base::Error ErrCallEnded = base::NewError("send: the call has ended");

// The largest request each service takes, with room to spare: a setting's list of values, a
// login's e-mail address, password and tokens, an event to emit; every other request is a few
// names and numbers.
size_t MaxRequestSize(std::string_view path) {
  if (path.starts_with("/Settings/")) return kMaxRequestSize;
  if (path.starts_with("/Authentication/") || path.starts_with("/Events/")) return 16u << 10;
  return 4u << 10;
}

// A call-log line with the masked message; masking and formatting are skipped when trace lines
// are not written.
void LogTrace(const logging::Logger& logger, const google::protobuf::Message& message, std::string_view text) {
  if (!logger.Enabled(logging::kTrace)) return;
  logger.WithField("body", Body(message))->Info(logging::kTrace, text);
}

}  // namespace

class CallReactor;

class Server::Impl {
 public:
  Impl(const base::Context& ctx, Listener listener, Dependencies deps);

  void Start();
  base::Result<void> Close();

  // Counts a new call of the user in; false when too many of theirs run.
  bool EnterCall(int64_t user);
  void LeaveCall(int64_t user);
  // Runs fn on a handler thread; the call of the user counts out when fn returns.
  void Spawn(int64_t user, std::function<void()> fn);
  void RunCall(CallReactor* reactor);

  std::optional<PeerCredentials> PeerOf(const std::string& peer);
  std::unique_ptr<Connections::CallHold> HoldConnection(const std::string& peer);
  // Closes the connection named peer (it broke a limit).
  void DropConnection(const std::string& peer);
  base::Clock& ConnectionClock() { return deps_.ConnectionClock ? *deps_.ConnectionClock : base::SystemClock(); }

  base::Context root_;
  base::Context serving_;
  base::CancelFunc stop_serving_;
  Dependencies deps_;
  logging::LoggerPtr logger_;
  logging::LoggerPtr auth_logger_;
  Registrar registrar_;
  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
  Listener listener_;
  base::UniqueFd wake_;
  std::thread acceptor_;
  base::Channel<std::monostate> done_;
  std::once_flag done_once_;
  std::once_flag close_once_;

  // The socket's connections; absent only when the server could not start.
  std::shared_ptr<Connections> conns_;
  // Every connection's bytes pass through it on their way to gRPC.
  std::unique_ptr<FrameGate> gate_;

  // Handlers run on their own threads (see HandlerPool); mu_ counts the calls running.
  HandlerPool pool_{{.idle_threads = kIdleWorkers, .linger = kHandlerLinger}};
  std::mutex mu_;
  std::condition_variable idle_;
  size_t calls_ = 0;
  std::map<int64_t, size_t> calls_by_user_;

 private:
  void Accept();
  void CountOut(int64_t user);  // mu_ held
  void CloseDone() {
    std::call_once(done_once_, [this] { done_.Close(); });
  }
};

// One call of any method. gRPC drives it through the reactions below; the handler runs on a
// thread of its own (handlers may wait on other services), which sends through StartWrite and
// ends the call with Finish. After Finish the thread no longer touches the reactor, which
// deletes itself in OnDone.
class CallReactor final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  CallReactor(Server::Impl& impl, const Method* method, const std::string& path, std::string peer)
      : impl_(impl), method_(method), peer_(std::move(peer)) {
    if (method_ == nullptr) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, UnimplementedMessage(path)));
      return;
    }
    auto creds = impl_.PeerOf(peer_);
    user_ = creds ? static_cast<int64_t>(creds->uid) : kUnknownUser;
    if (!impl_.EnterCall(user_)) {
      Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls in progress"));
      return;
    }
    counted_ = true;
    auto [ctx, cancel] = base::WithCancel(impl_.root_);
    ctx_ = ctx;
    cancel_ = cancel;
    // A stream that brings no request within the idle bound is ended: until its request comes it
    // holds a place among its user's calls and its connection's streams, and it does not keep its
    // connection from counting as idle.
    stall_ = std::make_shared<Stall>();
    stall_->reactor = this;
    stall_->timer = impl_.ConnectionClock().AfterFunc(impl_.deps_.IdleConnectionTimeout, [stall = stall_] {
      std::lock_guard lock(stall->mu);
      if (stall->reactor != nullptr) stall->reactor->Stalled();
    });
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!StopStallTimer()) return;  // the stall timer has ended the call
    if (!ok) {
      cancel_();
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "no request received"));
      return;
    }
    if (const size_t bound = MaxRequestSize(method_->path); request_.Length() > bound) {
      // Only a hand-made client sends more than the service ever takes; its connection goes
      // with the call.
      cancel_();
      Finish(grpc::Status(
          grpc::StatusCode::RESOURCE_EXHAUSTED,
          fmt::format("request of {} bytes, larger than the {} bytes the service takes", request_.Length(), bound)));
      impl_.DropConnection(peer_);
      return;
    }
    // The connection is busy, not idle, until the call is done.
    hold_ = impl_.HoldConnection(peer_);
    spawned_ = true;  // from here the handler's thread counts the call out
    impl_.Spawn(user_, [this] { impl_.RunCall(this); });
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    write_result_ = ok;
    write_done_.notify_all();
  }

  void OnCancel() override { cancel_(); }

  void OnDone() override {
    std::unique_ptr<base::Timer> timer;
    if (stall_) {
      std::lock_guard lock(stall_->mu);
      stall_->timer->Stop();
      stall_->reactor = nullptr;
      timer = std::move(stall_->timer);
    }
    // The timer's function holds the Stall, which held the timer: dropped here, outside the lock
    // its function takes, so the two never keep each other.
    timer.reset();
    // Releases the call's context from the root context, which would otherwise keep one entry
    // per call ever made.
    cancel_();
    if (counted_ && !spawned_) impl_.LeaveCall(user_);
    hold_.reset();
    impl_.conns_->CallEnded();
    delete this;
  }

  // Sends one message and waits until gRPC has taken it or the call has ended.
  bool WriteAndWait(const std::string& bytes) {
    response_ = ToBuffer(bytes);
    {
      std::lock_guard lock(mu_);
      write_result_.reset();
    }
    StartWrite(&response_);
    std::unique_lock lock(mu_);
    write_done_.wait(lock, [this] { return write_result_.has_value(); });
    return *write_result_;
  }

  void FinishUnary(const std::string& bytes) {
    response_ = ToBuffer(bytes);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  Server::Impl& impl_;
  const Method* method_;
  std::string peer_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  int64_t user_ = kUnknownUser;
  bool counted_ = false;
  bool spawned_ = false;
  std::unique_ptr<Connections::CallHold> hold_;

 private:
  // The stall timer's view of the reactor: the reactor until the request has come or the call
  // is done. OnDone never runs inside Finish (gRPC schedules it), so the timer may finish the
  // call while holding mu.
  struct Stall {
    std::mutex mu;
    CallReactor* reactor = nullptr;
    bool fired = false;
    std::unique_ptr<base::Timer> timer;
  };

  // The stall timer fired; stall_->mu held.
  void Stalled() {
    stall_->fired = true;
    stall_->reactor = nullptr;
    cancel_();
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, "no request within the idle bound"));
  }

  // False when the stall timer has already ended the call.
  bool StopStallTimer() {
    std::lock_guard lock(stall_->mu);
    if (stall_->fired) return false;
    stall_->timer->Stop();
    stall_->reactor = nullptr;
    return true;
  }

  std::shared_ptr<Stall> stall_;
  std::mutex mu_;
  std::condition_variable write_done_;
  std::optional<bool> write_result_;
};

namespace {

class GenericService final : public grpc::CallbackGenericService {
 public:
  explicit GenericService(Server::Impl& impl) : impl_(impl) {}
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* CreateReactor(
      grpc::GenericCallbackServerContext* ctx) override {
    // Paths are matched exactly: "/vpn/connect" is no method.
    return new CallReactor(impl_, impl_.registrar_.Find(ctx->method()), ctx->method(), ctx->peer());
  }

 private:
  Server::Impl& impl_;
};

// The unary response, kept for the call log.
class UnarySink final : public Sink {
 public:
  base::Result<void> Send(const google::protobuf::Message& message) override {
    response.reset(message.New());
    response->CopyFrom(message);
    return {};
  }
  std::unique_ptr<google::protobuf::Message> response;
};

// A stream's messages, each logged as "response#<n> sent".
class StreamSink final : public Sink {
 public:
  StreamSink(CallReactor& reactor, logging::LoggerPtr logger) : reactor_(reactor), logger_(std::move(logger)) {}
  base::Result<void> Send(const google::protobuf::Message& message) override {
    bool ok = reactor_.ctx_.Done() ? false : reactor_.WriteAndWait(message.SerializeAsString());
    int n = counter_++;
    if (!ok) {
      logger_->Error(ErrCallEnded);
      return base::Fail(ErrCallEnded);
    }
    if (logger_->Enabled(logging::kTrace)) {
      logger_->WithField("body", Body(message))->Infof(logging::kTrace, "response#{} sent", n);
    }
    return {};
  }

 private:
  CallReactor& reactor_;
  logging::LoggerPtr logger_;
  int counter_ = 0;
};

}  // namespace

Server::Impl::Impl(const base::Context& ctx, Listener listener, Dependencies deps)
    : root_(ctx), deps_(std::move(deps)), listener_(std::move(listener)) {
  auto [serving, stop] = base::WithCancel(root_);
  serving_ = serving;
  stop_serving_ = stop;
  logger_ = deps_.Logger ? deps_.Logger : logging::Nop();
  auth_logger_ = logger_->WithField("component", "unary_server_auth");
  if (deps_.Clock == nullptr) deps_.Clock = &base::SystemClock();
  RegisterServices(registrar_, root_, deps_, logger_);
}

void Server::Impl::Start() {
  auto fail = [this](const base::Error& err) {
    logger_->WithField("component", "server")->WithField("procedure", "serve")->Error(err);
    CloseDone();
  };
  auto conns = Connections::New({.per_user = deps_.MaxConnectionsPerUser, .idle = deps_.IdleConnectionTimeout},
                                ConnectionClock(), logger_->WithField("component", "server"));
  if (!conns) return fail(conns.error());
  conns_ = *conns;
  auto gate =
      FrameGate::New({.header_block = kMaxHeaderBlock, .open_streams = kMaxOpenStreams, .message = kMaxRequestSize});
  if (!gate) return fail(gate.error());
  gate_ = std::move(*gate);
  service_ = std::make_unique<GenericService>(*this);
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(service_.get());
  grpc::ResourceQuota quota("skyfarrow-ipc");
  quota.Resize(kTransportMemory);
  builder.SetResourceQuota(quota);
  builder.SetMaxReceiveMessageSize(static_cast<int>(kMaxRequestSize));
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxHeaderList);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindow);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, kMinPingIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, kMaxPingStrikes);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  server_ = builder.BuildAndStart();
  wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!server_ || !wake_) return fail(base::NewError("cannot start the gRPC server"));
  // The acceptor drains the queue until accept finds it empty, rather than blocking there.
  const int flags = ::fcntl(listener_.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener_.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(base::ErrnoError(errno, "listening socket"));
  }
  acceptor_ = std::thread([this] { Accept(); });
}

void Server::Impl::Accept() {
  auto fail = [this](const base::Error& err) {
    logger_->WithField("component", "server")->WithField("procedure", "serve")->Error(err);
    CloseDone();
  };
  for (;;) {
    pollfd fds[3] = {{listener_.fd(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}, {conns_->fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(base::ErrnoError(errno, "poll"));
    }
    if (fds[1].revents != 0) return;
    // Ended connections first: their descriptors and their users' places are free again.
    if (fds[2].revents != 0) conns_->Reap();
    if (fds[0].revents == 0) continue;
    // The whole queue at once: while a member's connect-and-close loop refills it, a connection
    // of root's or of the routing helper's waits one round at most, rather than finding the
    // queue full and being refused. A round ends after kAcceptRound connections, so that a
    // queue refilled as fast as it drains does not keep Close waiting.
    for (int round = 0; round < kAcceptRound; ++round) {
      int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of descriptors or memory for now: wait a little (or until Close) and try again.
          pollfd wake = {wake_.Get(), POLLIN, 0};
          if (::poll(&wake, 1, 100) > 0) return;
          conns_->Reap();
          break;
        }
        return fail(base::ErrnoError(e, "accept"));
      }
      base::UniqueFd client(c);
      // A connection its client has already closed without a word ends here: handing it to
      // gRPC would cost a transport for nothing.
      char first;
      if (::recv(c, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0) continue;
      const auto creds = Connections::PeerOfSocket(c);
      // gRPC serves the gate's end of the connection; a refused one closes the client's through
      // the gate.
      auto served = gate_->Add(std::move(client));
      if (!served || !conns_->Admit(served->Get(), creds)) continue;
      grpc::AddInsecureChannelFromFd(server_.get(), served->Release());  // takes the descriptor
    }
  }
}

std::optional<PeerCredentials> Server::Impl::PeerOf(const std::string& peer) { return conns_->PeerOf(peer); }

std::unique_ptr<Connections::CallHold> Server::Impl::HoldConnection(const std::string& peer) {
  return conns_->Hold(peer);
}

void Server::Impl::DropConnection(const std::string& peer) { conns_->Drop(peer); }

bool Server::Impl::EnterCall(int64_t user) {
  std::lock_guard lock(mu_);
  size_t& mine = calls_by_user_[user];
  if (mine >= kMaxCallsPerUser) return false;
  ++mine;
  ++calls_;
  return true;
}

void Server::Impl::CountOut(int64_t user) {
  auto it = calls_by_user_.find(user);
  if (it != calls_by_user_.end() && --it->second == 0) calls_by_user_.erase(it);
  --calls_;
  idle_.notify_all();
}

void Server::Impl::LeaveCall(int64_t user) {
  std::lock_guard lock(mu_);
  CountOut(user);
}

void Server::Impl::Spawn(int64_t user, std::function<void()> fn) {
  pool_.Run([this, user, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    LeaveCall(user);
  });
}

void Server::Impl::RunCall(CallReactor* r) {
  const Method& m = *r->method_;
  auto peer = PeerOf(r->peer_);
  auto uid = peer ? std::optional<int64_t>(peer->uid) : std::nullopt;
  Call call{
      // The backend requests the call makes count against its caller's share of the budget.
      .ctx = httputil::middleware::WithCaller(r->ctx_, httputil::middleware::Caller::ForUser(uid)),
      .serving = serving_,
      .path = m.path,
      .logger = logger_->WithField("procedure", m.path.substr(1)),
      .peer = peer,
  };
  std::unique_ptr<google::protobuf::Message> req(m.request_prototype->New());
  if (!req->ParseFromString(ToString(r->request_))) {
    r->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request"));
    return;
  }

  if (m.stream) {
    if (!AdmitStream(m.path)) {
      r->Finish(ToStatus(ErrInvalidSession));
      return;
    }
    LogTrace(*call.logger, *req, "request received");
    StreamSink sink(*r, call.logger);
    auto result = m.run(call, *req, sink);
    r->Finish(result ? grpc::Status::OK : ToStatus(result.error()));
    return;
  }

  bool logged_in = deps_.State && deps_.State->GetStatus().LoginStatus == core::LoginStatus::kLoggedIn;
  UnarySink sink;
  base::Result<void> result;
  if (AdmitUnary(m.path, logged_in, *req)) {
    result = m.run(call, *req, sink);
  } else {
    auth_logger_->WithField("method", m.path)
        ->WithField("logged_in", logged_in)
        ->WithField("token", "")
        ->WithField("setup_token", "")
        ->Info(logging::kDebug, ErrInvalidSession.Text());
    result = base::Fail(ErrInvalidSession);
  }
  LogTrace(*call.logger, *req, "request received");
  if (!result) {
    call.logger->Error(result.error());
    r->Finish(ToStatus(result.error()));
    return;
  }
  LogTrace(*call.logger, *sink.response, "response sent");
  r->FinishUnary(sink.response->SerializeAsString());
}

base::Result<void> Server::Impl::Close() {
  std::call_once(close_once_, [this] {
    // No new connections; the socket file goes with the listener.
    if (acceptor_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_.Get(), &one, sizeof(one));
      acceptor_.join();
    }
    if (!listener_.path().empty()) ::unlink(listener_.path().c_str());
    listener_ = Listener();
    // Open streams end now; unary calls get the grace period, then gRPC cancels them, which
    // cancels their contexts.
    stop_serving_();
    // Connections without a call end now too: gRPC's graceful stop would wait for each client
    // to answer its goaway and hang up, which a slow or stopped client never does.
    if (conns_ && deps_.ShutdownGrace.count() == 0) conns_->CloseAll();
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + deps_.ShutdownGrace);
      server_->Wait();
    }
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [this] { return calls_ == 0; });
    }
    pool_.Stop();
    if (conns_) conns_->CloseAll();
    gate_.reset();
    CloseDone();
  });
  return {};
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { base::IgnoreError(impl_->Close(), "nothing to report a close error to in a destructor"); }

base::Result<void> Server::Close() { return impl_->Close(); }

base::Channel<std::monostate> Server::Done() const { return impl_->done_; }

std::unique_ptr<Server> NewServer(const base::Context& ctx, Listener listener, Dependencies deps) {
  auto impl = std::make_unique<Server::Impl>(ctx, std::move(listener), std::move(deps));
  impl->Start();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace rpc
