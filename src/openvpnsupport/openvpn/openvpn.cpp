/*
 * Builds an OpenVPN configuration, starts the program with it and controls the running process. A
 * Launcher collects settings; Launch checks and renders them, writes the file, creates three pipes
 * and starts the child. The resulting Instance holds the parent's pipe ends and shares a Process,
 * which sends signals and collects the exit status. When the context ends, the process is killed,
 * until a wait or the Process destructor removes that link. Instance::Close closes the pipes and
 * removes the configuration file; it does not stop the process.
 */
#include "openvpnsupport/openvpn/openvpn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/netip.h"
#include "base/process.h"
#include "base/secret.h"

namespace openvpnsupport::openvpn {

namespace {

bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  // The bound includes s.size() so that a trailing dot is noticed: for "a." the second round
  // starts at 2, finds an empty label and refuses the name.
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Only letters, digits and hyphens pass, so the name cannot bring a space or line break into
    // the remote line.
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool IsRemote(std::string_view s) {
  // An address with a zone, such as fe80::1%eth0, is refused here and is not tried as a host name.
  if (auto ip = base::ParseAddr(s); ip.has_value()) return ip->Zone().empty();
  return IsHostName(s);
}

bool IsDeviceName(std::string_view s) {
  // Empty means that no name was chosen; RenderConfig then writes plain "dev tun".
  if (s.empty()) return true;
  // Linux keeps interface names in 16 bytes including the terminating zero.
  if (s.size() > 15) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> RenderConfig(const Config& c) {
  // The values are checked before any text is built, because each becomes part of a line in which
  // a blank or line break would change the meaning.
  if (!IsRemote(c.Remote)) return base::Fail(base::Errorf("invalid server address {:?}", c.Remote));
  if (!c.Proto.empty() && c.Proto != kUDP && c.Proto != kTCP) {
    return base::Fail(base::Errorf("invalid protocol {:?}", c.Proto));
  }
  if (!IsDeviceName(c.Device)) return base::Fail(base::Errorf("invalid device name {:?}", c.Device));
  std::vector<std::string> dns;
  for (const auto& a : c.DNSAddresses) {
    auto ip = base::ParseAddr(a);
    if (!ip || !ip->Zone().empty()) return base::Fail(base::Errorf("invalid DNS server address {:?}", a));
    // The parsed address is printed again, so the file gets its normal form and not the caller's
    // spelling.
    dns.push_back(ip->String());
  }
  // A closing tag inside the text would end the inline block early, and OpenVPN would read what
  // follows as options.
  if (c.Certificate.find("</ca>") != std::string::npos) {
    return base::Fail(base::NewError("certificate contains \"</ca>\""));
  }
  if (c.TLSAuth.find("</tls-auth>") != std::string::npos) {
    return base::Fail(base::NewError("tls-auth key contains \"</tls-auth>\""));
  }

  // The text ends with the tls-auth key: a buffer that grows is wiped before it is freed.
  std::string out;
  auto line = [&](std::string_view l) {
    base::AppendWiped(out, l);
    base::AppendWiped(out, "\n");
  };
  line("client");
  if (!c.Device.empty()) {
    line("dev " + c.Device);
    // OpenVPN can tell the type from a name that starts with tun, but not from a free one, so it
    // is stated.
    line("dev-type tun");
  } else {
    line("dev tun");
  }
  if (!c.Proto.empty()) line("proto " + c.Proto);
  // An empty protocol gets port 8443, the same as TCP; only kUDP selects 1194.
  line("remote " + c.Remote + (c.Proto == kUDP ? " 1194" : " 8443"));
  for (const char* l :
       {"resolv-retry infinite", "remote-random", "nobind", "connect-retry-max 1", "connect-timeout 50", "tun-mtu 1500",
        "tun-mtu-extra 32", "mssfix 1450", "persist-key", "persist-tun", "ping 15", "ping-restart 0", "ping-timer-rem",
        "reneg-sec 0", "remote-cert-tls server", "auth-user-pass"}) {
    line(l);
  }
  if (c.Proto == kUDP) line("explicit-exit-notify");
  line("verb 3");
  line("pull");
  line("fast-io");
  if (!dns.empty()) {
    // DNS options pushed by the server are dropped, so the configured addresses are the ones the
    // up script receives.
    line("pull-filter ignore \"dhcp-option\"");
    for (const auto& a : dns) line("dhcp-option DNS " + a);
    line("dhcp-option DOMAIN-ROUTE .");
    // Without this level OpenVPN refuses to run the up and down scripts named next.
    line("script-security 2");
    line("up /etc/openvpn/update-resolv-conf");
    line("down /etc/openvpn/update-resolv-conf");
  }
  if (c.ManagementEnabled) {
    // OpenVPN waits for "hold release", asks for the credentials over the management socket and
    // reports UP and DOWN there.
    line("management-hold");
    line("management-query-passwords");
    line("management-up-down");
  }
  line("cipher AES-256-CBC");
  line("auth SHA512");
  if (!c.Certificate.empty()) {
    line("<ca>");
    line(c.Certificate);
    line("</ca>");
  }
  line("key-direction 1");
  if (!c.TLSAuth.empty()) {
    line("<tls-auth>");
    line(c.TLSAuth);
    line("</tls-auth>");
  }
  return out;
}

// The started program. Signals go through a process descriptor, so neither a signal nor the
// kill at the context's end can reach another process that reuses the number after the wait.
class Process {
 public:
  // pid_ is read before the child is moved from, because members are initialised in the order they
  // are declared. Keep pid_ declared ahead of child_.
  explicit Process(base::Child child) : pid_(child.Pid()), child_(std::move(child)) {}
  ~Process() {
    DetachContext();
    // An instance dropped without a wait: the child's handle leaves no process and no zombie.
  }

  base::Result<void> Signal(int sig) {
    std::lock_guard lk(mu_);
    // Reaping and setting waited_ happen under this same lock, so a signal meets either an
    // unreaped child or this refusal.
    if (waited_) return base::Fail(base::ErrnoError(ESRCH, "signal"));
    return child_.Signal(sig);
  }

  base::Result<void> Wait() {
    {
      std::lock_guard lk(mu_);
      if (waited_ || waiting_) return base::Fail(base::NewError("wait: process already waited for"));
      waiting_ = true;
    }
    // Wait without reaping, so the descriptor and the number stay this process's until the
    // result is recorded.
    auto exited = child_.WaitExited();
    std::lock_guard lk(mu_);
    auto status = exited ? child_.Wait() : base::Result<base::ExitStatus>(base::Fail(exited.error()));
    // Set even when waiting failed, so a later Wait or Signal is refused.
    waited_ = true;
    waiting_ = false;
    if (!status) return base::Fail(status.error());
    // A process ended by SIGTERM gives "signal: terminated", one that returned 1 gives "exit
    // status 1", and only code 0 is a success.
    if (status->signal != 0) return base::Fail(base::Errorf("signal: {}", SignalName(status->signal)));
    if (status->code != 0) return base::Fail(base::Errorf("exit status {}", status->code));
    return {};
  }

  pid_t Pid() const { return pid_; }

  // True once the process has ended (not reaped yet: Wait still gives its status), false when the
  // limit passed first. The descriptor turns readable when the process ends.
  bool Exited(std::chrono::milliseconds limit) {
    pollfd p{.fd = child_.PidFd(), .events = POLLIN, .revents = 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Worked out again on each round, so interruptions by signals do not extend the limit. A
      // limit of zero or less checks once without waiting.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  void AttachContext(const base::Context& ctx, const std::shared_ptr<Process>& self) {
    // The callback holds a weak pointer, so a registered context does not keep the Process alive;
    // once it is gone the callback does nothing.
    std::weak_ptr<Process> weak = self;
    ctx_ = ctx;
    done_id_ = ctx.OnDone([weak] {
      if (auto p = weak.lock()) base::IgnoreError(p->Signal(SIGKILL), "the process may already have exited");
    });
  }
  void DetachContext() {
    if (done_id_) ctx_.RemoveOnDone(*done_id_);
    done_id_.reset();
  }

  static std::string SignalName(int sig) {
    switch (sig) {
      case SIGKILL: return "killed";
      case SIGINT: return "interrupt";
      case SIGTERM: return "terminated";
      case SIGHUP: return "hangup";
      case SIGABRT: return "aborted";
      case SIGSEGV: return "segmentation fault";
      default: return fmt::format("signal {}", sig);
    }
  }

 private:
  std::mutex mu_;
  pid_t pid_;
  base::Child child_;
  bool waited_ = false;
  bool waiting_ = false;
  base::Context ctx_;
  std::optional<uint64_t> done_id_;
};

Instance::Instance(std::shared_ptr<Process> cmd, base::UniqueFd in, base::UniqueFd out, base::UniqueFd err,
                   std::string config_filename)
    : cmd_(std::move(cmd)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      configFilename_(std::move(config_filename)) {}

base::Result<void> Instance::Signal(int sig) const {
  if (!cmd_) return base::Fail(base::NewError("signal: process not started"));
  return cmd_->Signal(sig);
}

base::Result<void> Instance::Wait() const {
  if (!cmd_) return base::Fail(base::NewError("wait: process not started"));
  auto r = cmd_->Wait();
  cmd_->DetachContext();
  return r;
}

int Instance::Pid() const { return cmd_ ? cmd_->Pid() : -1; }

// False means still running at the limit, but also that there is no process or that polling
// failed.
bool Instance::Exited(std::chrono::milliseconds limit) const { return cmd_ && cmd_->Exited(limit); }

base::Result<void> Instance::Close() {
  if (auto r = stdin_.Close(); !r) return r;
  base::IgnoreError(stdout_.Close(), "only the first close error is reported");
  base::IgnoreError(stderr_.Close(), "only the first close error is reported");
  // Any failure to remove the file is reported, including that it is already gone.
  if (::unlink(configFilename_.c_str()) != 0) {
    auto cause = base::ErrnoError(errno, "remove " + configFilename_);
    return base::Fail(base::WrapWithText(cause, "failed to remove temp config: " + cause.Text()));
  }
  return {};
}

// The With methods change a copy and leave this Launcher as it was, so one prepared Launcher can
// serve as the base for several. Most replace a setting; those that add arguments append them
// again on each call.
Launcher Launcher::WithDevice(std::string device) const {
  Launcher l = *this;
  l.config_.Device = std::move(device);
  return l;
}
Launcher Launcher::WithProto(Protocol proto) const {
  Launcher l = *this;
  l.config_.Proto = std::move(proto);
  return l;
}
Launcher Launcher::WithRemote(std::string remote) const {
  Launcher l = *this;
  l.config_.Remote = std::move(remote);
  return l;
}
Launcher Launcher::WithIproute(std::string helper) const {
  Launcher l = *this;
  l.args_.push_back("--iproute");
  l.args_.push_back(std::move(helper));
  return l;
}
Launcher Launcher::WithCertificatePEM(std::string pem) const {
  Launcher l = *this;
  l.config_.Certificate = std::move(pem);
  return l;
}
Launcher Launcher::WithManagementSocket(std::string path) const {
  Launcher l = *this;
  l.args_.push_back("--management");
  l.args_.push_back(std::move(path));
  l.args_.push_back("unix");
  // Also makes RenderConfig write the management options, which belong with the socket argument.
  l.config_.ManagementEnabled = true;
  return l;
}
Launcher Launcher::WithDNSAddresses(std::vector<std::string> addresses) const {
  Launcher l = *this;
  l.config_.DNSAddresses = std::move(addresses);
  return l;
}
Launcher::~Launcher() { base::WipeString(tls_auth_key_); }

Launcher Launcher::WithTLSAuthKey(std::string key) const {
  Launcher l = *this;
  // Kept apart from config_; Launch copies it into a local Config for rendering and wipes that
  // copy straight after.
  l.tls_auth_key_ = std::move(key);
  return l;
}
Launcher Launcher::WithEnv(std::vector<std::string> env) const {
  Launcher l = *this;
  l.env_ = std::move(env);
  return l;
}

namespace {

base::Result<void> prepareConfig(const std::string& path, const std::string& text) {
  // A new file gets 0660 whatever the umask; an existing one keeps its mode.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660));
  if (fd) {
    if (::fchmod(fd.Get(), 0660) != 0) return base::Fail(base::ErrnoError(errno, "chmod " + path));
  } else if (errno == EEXIST) {
    // No O_CREAT here: if the file vanished in between, this fails instead of creating one with an
    // unadjusted mode.
    fd.Reset(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  }
  if (!fd) return base::Fail(base::ErrnoError(errno, "open " + path));
  if (auto r = base::WriteAll(fd.Get(), text); !r) return base::Fail(base::Wrap(r.error(), "write " + path));
  // The result of closing is passed on, since a write error can show up only then.
  return fd.Close();
}

struct Pipe {
  base::UniqueFd r, w;
};

base::Result<Pipe> MakePipe() {
  int fds[2];
  // Close-on-exec keeps these descriptors out of other programs the daemon starts. The child gets
  // its three ends through the launch options instead.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno, "pipe"));
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

}  // namespace

base::Result<Instance> Launcher::Launch(const base::Context& ctx, const std::string& path) const {
  Config config = config_;
  config.TLSAuth = tls_auth_key_;
  auto text = RenderConfig(config);
  base::WipeString(config.TLSAuth);
  if (!text) return base::Fail(text.error());
  auto written = prepareConfig(path, *text);
  // Done before the write result is looked at, so the text is wiped on failure too, over the whole
  // capacity and not just the used length.
  base::WipeMemory(text->data(), text->capacity());
  if (!written) return base::Fail(written.error());

  std::vector<std::string> args = args_;
  args.push_back("--config");
  args.push_back(path);

  // A context that has already ended stops the launch before any pipe or process exists.
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto in = MakePipe();
  if (!in) return base::Fail(in.error());
  auto out = MakePipe();
  if (!out) return base::Fail(out.error());
  auto err = MakePipe();
  if (!err) return base::Fail(err.error());

  // OpenVPN ends with the daemon (SIGTERM, so that it can still say goodbye to the server), and
  // leads a group of its own: what it starts goes with it.
  base::LaunchOptions options{.args = std::move(args),
                              .fds = {{in->r.Get(), 0}, {out->w.Get(), 1}, {err->w.Get(), 2}},
                              .death_signal = SIGTERM,
                              .own_process_group = true};
  // OpenVPN passes its environment on to the routing helper it runs, which reads the socket's
  // path there; nothing else of the daemon's environment concerns either.
  options.env = env_.empty() ? base::ChildEnvironment({"SKYFARROW_SOCKET"}) : env_;
  auto child = base::Launch(program_, std::move(options));
  if (!child) return base::Fail(child.error());
  auto proc = std::make_shared<Process>(std::move(*child));
  proc->AttachContext(ctx, proc);
  // The child's ends stay in the three local pipes and close on return. The parent then holds no
  // write end of stdout or stderr, so its readers can see the end of the stream.
  return Instance(std::move(proc), std::move(in->w), std::move(out->r), std::move(err->r), path);
}

}  // namespace openvpnsupport::openvpn
