#include "vpndri/ikev2/ikev2.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/file.h"
#include "base/scope_guard.h"
#include "base/time.h"
#include "vpndri/process_record.h"

namespace vpndri::ikev2 {

namespace {

std::mutex g_name_mu;
std::string g_connection_name = "skyfarrow";

constexpr const char* kRunFiles[] = {"charon.ctl", "charon.dck", "charon.pid", "charon.vici"};
// What skyfarrow-charon writes beside charon's own files: its configuration and the socket it
// serves before handing it over as charon.vici.
constexpr const char* kWrapperFiles[] = {"strongswan.conf", ".charon.vici.boot"};
constexpr size_t kEventQueueSize = 16;
// Charon checks that the gateway is alive after this long without a packet from it (its
// retransmissions, set in skyfarrow-charon's configuration, then give up within about 15 s), so
// a gateway that went away ends "Connected" within half a minute; without the check the tunnel
// would look up until its next rekeying, hours later.
constexpr const char* kDeadPeerDelay = "10s";

// The type of a VICI value as the "ike-updown" check names it.
std::string TypeName(const vici::Value* v) {
  if (!v) return "<nil>";
  switch (v->kind) {
    case vici::Value::Kind::kText: return "string";
    case vici::Value::Kind::kList: return "[]string";
    case vici::Value::Kind::kSection: return "*Message";
  }
  return "<nil>";
}

std::string ExitText(const base::ExitStatus& status) {
  if (status.signal == 0) return fmt::format("exit status {}", status.code);
  std::string name = ::strsignal(status.signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

// The physical interface and the MTU it had before a connection lowered it, one line.
std::string MTURecordPath(const Options& o) { return o.run_dir + "/mtu"; }

// The process and the children it started (charon behind skyfarrow-charon).
std::vector<pid_t> WithChildren(const std::string& proc_root, pid_t pid) {
  std::vector<pid_t> pids = {pid};
  std::ifstream children(fmt::format("{}/{}/task/{}/children", proc_root, pid, pid));
  for (pid_t child = 0; pids.size() < 64 && children >> child;) pids.push_back(child);
  return pids;
}

// Whether one of the processes holds the TUN device of that name open: the kernel names it in
// the descriptor's fdinfo ("iff:\tNAME").
bool HeldTunDevice(const std::string& proc_root, const std::vector<pid_t>& pids, std::string_view name) {
  const std::string line = fmt::format("iff:\t{}\n", name);
  for (pid_t pid : pids) {
    std::error_code ec;
    std::filesystem::directory_iterator fds(fmt::format("{}/{}/fdinfo", proc_root, pid), ec);
    size_t seen = 0;
    for (; !ec && fds != std::filesystem::directory_iterator() && ++seen <= 4096; fds.increment(ec)) {
      auto info = base::ReadFile(fds->path().string());
      if (info && info->find(line) != std::string::npos) return true;
    }
  }
  return false;
}

void RecordMTU(const std::string& path, const std::string& iface, int mtu) {
  std::ofstream(path, std::ios::trunc) << iface << " " << mtu << "\n";
}

// Once charon has ended nothing of its connection stays: its files, the wrapper's and the run
// directory itself (kept when something unknown is still in it).
void RemoveRunDir(const Options& o, const logging::Logger& logger) {
  auto remove = [&](const char* name) {
    const std::string path = o.run_dir + "/" + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logger.Error(base::ErrnoError(errno, fmt::format("remove {}", path)));
    }
  };
  for (const char* f : kRunFiles) remove(f);
  for (const char* f : kWrapperFiles) remove(f);
  if (::rmdir(o.run_dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY) {
    logger.Error(base::ErrnoError(errno, fmt::format("remove {}", o.run_dir)));
  }
}

}  // namespace

void SetConnectionName(std::string name) {
  std::lock_guard lk(g_name_mu);
  g_connection_name = std::move(name);
}

std::string ConnectionName() {
  std::lock_guard lk(g_name_mu);
  return g_connection_name;
}

CharonIKEv2::CharonIKEv2(Options options) : opts_(std::move(options)) {}

CharonIKEv2::~CharonIKEv2() {
  watching_ = false;
  StopSession();
  StopCharon(/*orderly=*/false);
}

void CharonIKEv2::ReportEnd(const std::string& reason) {
  if (!watching_.exchange(false)) return;
  logger_->Error(base::NewError(reason));
  Emit(Down(reason));
}

void CharonIKEv2::ClearHost() {
  if (auto r = netctl_->ClearIPsec(kReqid); !r) logger_->Error(r.error());
  if (opts_.clear_routes) {
    if (auto r = opts_.clear_routes(); !r) logger_->Error(r.error());
  }
}

void CharonIKEv2::StopSession() {
  if (session_) session_->Close();
  if (reader_.joinable()) reader_.join();
  session_.reset();
}

void CharonIKEv2::StopCharon(bool orderly) {
  base::Channel<bool> exited(0);
  {
    std::lock_guard lk(proc_mu_);
    cancelled_ = true;
    exited = exited_;
    // SIGTERM lets charon take down its SAs, routes and rules itself.
    if (child_) {
      base::IgnoreError(orderly ? child_->Signal(SIGTERM) : child_->SignalGroup(SIGKILL),
                        "charon may have ended on its own");
    }
  }
  if (orderly && runner_.joinable()) {
    (void)exited.RecvFor(opts_.stop_timeout);  // the runner closes it when charon has ended
  }
  if (orderly && runner_.joinable() && !exited.IsClosed()) {
    logger_->Infof(logging::kWarn, "charon did not end within {} ms of SIGTERM; killing it",
                   opts_.stop_timeout.count());
    std::lock_guard lk(proc_mu_);
    if (child_) base::IgnoreError(child_->SignalGroup(SIGKILL), "charon may have ended meanwhile");
  }
  if (runner_.joinable()) runner_.join();
  std::lock_guard lk(proc_mu_);
  cancelled_ = false;
}

base::Result<void> CharonIKEv2::Init() {
  if (auto dl = DriverLogger()) logger_ = dl->WithField("component", "ikev2");
  logger_->Info(logging::kTrace, "init");
  netctl_ = opts_.netctl ? opts_.netctl : std::make_shared<netctl::Netctl>(logger_);

  std::error_code ec;
  std::filesystem::path dir(opts_.run_dir);
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(opts_.run_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError(errno, fmt::format("mkdir {}", opts_.run_dir)));
  }

  // The previous connection's session and charon go first.
  StopSession();
  StopCharon();

  for (const char* f : kRunFiles) {
    std::string path = opts_.run_dir + "/" + f;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logger_->Error(base::ErrnoError(errno, fmt::format("remove {}", path)));
    }
  }

  if (auto r = StartCharon(); !r) return r;
  if (auto r = OpenSession(); !r) return r;
  return WatchEvents();
}

base::Result<void> CharonIKEv2::StartCharon() {
  base::Channel<base::Error> result(1);
  base::Channel<bool> exited(0);
  {
    std::lock_guard lk(proc_mu_);
    exited_ = exited;
  }
  std::vector<std::string> argv{opts_.program};
  argv.insert(argv.end(), opts_.args.begin(), opts_.args.end());
  runner_ = std::thread([this, result, exited, argv] { RunCharon(argv, result, exited); });

  if (auto r = result.RecvFor(std::chrono::seconds(1)); r) {
    if (*r) return base::Fail(*r);
    // A charon that ended successfully this early never serves VICI.
    return base::Fail(base::NewError("charon exited during start-up"));
  }
  return {};
}

void CharonIKEv2::RunCharon(const std::vector<std::string>& argv, base::Channel<base::Error> result,
                            base::Channel<bool> exited) {
  base::ScopeGuard closed([&] { exited.Close(); });
  logger_->Info(logging::kTrace, "run");
  std::unique_lock lk(proc_mu_);
  if (cancelled_) {
    result.TrySend(base::NewError("signal: killed"));
    return;
  }
  // Its own process group: a kill reaches charon behind skyfarrow-charon too, which would
  // otherwise keep the IKE ports from the next charon.
  // What skyfarrow-charon reads: where its run folder, charon and the CA certificates are, and
  // which kernel interface charon uses.
  auto child =
      base::Launch(argv[0], {.args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                             .env = base::ChildEnvironment({"SKYFARROW_IKEV2_DIR", "SKYFARROW_CHARON",
                                                            "SKYFARROW_CHARON_CACERTS", "SKYFARROW_CHARON_KERNEL"}),
                             .death_signal = SIGTERM,
                             .own_process_group = true});
  if (!child) {
    result.TrySend(child.error());
    return;
  }
  child_ = &*child;
  lk.unlock();
  const std::string record = opts_.run_dir + "/" + kProcessRecordName;
  if (auto r = RecordProcess(record, child->Pid()); !r) {
    logger_->Error(base::Wrap(r.error(), "record the charon process"));
  }
  // Waits without reaping, so that StopCharon's signal can only reach this charon.
  auto ended = child->WaitExited();
  {
    std::lock_guard g(proc_mu_);
    child_ = nullptr;
  }
  auto status = ended ? child->Wait() : base::Result<base::ExitStatus>(base::Fail(ended.error()));
  ForgetProcess(record);
  ReportEnd("charon exited: " + (status ? ExitText(*status) : status.error().Text()));
  if (!status) {
    result.TrySend(status.error());
  } else if (status->Success()) {
    result.TrySend(base::Error());
  } else {
    result.TrySend(base::NewError(ExitText(*status)));
  }
}

base::Result<void> CharonIKEv2::OpenSession() {
  logger_->Info(logging::kTrace, "open session");
  const std::string socket = opts_.run_dir + "/charon.vici";
  base::Error last;
  auto wait = std::chrono::milliseconds(100);
  for (int attempt = 0; attempt < 6; ++attempt) {
    auto s = vici::Session::Open(socket);
    if (s) {
      session_ = std::move(*s);
      break;
    }
    last = s.error();
    std::this_thread::sleep_for(wait);
    wait *= 2;
  }
  if (!session_) return base::Fail(base::WrapWithText(last, "charon initialization failure: " + last.Text()));

  auto version = session_->CommandRequest("version", {});
  if (!version) return base::Fail(version.error());
  for (const auto& e : version->Entries()) {
    logger_->Infof(logging::kTrace, "{}: {}", e.key, e.value.DebugText());
  }
  return {};
}

base::Result<void> CharonIKEv2::WatchEvents() {
  {
    std::lock_guard lk(evt_mu_);
    evt_ = NewEventChannel();
  }

  base::Channel<vici::Event> queue(kEventQueueSize);
  if (auto r = session_->Subscribe(queue, {"ike-updown", "child-updown", "log"}); !r) return base::Fail(r.error());
  reader_ = std::thread([this, queue] {
    logger_->Info(logging::kTrace, "event handler reader");
    while (auto ev = queue.Recv()) HandleEvent(ev->name, ev->message);
    logger_->Error(base::NewError("event listener closed"));
    ReportEnd("charon's VICI session closed");
  });
  // From here on the end of charon or of its session ends the connection.
  watching_ = true;
  return {};
}

void CharonIKEv2::Deinit() {
  logger_->Info(logging::kDebug, "deinit");
  std::lock_guard lk(evt_mu_);
  evt_.reset();
}

void CharonIKEv2::UndoHost() {
  if (mtu_lowered_ && original_mtu_ > 0) {
    if (auto r = opts_.set_mtu(active_iface_.Name, original_mtu_); !r)
      logger_->WithField("proc", "connect")->Error(r.error());
  }
  mtu_lowered_ = false;
  ::unlink(MTURecordPath(opts_).c_str());
  if (dns_set_) {
    if (auto r = opts_.reset_dns(active_iface_); !r) logger_->WithField("proc", "connect")->Error(r.error());
  }
  dns_set_ = false;
}

base::Result<vici::Message> CharonIKEv2::SendCmd(std::string_view cmd, const vici::Message& msg, bool has_status) {
  if (!session_) return base::Fail(base::Errorf("{}: no session", cmd));
  auto reply = session_->CommandRequest(cmd, msg);
  if (!reply) return base::Fail(base::Wrap(reply.error(), cmd));
  std::string errmsg = reply->Text("errmsg");
  if (!errmsg.empty()) return base::Fail(base::NewError(errmsg));
  if (has_status && reply->Text("success") != "yes") return base::Fail(base::Errorf("{}: command failed", cmd));
  return reply;
}

base::Result<EventChannel> CharonIKEv2::Connect(const base::Context&, const core::ConnectRequest& request) {
  std::lock_guard lk(mu_);
  logger_->WithField("procedure", "connect")->Info(logging::kTrace, "connect");

  auto fail = [&](base::Error err) -> base::Result<EventChannel> {
    // A failed connection leaves nothing behind: host settings, session, charon and what charon
    // may have installed go.
    watching_ = false;
    UndoHost();
    StopSession();
    StopCharon();
    ClearHost();
    RemoveRunDir(opts_, *logger_);
    Deinit();
    return base::Fail(std::move(err));
  };

  if (auto r = Init(); !r) {
    logger_->Error(r.error());
    return fail(r.error());
  }

  active_iface_ = dns::NetIface{request.Interface.Name, request.Interface.Index};
  const std::vector<base::IPAddr>& servers = request.DNSServers.empty() ? DefaultDNS : request.DNSServers;
  if (auto r = opts_.set_dns(active_iface_, servers, true); !r) return fail(r.error());
  dns_set_ = true;
  LowerMTU();

  const std::string name = ConnectionName();
  if (auto r = LoadShared(request); !r) return fail(r.error());
  if (auto r = LoadConn(request, name); !r) return fail(r.error());
  if (auto r = SendCmd("list-sas", {}, /*has_status=*/false); !r) return fail(r.error());
  {
    vici::Message init;
    init.SetText("child", name);
    init.SetText("ike", name);
    init.SetText("timeout", "0");
    init.SetText("loglevel", "0");
    if (auto r = SendCmd("initiate", init); !r) return fail(r.error());
  }
  std::lock_guard ek(evt_mu_);
  return *evt_;
}

void CharonIKEv2::LowerMTU() {
  if (original_mtu_ == 0) {
    auto mtu = opts_.get_mtu(active_iface_.Name);
    if (mtu) {
      original_mtu_ = *mtu;
    } else {
      logger_->WithField("proc", "connect")->Error(mtu.error());
    }
  }
  if (original_mtu_ > 0) {
    // Recorded first: a daemon killed while connected leaves it for the next one to restore.
    RecordMTU(MTURecordPath(opts_), active_iface_.Name, original_mtu_);
    if (auto r = opts_.set_mtu(active_iface_.Name, original_mtu_ - 100); !r) {
      logger_->WithField("proc", "connect")->Error(r.error());
    } else {
      mtu_lowered_ = true;
    }
  }
}

base::Result<void> CharonIKEv2::LoadShared(const core::ConnectRequest& request) {
  // The password's only copy outside the request is this message, wiped whatever happens; the
  // session wipes what it encoded from it.
  vici::Message shared;
  base::ScopeGuard wipe([&] { shared.Wipe(); });
  shared.SetText("id", request.Username);
  shared.SetText("type", "EAP");
  shared.SetText("data", std::string(request.Password.View()));
  shared.SetList("owners", {request.Username});
  if (auto r = SendCmd("load-shared", shared); !r) return base::Fail(r.error());
  return {};
}

base::Result<void> CharonIKEv2::LoadConn(const core::ConnectRequest& request, const std::string& name) {
  vici::Message conn;
  vici::Message& c = conn.SetSection(name);
  c.SetList("vips", {"0.0.0.0"});
  c.SetList("local_addrs", {"0.0.0.0/0"});
  vici::Message& local = c.SetSection("local");
  local.SetText("auth", "eap-mschapv2");
  if (!request.Username.empty()) local.SetText("id", request.Username);
  if (!request.Server.Address.empty()) c.SetList("remote_addrs", {request.Server.Address});
  c.SetSection("remote").SetText("auth", "pubkey");
  vici::Message& child = c.SetSection("children").SetSection(name);
  child.SetList("local_ts", {"10.6.0.0/16"});
  child.SetList("remote_ts", {"0.0.0.0/0"});
  child.SetText("reqid", std::to_string(kReqid));
  c.SetText("version", "2");
  c.SetText("dpd_delay", kDeadPeerDelay);
  if (auto enc = vici::Encode(conn); !enc) return base::Fail(base::Wrap(enc.error(), "set conn"));
  auto reply = session_->CommandRequest("load-conn", conn);
  if (!reply) return base::Fail(base::Wrap(reply.error(), "load-conn"));
  std::string errmsg = reply->Text("errmsg");
  if (!errmsg.empty()) return base::Fail(base::NewError(errmsg));
  if (reply->Text("success") != "yes") return base::Fail(base::NewError("load-conn: command failed"));
  logger_->Info(logging::kInfo, "connection loaded");
  return {};
}

base::Result<void> CharonIKEv2::Disconnect() {
  std::lock_guard lk(mu_);
  watching_ = false;
  if (original_mtu_ > 0) {
    if (auto r = opts_.set_mtu(active_iface_.Name, original_mtu_); !r)
      logger_->WithField("proc", "disconnect")->Error(r.error());
  }
  mtu_lowered_ = false;
  ::unlink(MTURecordPath(opts_).c_str());
  {
    const std::string name = ConnectionName();
    vici::Message term;
    term.SetText("child", name);
    term.SetText("ike", name);
    term.SetText("timeout", "2000");
    if (auto r = SendCmd("terminate", term); !r) logger_->Error(r.error());
  }
  StopCharon();
  std::optional<EventChannel> evt;
  {
    std::lock_guard ek(evt_mu_);
    evt = evt_;
  }
  if (evt) evt->Send(Event{EventTypeDown, nullptr});
  dns_set_ = false;
  auto reset = opts_.reset_dns(active_iface_);
  // Charon leaves its states and routes behind when it is killed; they go whatever DNS did.
  ClearHost();
  RemoveRunDir(opts_, *logger_);
  if (!reset) return base::Fail(base::Wrap(reset.error(), "dns reset"));
  return {};
}

base::Result<void> CharonIKEv2::Close() {
  std::lock_guard lk(mu_);
  Deinit();
  return {};
}

void CharonIKEv2::Emit(Event e) {
  std::optional<EventChannel> evt;
  {
    std::lock_guard lk(evt_mu_);
    evt = evt_;
  }
  if (!evt || !evt->TrySend(std::move(e))) logger_->Info(logging::kWarn, "event bus overflow");
}

void CharonIKEv2::HandleEvent(const std::string& name, const vici::Message& msg) {
  logger_->WithField("procedure", "event_handler")
      ->WithField("event_name", name)
      ->WithField("payload", msg.DebugText())
      ->Info(logging::kTrace, "received event");
  if (name == "log") {
    const vici::Value* v = msg.Get("msg");
    std::string text = v ? v->DebugText() : "<nil>";
    logger_->Info(logging::kTrace, text);
    Emit(Info(text));
    return;
  }
  if (name == "ike-updown" || name == "child-updown") {
    const vici::Value* v = msg.Get(ConnectionName());
    if (!v || v->kind != vici::Value::Kind::kSection) {
      logger_->Error(base::Errorf("expected *Message in field 'name', but got {}", TypeName(v)));
      return;
    }
    PeerInfo info = GetLocalIPs(*v->section);
    const bool up = msg.Text("up") == "yes";
    if (name == "child-updown") {
      // The child SA carries the traffic: the tunnel is up once charon has installed it (its SAs,
      // and its routes into them, exist then; the IKE SA is reported up before that, and the kill
      // switch's table for the connection is chosen by what carries it), and ends with it.
      logger_->WithField("up", up ? "yes" : "no")->Info(logging::kInfo, "CHILD SA state changed");
      Emit(Event{up ? EventTypeUp : EventTypeDown, std::make_shared<PeerInfo>(info)});
      return;
    }
    logger_->WithField("state", v->section->Text("state"))->Info(logging::kInfo, "IKE SA state changed");
    // The IKE SA's end is the connection's; its start alone carries no traffic yet.
    if (!up) Emit(Event{EventTypeDown, std::make_shared<PeerInfo>(info)});
    return;
  }
  logger_->WithField("name", name)->Info(logging::kWarn, "unhandled event");
}

PeerInfo CharonIKEv2::GetLocalIPs(const vici::Message& sa) const {
  std::vector<std::string> candidates;
  if (const vici::Value* v = sa.Get("local-vips"); v && v->kind == vici::Value::Kind::kList) {
    candidates = v->list;
  }
  if (const vici::Value* v = sa.Get("local-host"); v && v->kind == vici::Value::Kind::kText) {
    candidates.push_back(v->text);
  }
  PeerInfo info;
  for (const auto& c : candidates) {
    auto ip = base::ParseAddr(c);
    if (!ip) {
      logger_->Error(ip.error());
      continue;
    }
    if (ip->Is4()) {
      if (!info.IPv4Addr) info.IPv4Addr = *ip;
    } else if (!info.IPv6Addr) {
      info.IPv6Addr = *ip;
    }
  }
  return info;
}

void ClearLeftovers(const Options& options, const logging::Logger& logger) {
  {
    // The MTU a killed daemon lowered and could not restore.
    std::ifstream in(MTURecordPath(options));
    std::string iface;
    int mtu = 0;
    if (in >> iface >> mtu && mtu > 0 && options.set_mtu) {
      if (auto r = options.set_mtu(iface, mtu); !r) logger.Error(base::Wrap(r.error(), "restore the MTU of " + iface));
    }
    ::unlink(MTURecordPath(options).c_str());
  }
  const std::string record = options.run_dir + "/" + kProcessRecordName;
  // Charon's IPsec device for userspace ESP is a TUN device, which goes with the last process
  // holding it: one is left only while the killed run's charon still runs. It is deleted while
  // that charon holds it, never found by its name ("ipsec0" may be the device of a charon the
  // host runs itself).
  if (auto own = RecordedProcess(record); own && options.delete_links) {
    const std::vector<pid_t> holders = WithChildren(options.proc_root, *own);
    auto links =
        options.delete_links([&](std::string_view name) { return HeldTunDevice(options.proc_root, holders, name); });
    if (!links) logger.Error(base::Wrap(links.error(), "delete the IPsec device a killed run left"));
  }
  auto ended = EndRecordedProcess(record, options.stop_timeout);
  if (!ended) logger.Error(base::Wrap(ended.error(), "end the charon process a killed run left"));
  // Charon removes its pid file when it ends in order: one still there was killed too.
  const bool pid_file = ::access((options.run_dir + "/charon.pid").c_str(), F_OK) == 0;
  if (!(ended && *ended) && !pid_file) {
    RemoveRunDir(options, logger);
    return;
  }
  logger.Info(logging::kInfo, "clearing what a killed charon left");
  auto nc = options.netctl ? options.netctl
                           : std::make_shared<netctl::Netctl>(logger.WithField("procedure", "clear_leftovers"));
  if (auto r = nc->ClearIPsec(kReqid); !r) logger.Error(r.error());
  if (options.clear_routes) {
    if (auto r = options.clear_routes(); !r) logger.Error(r.error());
  }
  RemoveRunDir(options, logger);
}

void RegisterDriver(Options options) { Register(core::kIKEv2IPSec, std::make_shared<CharonIKEv2>(std::move(options))); }

}  // namespace vpndri::ikev2
