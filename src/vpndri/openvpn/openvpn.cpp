#include "vpndri/openvpn/openvpn.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/scope_guard.h"
#include "base/secret.h"
#include "base/strings.h"
#include "netctl/netctl.h"
#include "openvpnsupport/iproute/iproute.h"
#include "openvpnsupport/management/lines.h"
#include "vpndri/process_record.h"

namespace vpndri::openvpn {

namespace mgmt = openvpnsupport::management;
namespace launcher = openvpnsupport::openvpn;

std::string IprouteHelperPath() {
  static const std::string path = [] {
    const char* env = std::getenv("SKYFARROW_IPROUTE");
    return env && *env ? std::string(env) : std::string(kDefaultIprouteHelper);
  }();
  return path;
}

namespace {

// mkdir -p; a directory this call creates gets mode 0700 whatever the umask.
base::Result<void> MkdirAll(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) == 0) {
      if (::chmod(part.c_str(), 0700) != 0) return base::Fail(base::ErrnoError(errno, "chmod " + part));
    } else if (errno != EEXIST) {
      return base::Fail(base::ErrnoError(errno, "mkdir " + part));
    } else {
      struct stat st {};
      if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return base::Fail(base::ErrnoError(ENOTDIR, "mkdir " + part));
      }
    }
  }
  return {};
}

// The run directory goes with the connection that made it; one that still holds something (the
// record of routes that could not be removed) stays for the next start to clear.
void RemoveRunDir(const std::string& dir, const logging::Logger& logger) {
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    logger.Error(base::ErrnoError(errno, "remove " + dir));
  }
}

}  // namespace

pushedOptions parsePushedOptions(const logging::Logger& logger, const std::vector<std::string>& parts) {
  pushedOptions out;
  for (const auto& part : parts) {
    std::string_view p = part;
    if (p.starts_with("dhcp-option DNS ")) {
      auto ip = base::ParseAddr(p.substr(16));
      if (!ip) {
        logger.Error(base::Errorf("failed to parse DNS address: {}", ip.error().Text()));
        continue;
      }
      out.dns.push_back(*ip);
    } else if (p.starts_with("ifconfig ")) {
      auto fields = base::Split(p.substr(9), " ");
      auto ip = base::ParseAddr(fields[0]);
      if (!ip) {
        logger.Error(base::Errorf("failed to parse local address: {}", ip.error().Text()));
        continue;
      }
      out.localIP = *ip;
    }
  }
  return out;
}

// One connection's process and tasks.
struct OpenVPN::Connection {
  launcher::Instance instance;
  std::unique_ptr<mgmt::Management> management;
  // Ends the tasks' waits when the connection is taken down.
  base::Context stop_ctx;
  base::CancelFunc stop;
  std::thread err_reader, out_reader, translator;
  bool dns_set = false;
  std::string socket_path;
  std::string record_path;
  EventChannel events;
  // Set once Disconnect has asked OpenVPN to end: the interface going down is then part of the
  // orderly end, and the Down of OpenVPN's closing signal line is the one that ends the connection.
  std::atomic<bool> ending{false};
  // A Down was sent after ending was set: the end that Disconnect owes has been reported.
  std::atomic<bool> ended_reported{false};
  // The end of the process (its output or its management connection closing) was reported.
  std::atomic<bool> exit_reported{false};

  void SendDown(std::string reason) {
    // Whether Disconnect had begun is read before the send: the receiver may call Disconnect as
    // soon as it has this Down, and that later end still owes a Down of its own.
    const bool after_end = ending;
    events.Send(Down(std::move(reason)));
    if (after_end) ended_reported = true;
  }
  // OpenVPN gone without being asked: no connection can be up without it.
  void ReportExit(const char* reason) {
    if (ending || exit_reported.exchange(true)) return;
    SendDown(reason);
  }
};

OpenVPN::OpenVPN(Protocol protocol, Settings settings, std::shared_ptr<fs::FS> fsys)
    : protocol_(std::move(protocol)), settings_(std::move(settings)), fs_(std::move(fsys)), logger_(logging::Nop()) {}

OpenVPN::~OpenVPN() {
  if (conn_) kill(*conn_);
}

namespace {
constexpr const char* kExited = "OpenVPN exited";
constexpr const char* kManagementClosed = "OpenVPN management connection closed";
}  // namespace

std::vector<base::IPAddr> OpenVPN::DNS() const {
  std::lock_guard lk(mu_);
  return dns_;
}

base::Result<EventChannel> OpenVPN::Connect(const base::Context& ctx, const core::ConnectRequest& request) {
  if (conn_) return base::Fail(ErrConnectionActive);
  auto conn = std::make_unique<Connection>();
  auto events = connect(ctx, request, *conn);
  if (!events) {
    // A failed start takes down what it started: nothing stays half-applied on the host.
    if (conn->instance.Valid()) {
      conn->ending = true;
      base::IgnoreError(stop(*conn), "the connection failed already; its error is the one reported");
      ::unlink(conn->instance.ConfigFilename().c_str());
      ::unlink(conn->socket_path.c_str());
    }
    RemoveRunDir(settings_.run_dir, *logger_);
    if (conn->dns_set) {
      std::lock_guard lk(mu_);
      if (auto r = dns::Reset(dnsIface_); !r) logger_->Error(base::Wrap(r.error(), "reset DNS"));
      dnsIface_ = {};
    }
    return events;
  }
  conn_ = std::move(conn);
  return events;
}

base::Result<EventChannel> OpenVPN::connect(const base::Context& ctx, const core::ConnectRequest& request,
                                            Connection& conn) {
  EventChannel events = NewEventChannel();
  conn.events = events;
  base::Channel<pushedOptions> pushed(0);
  if (auto l = DriverLogger()) logger_ = l->WithField("component", "ovpn");

  if (auto r = launch(ctx, request, conn, pushed); !r) return base::Fail(r.error());
  if (auto r = openManagement(ctx, conn); !r) return base::Fail(r.error());
  conn.translator = std::thread([this, c = &conn, events] { translateEvents(c, events); });
  if (auto r = authenticate(request, conn); !r) return base::Fail(r.error());
  if (auto r = setDNS(ctx, request, conn, pushed); !r) return base::Fail(r.error());
  return events;
}

base::Result<void> OpenVPN::launch(const base::Context& ctx, const core::ConnectRequest& request, Connection& conn,
                                   base::Channel<pushedOptions> pushed) {
  auto ca = fs::ReadFile(*fs_, settings_.ca_file);
  if (!ca) return base::Fail(ca.error());
  auto key = fs::ReadFile(*fs_, settings_.tls_auth_file);
  if (!key) return base::Fail(key.error());
  base::ScopeGuard wipe_key([&] { base::WipeMemory(key->data(), key->capacity()); });
  {
    // Without DNS servers in the request they come from the gateway's push, or the defaults
    // after it.
    std::lock_guard lk(mu_);
    dnsIface_ = {};
    dns_ = request.DNSServers;
  }

  if (auto r = MkdirAll(settings_.run_dir); !r) return base::Fail(r.error());
  conn.socket_path = settings_.run_dir + "/" + std::string(kSocketName);
  // A socket left by an OpenVPN that was killed would take the new one's place.
  ::unlink(conn.socket_path.c_str());
  auto l = launcher::NewLauncher(settings_.program)
               .WithDevice(std::string(kDevice))
               .WithProto(protocol_)
               .WithRemote(request.Server.Address)
               .WithIproute(settings_.iproute_helper)
               .WithCertificatePEM(*ca)
               .WithManagementSocket(conn.socket_path)
               .WithTLSAuthKey(*key);
  // The process is not bound to ctx: a connection that ends is stopped in order by Disconnect
  // (or by the failed Connect), so that OpenVPN can tell the server and undo its routes.
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto inst = l.Launch(base::Background(), settings_.run_dir + "/" + std::string(kConfigName));
  if (!inst) return base::Fail(inst.error());
  conn.instance = std::move(*inst);
  conn.record_path = settings_.run_dir + "/" + std::string(kProcessRecordName);
  if (auto r = RecordProcess(conn.record_path, conn.instance.Pid()); !r) {
    logger_->Error(base::Wrap(r.error(), "record the OpenVPN process"));
  }
  std::tie(conn.stop_ctx, conn.stop) = base::WithCancel(base::Background());

  auto connect_logger = logger_->WithField("procedure", "connect");
  conn.err_reader = std::thread([connect_logger, fd = conn.instance.Stderr()] {
    mgmt::LineReader reader(fd);
    std::string line;
    for (;;) {
      auto s = reader.Next(&line);
      if (s == mgmt::LineReader::Status::kEnd) return;
      if (s == mgmt::LineReader::Status::kLine) connect_logger->Error(base::NewError(line));
    }
  });
  conn.out_reader = std::thread([this, connect_logger, c = &conn, pushed] { logOutput(connect_logger, c, pushed); });
  return {};
}

base::Result<void> OpenVPN::openManagement(const base::Context& ctx, Connection& conn) {
  // OpenVPN serves the socket shortly after its start.
  base::Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto m = mgmt::Management::OpenPath(conn.socket_path);
    if (m) {
      conn.management = std::move(*m);
      return {};
    }
    last = m.error();
    if (!settings_.clock->Sleep(ctx, std::chrono::seconds(1))) return base::Fail(ctx.Err());
  }
  return base::Fail(last);
}

base::Result<void> OpenVPN::authenticate(const core::ConnectRequest& request, Connection& conn) {
  auto send = [&](const mgmt::Command& cmd) -> base::Result<void> {
    auto r = conn.management->Send(cmd);
    if (!r) return base::Fail(base::WrapWithText(r.error(), ": " + r.error().Text()));
    if (!r->Success) return base::Fail(base::NewError(r->Message));
    return {};
  };
  if (auto r = send(mgmt::HoldCommand(true)); !r) return r;
  if (auto r = send(mgmt::UsernameCommand(request.Username)); !r) return r;
  // The command keeps its own copy of the password and wipes it.
  return send(mgmt::PasswordCommand(request.Password.View()));
}

base::Result<void> OpenVPN::setDNS(const base::Context& ctx, const core::ConnectRequest& request, Connection& conn,
                                   base::Channel<pushedOptions> pushed) {
  std::vector<base::IPAddr> servers = request.DNSServers;
  if (servers.empty()) {
    base::Select sel;
    int got = sel.OnRecv(pushed);
    int cancelled = sel.OnDone(ctx);
    sel.OnTimeout(*settings_.clock, std::chrono::seconds(5));
    int fired = sel.Wait();
    if (fired == cancelled) return base::Fail(ctx.Err());
    if (fired == got) {
      if (auto opts = sel.TakeRecv<pushedOptions>(got)) servers = opts->dns;
    } else {
      logger_->Info(logging::kWarn, "could not get Custom DNS, using defaults");
    }
  }
  if (servers.empty()) servers = DefaultDNS;
  {
    std::lock_guard lk(mu_);
    dns_ = servers;
  }

  switch (dns::GlobalMechanism()) {
    case dns::MechanismNetworkManager:
    case dns::MechanismResolvConfTool: {
      dns::NetIface iface{request.Interface.Name, request.Interface.Index};
      {
        std::lock_guard lk(mu_);
        dnsIface_ = iface;
      }
      conn.dns_set = true;
      return dns::SetDNS(iface, servers, false);
    }
    case dns::MechanismEtcResolvConf: conn.dns_set = true; return dns::SetDNS(dns::NetIface{}, servers, true);
    default: return {};  // systemd-resolved: DNS goes on the tunnel link when it comes up
  }
}

void OpenVPN::translateEvents(Connection* conn, EventChannel events) {
  auto logger = logger_->WithField("procedure", "events");
  bool up = false;
  const auto& source = conn->management->Events();
  for (;;) {
    auto ev = source.Recv();
    if (!ev) {
      conn->ReportExit(kManagementClosed);
      return;
    }
    std::optional<Event> out;
    switch (ev->Type) {
      case mgmt::EventType::kInfo: {
        logger->WithField("message", ev->Message)->Info(logging::kTrace, "received informational event");
        auto kv = base::Split(ev->Message, "=");
        if (kv.size() != 2 || kv[0] != "dev" || !up) break;
        const std::string& device = kv[1];
        auto v4 = netctl::GetIfaceAddrs4(device, *logger);
        if (!v4) {
          out = Down(v4.error().Text());
          break;
        }
        auto v6 = netctl::GetIfaceAddrs6(device, *logger);
        if (!v6) {
          out = Down(v6.error().Text());
          break;
        }
        PeerInfo info;
        if (!v4->empty()) info.IPv4Addr = v4->front();
        if (!v6->empty()) info.IPv6Addr = v6->front();
        auto servers = DNS();
        if (dns::GlobalMechanism() == dns::MechanismSystemdResolved && !servers.empty()) {
          auto link = netctl::GetLinkByName(device);
          if (!link) {
            out = Down(link.error().Text());
            break;
          }
          dns::NetIface iface{link->name, link->index};
          {
            std::lock_guard lk(mu_);
            dnsIface_ = iface;
          }
          if (auto r = dns::SetDNS(iface, servers, false); !r) {
            out = Down(fmt::format("failed to set DNS servers: {}", r.error().Text()));
            break;
          }
        }
        out = Up(std::move(info));
        break;
      }
      case mgmt::EventType::kUp: up = true; break;
      case mgmt::EventType::kDown:
        if (conn->ending) {
          logger->WithField("message", ev->Message)->Info(logging::kTrace, "interface removed while disconnecting");
          break;
        }
        out = Down(ev->Message);
        break;
      default:
        logger->WithField("event", fmt::format("{{{} {}}}", static_cast<int>(ev->Type), ev->Message))
            ->Info(logging::kTrace, "skipped unknown event");
        break;
    }
    if (out) {
      if (out->Type == EventTypeDown) {
        conn->SendDown(out->Text());
      } else {
        events.Send(std::move(*out));
      }
      up = false;
    }
  }
}

void OpenVPN::logOutput(logging::LoggerPtr logger, Connection* conn, base::Channel<pushedOptions> pushed) {
  mgmt::LineReader reader(conn->instance.Stdout());
  std::string line;
  for (;;) {
    auto s = reader.Next(&line);
    if (s == mgmt::LineReader::Status::kEnd) {
      conn->ReportExit(kExited);
      return;
    }
    if (s == mgmt::LineReader::Status::kTooLong) {
      logger->Info(logging::kDebug, "skipped an over-long output line");
      continue;
    }
    if (line.starts_with("SIGUSR1")) {
      conn->SendDown("encountered SIGHUP");
    } else if (line.starts_with("SIGINT")) {
      conn->SendDown("encountered SIGINT");
    } else if (line.starts_with("SIGTERM")) {
      conn->SendDown("encountered SIGTERM");
    } else if (line.starts_with(kPushReplyPrefix)) {
      std::string_view rest = std::string_view(line).substr(kPushReplyPrefix.size());
      if (rest.ends_with('\'')) rest.remove_suffix(1);
      auto opts = parsePushedOptions(*logger, base::Split(rest, ","));
      base::Select sel;
      sel.OnSend(pushed, std::move(opts));
      sel.OnTimeout(*settings_.clock, std::chrono::seconds(5));
      // A connection being taken down takes no more options; no need to hold its end for 5 s.
      sel.OnDone(conn->stop_ctx);
      sel.Wait();
    }
    logger->Info(logging::kDebug, line);
  }
}

base::Result<void> OpenVPN::finish(Connection& conn) {
  auto waited = conn.instance.Wait();
  if (!conn.record_path.empty()) ForgetProcess(conn.record_path);
  conn.stop();
  if (conn.management) conn.management->Close();
  if (conn.translator.joinable()) conn.translator.join();
  // Standard output is read to its end, so OpenVPN's closing line and its Down are delivered.
  if (conn.out_reader.joinable()) conn.out_reader.join();
  if (conn.err_reader.joinable()) conn.err_reader.join();
  return waited;
}

void OpenVPN::kill(Connection& conn) {
  base::IgnoreError(conn.instance.Signal(SIGKILL), "the process may already have exited");
  base::IgnoreError(finish(conn), "the connection is being killed either way");
  removeRoutes();
}

void OpenVPN::removeRoutes() {
  // Routes OpenVPN added through the routing helper and could not delete (it was killed).
  if (auto r = openvpnsupport::iproute::RemoveAddedRoutes(); !r) {
    logger_->Error(base::Wrap(r.error(), "remove routes left by OpenVPN"));
  }
}

base::Result<void> OpenVPN::stop(Connection& conn) {
  // SIGINT lets OpenVPN tell the server (explicit-exit-notify) and delete its routes; one that
  // does not end within the limit is killed.
  auto signalled = conn.instance.Signal(SIGINT);
  if (signalled && !conn.instance.Exited(settings_.stop_timeout)) {
    logger_->Infof(logging::kWarn, "OpenVPN did not end within {} ms of SIGINT; killing it",
                   settings_.stop_timeout.count());
    base::IgnoreError(conn.instance.Signal(SIGKILL), "the process may have ended meanwhile");
  } else if (!signalled) {
    base::IgnoreError(conn.instance.Signal(SIGKILL), "the process may already have been reaped");
  }
  auto waited = finish(conn);
  removeRoutes();
  if (!signalled) return signalled;
  return waited;
}

base::Result<void> OpenVPN::Disconnect() {
  if (!conn_) return base::Fail(ErrNoActiveConnection);
  base::Result<void> reset;
  {
    dns::NetIface iface;
    {
      std::lock_guard lk(mu_);
      iface = dnsIface_;
    }
    if (!iface.Name.empty() || iface.Index != 0 || dns::GlobalMechanism() == dns::MechanismEtcResolvConf) {
      reset = dns::Reset(iface);
    }
  }
  auto conn = std::move(conn_);
  conn->ending = true;
  auto stopped = stop(*conn);
  if (!stopped) logger_->Infof(logging::kDebug, "OpenVPN ended: {}", stopped.error().Text());
  // The end owed after Disconnect, when OpenVPN wrote no closing line (it was killed, or had
  // ended before).
  if (!conn->ended_reported) conn->SendDown("disconnected");
  ::unlink(conn->instance.ConfigFilename().c_str());
  ::unlink(conn->socket_path.c_str());
  RemoveRunDir(settings_.run_dir, *logger_);
  return reset;
}

void ClearLeftovers(const Settings& settings, const logging::Logger& logger) {
  auto ended = EndRecordedProcess(settings.run_dir + "/" + std::string(kProcessRecordName), settings.stop_timeout);
  if (!ended) {
    logger.Error(base::Wrap(ended.error(), "end the OpenVPN process a killed run left"));
  } else if (*ended) {
    logger.Info(logging::kInfo, "ended the OpenVPN process a killed run left");
  }
  auto links = netctl::DeleteLinks([](std::string_view name) { return name == kDevice; });
  if (!links) logger.Error(base::Wrap(links.error(), "delete the OpenVPN device a killed run left"));
  // OpenVPN cannot delete its routes once the daemon that performs them is gone.
  if (auto r = openvpnsupport::iproute::KeepRecordIn(settings.run_dir + "/" + std::string(kRouteRecordName)); !r) {
    logger.Error(base::Wrap(r.error(), "remove the routes a killed run left"));
  }
  ::unlink((settings.run_dir + "/" + std::string(kSocketName)).c_str());
  RemoveRunDir(settings.run_dir, logger);
}

void RegisterDrivers(Registry& registry, const Settings& settings, std::shared_ptr<fs::FS> fsys) {
  registry.Register(core::kOpenVPNTCP, std::make_shared<OpenVPN>(launcher::kTCP, settings, fsys));
  registry.Register(core::kOpenVPNUDP, std::make_shared<OpenVPN>(launcher::kUDP, settings, fsys));
}

}  // namespace vpndri::openvpn
