/*
 * Runs engine programs as child processes inside network namespaces and drives them over their
 * Unix sockets. A reader thread in each Process splits the child's output into lines and hands
 * them over a channel, from which ReadLine and WaitFor take them. Tunnel::Create runs Build, which
 * lays the network, makes the keys and starts the engines. Configure comes after that, because it
 * sends the keys from Build to sockets that exist only once the engines are ready.
 */
#include "testing/enginehost/tunnel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/unique_fd.h"
#include "base/process.h"
#include "engine/device/noise_types.h"

namespace testing::enginehost {

// argv must hold at least the program name: argv[0] is looked up on the search path and the rest
// become its arguments.
base::Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv) {
  auto child = base::Launch(argv[0], {.args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                      .search_path = true,
                                      .fds = {{STDERR_FILENO, STDERR_FILENO}},  // its diagnostics in the test's log
                                      .stdout_pipe = true});
  if (!child) return base::Fail(child.error());
  std::unique_ptr<Process> p(new Process());
  p->pid_ = child->Pid();
  p->out_ = child->Stdout().Release();
  p->child_ = std::move(*child);
  // The thread captures the descriptor and the channel by value and never touches the Process
  // itself.
  p->reader_ = std::thread([fd = p->out_, lines = p->lines_] {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      // One read can bring several lines or a piece of one. After "a\nb\nc", "a" and "b" are sent
      // and "c" waits in buf for its newline; an unfinished last line is not delivered. TrySend
      // drops a line when the channel is full, so a test that reads nothing does not stall the
      // child on a full pipe.
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        (void)lines.TrySend(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
    }
    // Ends any wait in ReadLine once the child has closed its output.
    lines.Close();
  });
  return p;
}

// The order matters: stopping the child closes its end of the pipe, which lets the reader see the
// end of the stream and be joined. Only then is the descriptor closed, so the reader never reads
// from a number that has been reused.
Process::~Process() {
  Stop();
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Process::ReadLine(base::Duration timeout) { return lines_.RecvFor(timeout); }

// The deadline is fixed at the start, so skipped lines share one allowance: with 10 s and an
// unrelated line after 4 s, the next wait is at most 6 s. Skipped lines are consumed and a later
// call does not see them.
std::optional<std::string> Process::WaitFor(std::string_view prefix, base::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero()) return std::nullopt;
    auto line = ReadLine(std::chrono::duration_cast<base::Duration>(left));
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line;
  }
}

int Process::Stop() {
  // A repeated call returns the stored status, so the destructor can run after a test has already
  // stopped the process.
  if (stopped_) return status_;
  stopped_ = true;
  base::IgnoreError(child_.Signal(SIGTERM), "it may have ended on its own");
  auto st = child_.Wait();
  // An exit code of 3 gives 3, death by SIGTERM (15) gives 143, and a failed wait gives -1.
  status_ = !st ? -1 : st->signal != 0 ? 128 + st->signal : st->code;
  return status_;
}

base::Result<std::string> UapiRequest(const std::string& socket_path, std::string_view request) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoError(errno, "socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so a zero from addr{} still ends the path.
  std::memcpy(addr.sun_path, socket_path.data(), std::min(socket_path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::ErrnoError(errno, "connect " + socket_path));
  }
  // A write may accept only part of the request, so the rest is sent until nothing is left.
  for (std::string_view rest = request; !rest.empty();) {
    ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
    if (n < 0) return base::Fail(base::ErrnoError(errno, "write"));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  char chunk[4096];
  // A read can stop anywhere, so both signs are needed: the errno line shows that the answer has
  // reached its end, and the blank line shows that this last line is whole.
  while (reply.find("errno=") == std::string::npos || !reply.ends_with("\n\n")) {
    ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::Errorf("connection ended after {:?}", reply));
    reply.append(chunk, static_cast<size_t>(n));
  }
  return reply;
}

// The environment variable is read at each call and wins over the directory compiled in.
std::string BuiltProgram(std::string_view relative) {
  const char* dir = std::getenv("SF_BINARY_DIR");
  std::string base = dir ? dir : SF_DEFAULT_BINARY_DIR;
  return base + "/" + std::string(relative);
}

namespace {

struct Keys {
  std::string priv_hex, pub_hex, pub_b64;
};

base::Result<Keys> NewKeys() {
  auto sk = engine::device::NewPrivateKey();
  if (!sk) return base::Fail(sk.error());
  Keys k;
  // Two digits for each byte keep leading zeros: 0x0a becomes "0a".
  for (uint8_t c : sk->bytes) k.priv_hex += fmt::format("{:02x}", c);
  auto pk = sk->PublicKey();
  k.pub_hex = pk.ToHex();
  k.pub_b64 = pk.ToBase64();
  return k;
}

// Drops a command's output and keeps its error, so Exec fits the early-return chains in Build.
base::Result<void> Check(base::Result<std::string> r) {
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Tunnel>> Tunnel::Create(const TunnelOptions& options) {
  std::unique_ptr<Tunnel> t(new Tunnel());
  // When Build fails halfway, t is destroyed here, and the destructor copes with engines not
  // started and a directory not made.
  if (auto r = t->Build(options); !r) return base::Fail(r.error());
  return t;
}

base::Result<void> Tunnel::Build(const TunnelOptions& o) {
  using testing::netns::Netns;
  for (auto* slot : {&a_, &r_, &b_}) {
    auto ns = Netns::Create("tun");
    if (!ns) return base::Fail(ns.error());
    slot->emplace(std::move(*ns));
  }
  if (auto r = testing::netns::AddVethPair(*a_, "a0", *r_, "r1"); !r) return r;
  if (auto r = testing::netns::AddVethPair(*b_, "b0", *r_, "r2"); !r) return r;
  for (auto [ns, link, addr] : {std::tuple{&*a_, "a0", "10.0.1.2/24"}, std::tuple{&*r_, "r1", "10.0.1.1/24"},
                                std::tuple{&*r_, "r2", "10.0.2.1/24"}, std::tuple{&*b_, "b0", "10.0.2.2/24"}}) {
    if (auto r = testing::netns::AddAddress(*ns, link, addr); !r) return r;
  }
  // Without forwarding, R would drop the packets that A and B send each other.
  if (auto r = Check(r_->Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"})); !r) return r;
  if (auto r = Check(a_->Exec({"ip", "route", "add", "default", "via", "10.0.1.1"})); !r) return r;
  if (auto r = Check(b_->Exec({"ip", "route", "add", "default", "via", "10.0.2.1"})); !r) return r;

  char tmpl[] = "/tmp/sf-tunnel-XXXXXX";
  // mkdtemp writes the unique suffix into tmpl, so it has to be a writable array and dir_ is set
  // afterwards.
  if (!::mkdtemp(tmpl)) return base::Fail(base::ErrnoError(errno, "mkdtemp"));
  dir_ = tmpl;
  uapi_a_ = dir_ + "/a.sock";
  uapi_b_ = dir_ + "/b.sock";

  auto ka = NewKeys();
  auto kb = NewKeys();
  if (!ka || !kb) return base::Fail(base::NewError("key generation failed"));
  priv_a_hex_ = ka->priv_hex, pub_a_hex_ = ka->pub_hex, pub_a_b64_ = ka->pub_b64;
  priv_b_hex_ = kb->priv_hex, pub_b_hex_ = kb->pub_hex, pub_b_b64_ = kb->pub_b64;

  const std::string host = o.engine_host.empty() ? BuiltProgram("testing/enginehost/engine_host") : o.engine_host;
  auto start = [&](Netns& ns, const std::string& sock, int mtu, const char* addr, bool offloads,
                   std::unique_ptr<Process>& out) -> base::Result<void> {
    // Both sides can name their interface wg0 because each lives in its own namespace.
    std::vector<std::string> argv = {"ip",     "netns", "exec",  ns.name(),          host, "--tun", "wg0",
                                     "--uapi", sock,    "--mtu", std::to_string(mtu)};
    if (o.verbose) argv.push_back("--verbose");
    if (!offloads) argv.push_back("--no-offloads");
    if (o.workers > 0) argv.insert(argv.end(), {"--workers", std::to_string(o.workers)});
    auto p = Process::Start(argv);
    if (!p) return base::Fail(p.error());
    // Handed over before the wait, so an engine that never gets ready is still stopped with the
    // Tunnel.
    out = std::move(*p);
    // engine_host prints this after creating its TUN device and listening on its socket. The ip
    // commands below need the device, and Configure needs the socket.
    if (!out->WaitFor("ready", std::chrono::seconds(10)))
      return base::Fail(base::NewError("engine_host did not start"));
    if (auto r = Check(ns.Exec({"ip", "addr", "add", addr, "dev", "wg0"})); !r) return r;
    return Check(ns.Exec({"ip", "link", "set", "wg0", "up"}));
  };
  if (o.start_a) {
    if (auto r = start(*a_, uapi_a_, o.mtu_a, "10.200.0.1/24", o.offloads_a, engine_a_); !r) return r;
  }
  if (o.start_b) {
    if (auto r = start(*b_, uapi_b_, o.mtu_b, "10.200.0.2/24", o.offloads_b, engine_b_); !r) return r;
  }
  return {};
}

base::Result<void> Tunnel::Configure() {
  auto set = [](const std::string& sock, const std::string& config) -> base::Result<void> {
    // config ends with a newline, so the one added here makes the blank line that ends the
    // request.
    auto reply = UapiRequest(sock, "set=1\n" + config + "\n");
    if (!reply) return base::Fail(reply.error());
    if (*reply != "errno=0\n\n") return base::Fail(base::Errorf("set refused: {}", *reply));
    return {};
  };
  // The lines before public_key set up the device itself; those after it belong to that peer.
  // replace_peers clears earlier peers, so Configure can be repeated.
  if (auto r = set(uapi_a_, "private_key=" + priv_a_hex_ + "\nlisten_port=51820\nreplace_peers=true\npublic_key=" +
                                pub_b_hex_ + "\nendpoint=10.0.2.2:51820\nallowed_ip=10.200.0.2/32\n");
      !r) {
    return r;
  }
  if (!engine_b_) return {};
  return set(uapi_b_, "private_key=" + priv_b_hex_ + "\nlisten_port=51820\nreplace_peers=true\npublic_key=" +
                          pub_a_hex_ + "\nendpoint=10.0.1.2:51820\nallowed_ip=10.200.0.1/32\n");
}

Tunnel::~Tunnel() {
  // Each reset waits for its engine to exit, so no process still uses the sockets when the
  // directory goes. The namespaces are members and are destroyed after this body.
  engine_a_.reset();
  engine_b_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace testing::enginehost
