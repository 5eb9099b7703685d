// How the server side behaves on our transport: connections accepted by our own code from a
// listening descriptor, unknown and unserved paths, and the unimplemented answers.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>

#include "ipc/schema.h"
#include "ipc/unimplemented.h"
#include "rpc/client.h"

namespace rpc {
namespace {

// Owns one descriptor and closes it when it goes out of scope; -1 stands for no descriptor.
// Copying is deleted because two owners would close the same number twice, and by then the number
// could belong to something else.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An IPRoute service that answers Addr and remembers the device it was asked about.
class RecordingIPRoute : public ipc::UnimplementedIPRouteServer {
 public:
  // gRPC calls this on its own threads while the test body runs on another, so the list is touched
  // only under the mutex. The response stays empty; the tests look at the status and the recorded
  // device.
  grpc::Status Addr(grpc::ServerContext*, const AddrRequest* req, AddrResponse*) override {
    std::lock_guard lock(mu_);
    devices_.push_back(req->device());
    return grpc::Status::OK;
  }
  // Returns a copy made under the lock, so the caller can compare it without holding anything.
  std::vector<std::string> devices() const {
    std::lock_guard lock(mu_);
    return devices_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> devices_;
};

// A server with the eleven served services, fed with connections that our own accept loop takes
// from a listening socket, as when the service manager hands the socket over.
class FdServedDaemon {
 public:
  // Each setup failure returns early and leaves ready_ false, because a constructor can't report
  // through ASSERT macros. Tests therefore check ready() first, and the destructor copes with a
  // half-built object.
  FdServedDaemon() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sf-rpc-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    path_ = dir_ + "/skyfarrow.sock";

    // No listening port is added, so the server has no way in of its own. Calls reach it only
    // through descriptors that AcceptLoop hands over.
    grpc::ServerBuilder builder;
    for (grpc::Service* s : services_) builder.RegisterService(s);
    server_ = builder.BuildAndStart();

    listener_ = std::make_unique<Fd>(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the buffer into a zeroed struct keeps the terminating
    // NUL.
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (bind(listener_->get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener_->get(), 16) != 0) {
      return;
    }
    // The counter starts at zero, so poll doesn't see this descriptor as readable until the
    // destructor writes to it.
    stop_ = std::make_unique<Fd>(eventfd(0, EFD_CLOEXEC));
    acceptor_ = std::thread([this] { AcceptLoop(); });
    ready_ = server_ != nullptr;
  }

  // The order matters: the accept thread uses both server_ and the listener, so it is woken and
  // joined before the server is shut down. The socket's directory goes last. A thread that never
  // started is not joinable and is skipped.
  ~FdServedDaemon() {
    if (acceptor_.joinable()) {
      // An eventfd takes writes of exactly eight bytes, hence the 64-bit integer.
      const uint64_t one = 1;
      [[maybe_unused]] auto n = write(stop_->get(), &one, sizeof(one));
      acceptor_.join();
    }
    if (server_) {
      // A deadline of now cancels calls still in progress instead of waiting for them to finish.
      server_->Shutdown(std::chrono::system_clock::now());
      server_->Wait();
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  std::string target() const { return "unix://" + path_; }
  const RecordingIPRoute& iproute() const { return iproute_; }

 private:
  void AcceptLoop() {
    for (;;) {
      // Waits without a timeout on both the listener and the stop descriptor. The stop is examined
      // first, so when both are ready the loop ends without taking another connection.
      pollfd fds[2] = {{listener_->get(), POLLIN, 0}, {stop_->get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      // gRPC works on non-blocking sockets, so the flag is set at accept time. A failed accept
      // returns a negative number and the loop simply polls again.
      const int conn = accept4(listener_->get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (conn >= 0) grpc::AddInsecureChannelFromFd(server_.get(), conn);  // takes the fd
    }
  }

  ipc::UnimplementedTwoFactorServer two_factor_;
  ipc::UnimplementedAlwaysOnServer always_on_;
  ipc::UnimplementedAppVersioningServer app_versioning_;
  ipc::UnimplementedAuthenticationServer authentication_;
  ipc::UnimplementedDSPServer dsp_;
  ipc::UnimplementedEventsServer events_;
  RecordingIPRoute iproute_;
  ipc::UnimplementedSettingsServer settings_;
  ipc::UnimplementedStatusServer status_;
  ipc::UnimplementedUserServicesServer user_services_;
  ipc::UnimplementedVpnServer vpn_;
  // These pointers refer to the members above, and gRPC doesn't own registered services. server_
  // is declared later, so it is destroyed before the services it points to.
  std::vector<grpc::Service*> services_ = {
      &two_factor_, &always_on_, &app_versioning_, &authentication_, &dsp_, &events_,
      &iproute_,    &settings_,  &status_,         &user_services_,  &vpn_};

  std::string dir_, path_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Fd> listener_, stop_;
  std::thread acceptor_;
  bool ready_ = false;
};

// Calls any path with raw request bytes; returns the status.
grpc::Status CallPath(const Client& client, const std::string& path, const std::string& body,
                      bool server_streaming = false) {
  // A generic stub sends the bytes as they are, with no generated message type. That lets the
  // tests use paths no stub has and bodies that don't parse.
  grpc::GenericStub stub(client.conn());
  grpc::ClientContext ctx;
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1);
  // A streaming call runs through a completion queue. The integers 1 to 3 are only tags, and each
  // operation is awaited before the next starts, so the tags needn't be told apart. The ok flags
  // are not examined because the outcome is read from Finish.
  if (server_streaming) {
    grpc::CompletionQueue cq;
    auto call = stub.PrepareCall(&ctx, path, &cq);
    void* tag = nullptr;
    bool ok = false;
    call->StartCall(reinterpret_cast<void*>(1));
    cq.Next(&tag, &ok);
    // Marking the only message as the last one also closes the sending side, which tells the
    // server that the request is complete.
    call->Write(request, grpc::WriteOptions().set_last_message(), reinterpret_cast<void*>(2));
    cq.Next(&tag, &ok);
    grpc::Status status;
    call->Finish(&status, reinterpret_cast<void*>(3));
    cq.Next(&tag, &ok);
    // gRPC requires a queue to be shut down and drained before it is destroyed.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {}
    return status;
  }
  grpc::ByteBuffer response;
  // The callback fires on a gRPC thread. Blocking on the future keeps the context, buffers and
  // promise on this stack alive until it has run.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status st) { done.set_value(std::move(st)); });
  return done.get_future().get();
}

TEST(Transport, ServesConnectionsAcceptedFromAListeningDescriptor) {
  FdServedDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto client = NewClient(daemon.target());
  ASSERT_TRUE(client.has_value());
  auto stub = IPRoute::NewStub(client->conn());
  for (const char* device : {"ovpn0", "ovpn1"}) {
    AddrRequest req;
    req.set_device(device);
    AddrResponse resp;
    grpc::ClientContext ctx;
    const grpc::Status st = stub->Addr(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  // A second connection is accepted as well.
  auto second = NewClient(daemon.target());
  ASSERT_TRUE(second.has_value());
  AddrRequest req;
  req.set_device("tun0");
  AddrResponse resp;
  grpc::ClientContext ctx;
  EXPECT_TRUE(IPRoute::NewStub(second->conn())->Addr(&ctx, req, &resp).ok());
  // The exact order can be expected because each call returns before the next one starts, even
  // across the two connections.
  EXPECT_EQ(daemon.iproute().devices(), (std::vector<std::string>{"ovpn0", "ovpn1", "tun0"}));
}

TEST(Transport, PathsThatNoServiceServesAreUnimplemented) {
  FdServedDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto client = NewClient(daemon.target());
  ASSERT_TRUE(client.has_value());
  // Paths match exactly, including case and the absence of a package prefix: "/vpn/Connect" and
  // "/Vpn.Vpn/Connect" both miss. Features is a service that the daemon doesn't register.
  for (const std::string path :
       {"/Features/Ask", "/vpn/Connect", "/Vpn/connect", "/IPROUTE/Addr", "/Nothing/Here", "/Vpn.Vpn/Connect"}) {
    EXPECT_EQ(CallPath(*client, path, "").error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
  }
}

TEST(Transport, UnimplementedMethodsNameThemselves) {
  FdServedDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto client = NewClient(daemon.target());
  ASSERT_TRUE(client.has_value());
  int checked = 0;
  for (const auto* file : ipc::SchemaFiles()) {
    for (int i = 0; i < file->service_count(); ++i) {
      const auto* service = file->service(i);
      // Features isn't registered here, so there is no method of its own to produce the message
      // checked below.
      if (service->name() == "Features") continue;
      for (int j = 0; j < service->method_count(); ++j) {
        const auto* method = service->method(j);
        const std::string path = "/" + service->name() + "/" + method->name();
        if (path == "/IPRoute/Addr") continue;  // served by the recording service
        const grpc::Status st = CallPath(*client, path, "", method->server_streaming());
        EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
        EXPECT_EQ(st.error_message(), "method " + method->name() + " not implemented") << path;
        ++checked;
      }
    }
  }
  // Without a fixed count the loops would also pass on an empty schema. A method added to or
  // removed from a served service changes this number.
  EXPECT_EQ(checked, 24);
}

TEST(Transport, UndecodableRequestIsInternal) {
  FdServedDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto client = NewClient(daemon.target());
  ASSERT_TRUE(client.has_value());
  // Each 0xff byte says that another varint byte follows, so the field tag never ends and parsing
  // fails. That happens before Addr is called, which is why no device is recorded.
  EXPECT_EQ(CallPath(*client, "/IPRoute/Addr", "\xff\xff\xff").error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(daemon.iproute().devices().empty());
}

}  // namespace
}  // namespace rpc
