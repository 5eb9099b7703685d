/*
 * Runs an in-process gRPC server on a Unix socket that takes a call of any method path as raw
 * bytes and answers it from a handler table. Start makes the directory and the server; for each
 * call the service creates a reactor, which reads one request, passes it to Answer and streams the
 * reply's messages back one at a time. Script is built on Handle, so both fill the same table. The
 * table and the call log are shared between test and server threads under mu_.
 */
#include "testing/stubdaemon/stub_daemon.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

namespace testing::stubdaemon {

namespace {

// Joins the slices of a buffer, since one message may be spread over several. A failed dump gives
// an empty string.
std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Serves one call of any path: reads the single request, asks the daemon for the answer and
// writes it.
class CallReactor : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  CallReactor(StubDaemon& daemon, std::string method) : daemon_(daemon), method_(std::move(method)) {
    // The read fills request_ after the constructor has returned, so the buffer has to be a
    // member.
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "stub daemon: no request message"));
      return;
    }
    reply_ = daemon_.Answer(Call{.method = method_, .body = ToString(request_)});
    // A non-zero code ends the call before any write, so messages set beside it are not sent.
    if (reply_.code != 0) {
      Finish(grpc::Status(static_cast<grpc::StatusCode>(reply_.code), reply_.message));
      return;
    }
    WriteNext();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "stub daemon: write failed"));
      return;
    }
    WriteNext();
  }

  void OnDone() override { delete this; }

 private:
  // Sends one message per call and is entered again from OnWriteDone, so one write is in flight at
  // a time. With two messages it writes 0, then 1, then finishes with OK at next_ == 2; with none
  // it finishes at once.
  void WriteNext() {
    if (next_ == reply_.messages.size()) {
      Finish(grpc::Status::OK);
      return;
    }
    grpc::Slice slice(reply_.messages[next_++]);
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&response_);
  }

  StubDaemon& daemon_;
  std::string method_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  Reply reply_;
  size_t next_ = 0;
};

}  // namespace

class StubDaemon::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(StubDaemon& daemon) : daemon_(daemon) {}
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* CreateReactor(
      grpc::GenericCallbackServerContext* ctx) override {
    return new CallReactor(daemon_, ctx->method());  // deletes itself in OnDone
  }

 private:
  StubDaemon& daemon_;
};

base::Result<std::unique_ptr<StubDaemon>> StubDaemon::Start() {
  std::unique_ptr<StubDaemon> d(new StubDaemon());
  std::string tmpl = (std::filesystem::temp_directory_path() / "sf-stubdaemon-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::ErrnoError(errno, "mkdtemp"));
  // mkdtemp has replaced the X's in place, so tmpl now names the real directory. From here on the
  // destructor removes it, also when the server fails to start.
  d->dir_ = tmpl;
  d->socket_path_ = d->dir_ + "/skyfarrow.sock";
  d->service_ = std::make_unique<Service>(*d);

  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + d->socket_path_, grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(d->service_.get());
  d->server_ = builder.BuildAndStart();
  if (!d->server_) {
    return base::Fail(base::Errorf("stub daemon: cannot serve on {}", d->socket_path_));
  }
  return d;
}

StubDaemon::~StubDaemon() {
  if (server_) {
    // A deadline in the past cancels calls that are still running instead of waiting for them.
    server_->Shutdown(std::chrono::system_clock::now());
    // Running calls hold a reference to this object, so the server must be down before the members
    // go.
    server_->Wait();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void StubDaemon::Script(std::string method, std::vector<Reply> replies) {
  // Answer copies the handler for each call, so the queue and its mutex are shared by pointer;
  // otherwise each copy would start the script afresh.
  auto queue = std::make_shared<std::deque<Reply>>(replies.begin(), replies.end());
  auto mu = std::make_shared<std::mutex>();
  Handle(std::move(method), [queue, mu](const Call&) {
    std::lock_guard lock(*mu);
    if (queue->empty()) return Reply::Status(12, "stub daemon: empty script");
    Reply r = queue->front();
    // The last reply stays in the queue: a script of A, B answers A, B, B.
    if (queue->size() > 1) queue->pop_front();
    return r;
  });
}

void StubDaemon::Handle(std::string method, Handler handler) {
  std::lock_guard lock(mu_);
  for (auto& [m, h] : handlers_) {
    if (m == method) {
      h = std::move(handler);
      return;
    }
  }
  handlers_.emplace_back(std::move(method), std::move(handler));
}

std::vector<Call> StubDaemon::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> StubDaemon::CallsTo(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

Reply StubDaemon::Answer(Call call) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    for (const auto& [m, h] : handlers_) {
      if (m == call.method) handler = h;
    }
  }
  if (!handler) return Reply::Status(12, "stub daemon: no script for " + call.method);
  // Runs on a copy, outside the lock, so a handler may itself use Calls or Handle, and a slow one
  // doesn't block other calls.
  return handler(call);
}

}  // namespace testing::stubdaemon
