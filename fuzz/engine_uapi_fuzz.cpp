// The engine's UAPI requests ("get=1", "set=1" and their lines) served on a connected stream
// by a device built over stand-ins for the TUN device and the sockets. Each input is one
// connection; afterwards the peers it made are removed so inputs stay independent. The device
// stays down: a request that changes the port would otherwise restart the socket tasks in the
// middle of an input, and the leak check would take the buffers of tasks just starting for lost.
// Oracle: the device answers every request it reads with an "errno=" line.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "engine/conn/linux_bind.h"
#include "engine/device/device.h"
#include "engine/device/fakes_test.h"
#include "fuzz/check.h"

namespace {

using namespace engine;

// Sockets that receive nothing and send into the void, without keeping records.
class NullBind final : public conn::Bind {
 public:
  base::Result<void> Close() override {
    open_.Close();
    return {};
  }
  base::Result<conn::OpenResult> Open(uint16_t port) override {
    open_ = base::Channel<int>(0);
    conn::OpenResult r;
    r.port = port ? port : 51820;
    r.fns.push_back({"v4", [ch = open_](std::span<uint8_t>, std::shared_ptr<conn::Endpoint>&) -> base::Result<size_t> {
                       (void)ch.Recv();  // until Close
                       return base::Fail(conn::ErrNetClosed);
                     }});
    return r;
  }
  base::Result<std::shared_ptr<conn::Endpoint>> ParseEndpoint(std::string_view s) override {
    return conn::ParseLinuxEndpoint(s);
  }
  base::Result<void> Send(std::span<const uint8_t>, conn::Endpoint&) override { return {}; }
  base::Result<void> SetMark(uint32_t) override { return {}; }

 private:
  base::Channel<int> open_{0};
};

struct Harness {
  Harness()
      : device(device::NewDevice(std::make_shared<device::testfakes::FakeTun>(), std::make_shared<NullBind>(),
                                 device::Logger{}, device::Device::Options{.workers = 1})),
        drain([ch = device->GetPeerConnectionStateChannel()] {
          while (ch.Recv()) {}
        }) {}
  ~Harness() {
    device->Close();
    drain.join();
  }
  std::unique_ptr<device::Device> device;
  std::thread drain;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The request must fit the socket's buffer, since it is written before it is served.
  if (size > 64 * 1024) return 0;
  static Harness h;
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  base::UniqueFd client(fds[0]);
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(client.Get(), data + off, size - off);
    FUZZ_CHECK(n > 0, "request written");
    off += static_cast<size_t>(n);
  }
  ::shutdown(client.Get(), SHUT_WR);
  h.device->IpcHandle(base::UniqueFd(fds[1]));
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(client.Get(), buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.starts_with("get=1\n\n") || in.starts_with("set=1\n")) {
    FUZZ_CHECK(reply.find("errno=") != std::string::npos, "a request is answered");
  }
  base::IgnoreError(h.device->IpcSet("replace_peers=true\n"), "the next input starts without peers either way");
  return 0;
}
